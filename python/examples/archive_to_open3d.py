"""Loads an archive, or a range of its levels, into an Open3D point cloud with colours and normals.

    /usr/bin/python3 archive_to_open3d.py ARCHIVE.nebu [--levels FIRST-LAST] [-o CLOUD.ply] [--show]

The coordinates get the archive's origin added back, so a georeferenced scan keeps its place. With -o the cloud is
written to a file Open3D can write (.ply, .pcd, ...); with --show it opens in a window.
"""

import argparse
import sys

import numpy as np
import open3d as o3d

import nebuapi


def archive_to_point_cloud(path, levels=None):
    """The points of the archive at `path` (of levels (first, last) when given) as an open3d PointCloud."""
    with nebuapi.open(path) as archive:
        points = archive.read() if levels is None else archive.read_levels(*levels)
        origin = archive.origin
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(nebuapi.coordinates(points, origin))
    cloud.colors = o3d.utility.Vector3dVector(nebuapi.colours(points).astype(np.float64) / 255.0)
    cloud.normals = o3d.utility.Vector3dVector(nebuapi.normals(points).astype(np.float64))
    return cloud


def _level_range(text):
    first, _, last = text.partition("-")
    return int(first), int(last or first)


def main(arguments):
    """Runs the example with the command line's arguments."""
    parser = argparse.ArgumentParser(description="An archive's points as an Open3D point cloud.")
    parser.add_argument("archive")
    parser.add_argument("--levels", type=_level_range, help="FIRST-LAST, both included (default: every level)")
    parser.add_argument("-o", "--output", help="write the cloud to this file")
    parser.add_argument("--show", action="store_true", help="show the cloud in a window")
    options = parser.parse_args(arguments)
    cloud = archive_to_point_cloud(options.archive, options.levels)
    print(f"{options.archive}: {len(cloud.points)} points, box {cloud.get_min_bound()} to {cloud.get_max_bound()}")
    if options.output and not o3d.io.write_point_cloud(options.output, cloud):
        print(f"{options.output}: could not be written", file=sys.stderr)
        return 1
    if options.show:
        o3d.visualization.draw_geometries([cloud])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

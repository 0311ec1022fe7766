"""A pandas and pyproj workflow: LAS-like columns in, an archive in another coordinate system, coordinates out.

    /usr/bin/python3 reproject_las_columns.py POINTS.csv --from EPSG:4326 --to EPSG:32633 -o OUT.nebu [--csv OUT.csv]

POINTS.csv holds the columns of a LAS point record: X, Y, Z in the source system (longitude and latitude for
EPSG:4326) and Red, Green, Blue as 16-bit values. The coordinates are reprojected in double precision, an origin
of whole units below their minimum is subtracted so that 32-bit floats keep millimetres, and the archive keeps the
origin and the target system in its description. The archive is then read back into a DataFrame of reprojected
coordinates and 8-bit colours, written to --csv when given.
"""

import argparse
import sys

import numpy as np
import pandas as pd
import pyproj

import nebuapi


def write_reprojected(frame, source_crs, target_crs, path):
    """Reprojects the X, Y, Z columns of `frame` and writes the points to an archive at `path`; returns the
    origin kept in its description."""
    transformer = pyproj.Transformer.from_crs(source_crs, target_crs, always_xy=True)
    x, y, z = transformer.transform(frame["X"].to_numpy(np.float64), frame["Y"].to_numpy(np.float64),
                                    frame["Z"].to_numpy(np.float64))
    xyz = np.column_stack([x, y, z])
    origin = tuple(float(value) for value in np.floor(xyz.min(axis=0)))
    colours = (frame[["Red", "Green", "Blue"]].to_numpy(np.uint16) >> 8).astype(np.uint8)
    with nebuapi.CloudWriter(path) as writer:
        writer.add(nebuapi.make_points(xyz, colours=colours, origin=origin))
        writer.set_description({"origin": list(origin), "crs": str(target_crs), "source crs": str(source_crs),
                                "points": len(frame)})
    return origin


def read_frame(path):
    """The archive at `path` as a DataFrame: x, y, z with the origin added back, red, green, blue."""
    with nebuapi.open(path) as archive:
        points = archive.read()
        origin = archive.origin
    xyz = nebuapi.coordinates(points, origin)
    colours = nebuapi.colours(points)
    return pd.DataFrame({"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2],
                         "red": colours[:, 0], "green": colours[:, 1], "blue": colours[:, 2]})


def main(arguments):
    """Runs the example with the command line's arguments."""
    parser = argparse.ArgumentParser(description="LAS-like columns reprojected into an archive and back.")
    parser.add_argument("points", help="a CSV file with columns X, Y, Z, Red, Green, Blue")
    parser.add_argument("--from", dest="source", required=True, help="the coordinate system of X, Y, Z")
    parser.add_argument("--to", dest="target", required=True, help="the coordinate system of the archive")
    parser.add_argument("-o", "--output", required=True, help="the archive to write")
    parser.add_argument("--csv", help="write the archive's points, reprojected, to this CSV file")
    options = parser.parse_args(arguments)
    frame = pd.read_csv(options.points)
    origin = write_reprojected(frame, options.source, options.target, options.output)
    back = read_frame(options.output)
    print(f"{options.output}: {len(back)} points in {options.target}, origin {origin}")
    if options.csv:
        back.to_csv(options.csv, index=False, float_format="%.4f")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

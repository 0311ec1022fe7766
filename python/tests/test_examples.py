"""The examples, run as a user runs them, when the packages they use import."""

import os
import subprocess
import sys

import numpy as np
import pytest

import nebuapi

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def _run_example(name, *arguments):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, arguments)], check=True,
                          capture_output=True, text=True, env=environment, timeout=120)


def _sorted_rows(values):
    return values[np.lexsort(values.T[::-1])]


def test_archive_to_open3d_keeps_coordinates_colours_and_levels(tmp_path):
    o3d = pytest.importorskip("open3d")
    rng = np.random.default_rng(60)
    origin = (600000.0, 5200000.0, 400.0)
    xyz = np.array(origin) + rng.uniform(0, 300, (3000, 3))
    colours = rng.integers(0, 256, (3000, 3)).astype(np.uint8)
    points = nebuapi.make_points(xyz, colours=colours, origin=origin)
    with nebuapi.CloudWriter(tmp_path / "scan.nebu") as writer:
        writer.add(points)
        writer.set_description({"origin": list(origin)})

    _run_example("archive_to_open3d.py", tmp_path / "scan.nebu", "-o", tmp_path / "all.ply")
    cloud = o3d.io.read_point_cloud(str(tmp_path / "all.ply"))
    got = np.column_stack([np.asarray(cloud.points), np.round(np.asarray(cloud.colors) * 255)])
    expected = np.column_stack([nebuapi.coordinates(points, origin), colours])
    np.testing.assert_allclose(_sorted_rows(got), _sorted_rows(expected), rtol=0, atol=1e-6)
    assert np.asarray(cloud.normals).shape == (3000, 3)

    _run_example("archive_to_open3d.py", tmp_path / "scan.nebu", "--levels", "0-0", "-o", tmp_path / "coarse.ply")
    with nebuapi.open(tmp_path / "scan.nebu") as archive:
        coarse = nebuapi.coordinates(archive.read_levels(0, 0), origin)
    got = np.asarray(o3d.io.read_point_cloud(str(tmp_path / "coarse.ply")).points)
    np.testing.assert_allclose(_sorted_rows(got), _sorted_rows(coarse), rtol=0, atol=1e-6)
    assert 0 < len(got) < 3000


def test_reproject_las_columns_writes_and_reads_back_reprojected_coordinates(tmp_path):
    pd = pytest.importorskip("pandas")
    pyproj = pytest.importorskip("pyproj")
    rng = np.random.default_rng(61)
    count = 2000
    frame = pd.DataFrame({"X": rng.uniform(13.30, 13.45, count), "Y": rng.uniform(52.45, 52.55, count),
                          "Z": rng.uniform(30, 120, count),
                          "Red": rng.integers(0, 65536, count), "Green": rng.integers(0, 65536, count),
                          "Blue": rng.integers(0, 65536, count)})
    frame.to_csv(tmp_path / "points.csv", index=False, float_format="%.10f")
    frame = pd.read_csv(tmp_path / "points.csv")

    _run_example("reproject_las_columns.py", tmp_path / "points.csv", "--from", "EPSG:4326", "--to", "EPSG:32633",
                 "-o", tmp_path / "berlin.nebu", "--csv", tmp_path / "out.csv")
    back = pd.read_csv(tmp_path / "out.csv")
    transformer = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:32633", always_xy=True)
    x, y, z = transformer.transform(frame["X"].to_numpy(), frame["Y"].to_numpy(), frame["Z"].to_numpy())
    expected = np.column_stack([x, y, z, frame[["Red", "Green", "Blue"]].to_numpy() >> 8])
    got = back[["x", "y", "z", "red", "green", "blue"]].to_numpy()
    assert len(got) == count
    np.testing.assert_allclose(_sorted_rows(got), _sorted_rows(expected), rtol=0, atol=1e-3)
    with nebuapi.open(tmp_path / "berlin.nebu") as archive:
        assert archive.description["crs"] == "EPSG:32633"
        assert 380000 < archive.origin[0] < 400000 and 5810000 < archive.origin[1] < 5830000

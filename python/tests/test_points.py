"""The point record and the conversions between it and coordinates, colours and normals."""

import subprocess

import numpy as np
import pytest

import nebuapi
from point_sets import random_points


def test_point_dtype_is_the_libraries_20_byte_record():
    expected = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("red", "u1"), ("green", "u1"), ("blue", "u1"),
                         ("reserved", "u1"), ("normal_u", "<i2"), ("normal_v", "<i2")])
    assert nebuapi.POINT_DTYPE == expected
    assert nebuapi.POINT_DTYPE.itemsize == 20
    assert [nebuapi.POINT_DTYPE.fields[name][1] for name in ("x", "red", "reserved", "normal_u", "normal_v")] == \
        [0, 12, 15, 16, 18]


def test_make_points_subtracts_the_origin_in_double_before_narrowing():
    origin = (500000.0, 4100000.0, 100.0)
    xyz = np.array([[500000.125, 4100000.5, 100.25], [500123.75, 4100456.0, 99.0]])
    points = nebuapi.make_points(xyz, origin=origin)
    assert points.dtype == nebuapi.POINT_DTYPE
    np.testing.assert_array_equal(points["x"], np.float32([0.125, 123.75]))
    np.testing.assert_array_equal(points["y"], np.float32([0.5, 456.0]))
    np.testing.assert_array_equal(points["z"], np.float32([0.25, -1.0]))
    back = nebuapi.coordinates(points, origin)
    assert back.dtype == np.float64 and back.shape == (2, 3)
    np.testing.assert_array_equal(back, xyz)


def test_make_points_keeps_colours_and_defaults_to_an_upward_normal():
    xyz = np.arange(12, dtype=np.float64).reshape(4, 3)
    colours = np.array([[0, 0, 0], [255, 128, 1], [3, 2, 1], [9, 99, 199]], dtype=np.uint8)
    points = nebuapi.make_points(xyz, colours=colours)
    assert (points["reserved"] == 0).all()
    assert (points["normal_u"] == 0).all() and (points["normal_v"] == 0).all()
    got = nebuapi.colours(points)
    assert got.dtype == np.uint8 and got.shape == (4, 3)
    np.testing.assert_array_equal(got, colours)
    np.testing.assert_allclose(nebuapi.normals(points), np.tile([0.0, 0.0, 1.0], (4, 1)))
    plain = nebuapi.make_points(xyz)
    assert (nebuapi.colours(plain) == 0).all()


@pytest.mark.parametrize("xyz, keywords, error", [
    (np.array([[0.0, np.nan, 0.0]]), {}, ValueError),
    (np.array([[np.inf, 0.0, 0.0]]), {}, ValueError),
    (np.array([[1e39, 0.0, 0.0]]), {}, ValueError),
    (np.array([[0.0, 0.0, 1e39]]), {"origin": (0.0, 0.0, -1e39)}, ValueError),
    (np.zeros((3, 2)), {}, ValueError),
    (np.zeros(3), {}, ValueError),
    (np.zeros((2, 3)), {"colours": np.zeros((3, 3), np.uint8)}, ValueError),
    (np.zeros((2, 3)), {"colours": np.array([[0, 0, 256], [0, 0, 0]])}, ValueError),
    (np.zeros((2, 3)), {"colours": np.array([[0, -1, 0], [0, 0, 0]])}, ValueError),
    (np.zeros((2, 3)), {"normals": np.zeros((2, 2))}, ValueError),
    (np.zeros((2, 3)), {"origin": (1.0, 2.0)}, ValueError),
], ids=["nan", "inf", "beyond-float", "beyond-float-after-origin", "two-columns", "flat", "colours-count",
        "colour-above-255", "colour-below-0", "normals-shape", "origin-of-two"])
def test_make_points_refuses_what_a_point_cannot_hold(xyz, keywords, error):
    with pytest.raises(error):
        nebuapi.make_points(xyz, **keywords)


def test_coordinates_add_the_origin_back_in_double():
    points = random_points(1000, seed=7)
    origin = (1e6, -2e6, 3.5)
    back = nebuapi.coordinates(points, origin)
    np.testing.assert_array_equal(back[:, 0], points["x"].astype(np.float64) + 1e6)
    np.testing.assert_array_equal(back[:, 1], points["y"].astype(np.float64) - 2e6)
    np.testing.assert_array_equal(back[:, 2], points["z"].astype(np.float64) + 3.5)
    np.testing.assert_array_equal(nebuapi.coordinates(points)[:, 2], points["z"].astype(np.float64))


def _test_normals(count, seed):
    rng = np.random.default_rng(seed)
    normals = rng.normal(size=(count, 3)).astype(np.float32)
    special = np.float32([[0, 0, 1], [0, 0, -1], [1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 0],
                          [1, 1, 1], [-1, -1, -1], [1, -1, -0.5], [0.3, 0.4, -1e-6]])
    return np.vstack([special, normals])


def _write_ascii_ply(path, xyz, normals, colours):
    with open(path, "w") as ply:
        ply.write(f"ply\nformat ascii 1.0\nelement vertex {len(xyz)}\n")
        for name in ("x", "y", "z"):
            ply.write(f"property double {name}\n")
        for name in ("nx", "ny", "nz"):
            ply.write(f"property float {name}\n")
        for name in ("red", "green", "blue"):
            ply.write(f"property uchar {name}\n")
        ply.write("end_header\n")
        for p, n, c in zip(xyz, normals, colours):
            ply.write(" ".join([f"{v:.17g}" for v in p] + [f"{v:.9g}" for v in n] + [str(v) for v in c]) + "\n")


def _read_binary_ply(path):
    with open(path, "rb") as ply:
        data = ply.read()
    body = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:body].decode("ascii")
    assert "format binary_little_endian" in header
    vertex = np.dtype([("x", "<f8"), ("y", "<f8"), ("z", "<f8"), ("red", "u1"), ("green", "u1"), ("blue", "u1"),
                       ("nx", "<f4"), ("ny", "<f4"), ("nz", "<f4")])
    return np.frombuffer(data, dtype=vertex, offset=body)


def test_normals_are_encoded_and_decoded_as_the_tool_does(tmp_path, nebu_tool):
    normals = _test_normals(500, seed=11)
    count = len(normals)
    xyz = np.column_stack([np.arange(count, dtype=np.float64), np.zeros(count), np.zeros(count)])
    colours = np.random.default_rng(3).integers(0, 256, (count, 3)).astype(np.uint8)
    _write_ascii_ply(tmp_path / "in.ply", xyz, normals, colours)
    archive = tmp_path / "normals.nebu"
    subprocess.run([nebu_tool, "build", str(tmp_path / "in.ply"), "-o", str(archive), "--origin", "0,0,0"],
                   check=True, capture_output=True)

    with nebuapi.open(archive) as opened:
        stored = opened.read()
    stored = stored[np.argsort(stored["x"], kind="stable")]
    made = nebuapi.make_points(xyz, colours=colours, normals=normals)
    np.testing.assert_array_equal(made["normal_u"], stored["normal_u"])
    np.testing.assert_array_equal(made["normal_v"], stored["normal_v"])
    np.testing.assert_array_equal(nebuapi.colours(made), nebuapi.colours(stored))

    subprocess.run([nebu_tool, "export", str(archive), "-o", str(tmp_path / "out.ply")], check=True,
                   capture_output=True)
    exported = _read_binary_ply(tmp_path / "out.ply")
    exported = exported[np.argsort(exported["x"], kind="stable")]
    decoded = nebuapi.normals(stored)
    assert decoded.dtype == np.float32 and decoded.shape == (count, 3)
    np.testing.assert_array_equal(decoded, np.column_stack([exported["nx"], exported["ny"], exported["nz"]]))
    np.testing.assert_allclose(np.linalg.norm(decoded, axis=1), 1.0, atol=1e-6)
    given = normals.astype(np.float64)
    length = np.linalg.norm(given, axis=1)
    unit = np.where(length[:, None] > 0, given / np.maximum(length, 1e-300)[:, None], [0.0, 0.0, 1.0])
    np.testing.assert_allclose(decoded, unit, atol=2e-4)

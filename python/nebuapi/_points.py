"""Points as NumPy arrays of POINT_DTYPE: building them from coordinates, colours and normals, and taking
those apart again."""

import numpy as np

from . import _core

POINT_DTYPE = _core.POINT_DTYPE


def _matrix(value, name, kinds):
    """`value` as an (N, 3) array of one of the dtype kinds; TypeError for another type, ValueError for
    another shape."""
    array = np.asarray(value)
    if array.dtype.names is not None or array.dtype.kind not in kinds:
        raise TypeError(f"{name} must be an (N, 3) array of numbers, not of {array.dtype}")
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must have the shape (N, 3), not {array.shape}")
    return array


def _require_points(points):
    """`points` as a one-dimensional POINT_DTYPE array."""
    if not isinstance(points, np.ndarray) or points.dtype != POINT_DTYPE:
        raise TypeError("points must be an array of nebuapi.POINT_DTYPE")
    if points.ndim != 1:
        raise ValueError(f"points must be one-dimensional, not of the shape {points.shape}")
    return points


def make_points(xyz, colours=None, normals=None, origin=None):
    """Points from (N, 3) coordinates, with optional (N, 3) uint8-range colours and (N, 3) normals.

    Coordinates are taken as float64, the origin subtracted, then stored as float32: a value that does not
    become a finite float32 raises ValueError. Normals are encoded as the C++ SetNormal does; without them
    every point gets (0, 0, 1). Colours default to black."""
    coordinates = _matrix(xyz, "xyz", "fiu").astype(np.float64)
    if origin is not None:
        shift = np.asarray(origin, dtype=np.float64)
        if shift.shape != (3,):
            raise ValueError("origin must be three numbers")
        coordinates -= shift
    with np.errstate(over="ignore", invalid="ignore"):
        narrowed = coordinates.astype(np.float32)
    finite = np.isfinite(narrowed).all(axis=1)
    if not finite.all():
        index = int(np.argmin(finite))
        raise ValueError(f"point {index} has a coordinate that is no finite float32: {coordinates[index].tolist()}")
    count = len(narrowed)
    points = np.zeros(count, dtype=POINT_DTYPE)
    points["x"], points["y"], points["z"] = narrowed[:, 0], narrowed[:, 1], narrowed[:, 2]
    if colours is not None:
        rgb = _matrix(colours, "colours", "iu")
        if len(rgb) != count:
            raise ValueError(f"{len(rgb)} colours for {count} points")
        if count and (rgb.min() < 0 or rgb.max() > 255):
            raise ValueError("colours must lie in 0..255")
        points["red"], points["green"], points["blue"] = rgb[:, 0], rgb[:, 1], rgb[:, 2]
    if normals is not None:
        directions = _matrix(normals, "normals", "fiu")
        if len(directions) != count:
            raise ValueError(f"{len(directions)} normals for {count} points")
        with np.errstate(over="ignore", invalid="ignore"):
            encoded = _core.encode_normals(directions.astype(np.float32))
        points["normal_u"], points["normal_v"] = encoded[:, 0], encoded[:, 1]
    return points


def as_points(points, colours=None, normals=None):
    """A writer's points argument as a POINT_DTYPE array: one already, or (N, 3) coordinates with optional
    colours and normals, through make_points."""
    if isinstance(points, np.ndarray) and points.dtype.names is not None:
        _require_points(points)
        if colours is not None or normals is not None:
            raise TypeError("colours and normals go with (N, 3) coordinates, not with POINT_DTYPE points")
        return points
    return make_points(points, colours=colours, normals=normals)


def colours(points):
    """The points' colours as an (N, 3) uint8 array."""
    points = _require_points(points)
    return np.stack([points["red"], points["green"], points["blue"]], axis=1)


def normals(points):
    """The points' normals as (N, 3) float32 unit vectors, decoded as the C++ GetNormal does."""
    points = _require_points(points)
    return _core.decode_normals(np.stack([points["normal_u"], points["normal_v"]], axis=1))


def coordinates(points, origin=(0.0, 0.0, 0.0)):
    """The points' coordinates as an (N, 3) float64 array with `origin` added back."""
    points = _require_points(points)
    shift = np.asarray(origin, dtype=np.float64)
    if shift.shape != (3,):
        raise ValueError("origin must be three numbers")
    xyz = np.stack([points["x"], points["y"], points["z"]], axis=1).astype(np.float64)
    return xyz + shift

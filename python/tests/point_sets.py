"""Point sets and level arithmetic shared by the nebuapi tests."""

import numpy as np

import nebuapi


def random_points(count, seed, spread=50.0):
    """`count` points with random coordinates and every attribute byte random, the reserved one included."""
    rng = np.random.default_rng(seed)
    points = np.zeros(count, dtype=nebuapi.POINT_DTYPE)
    xyz = rng.uniform(-spread, spread, (count, 3)).astype(np.float32)
    points["x"], points["y"], points["z"] = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    points.view(np.uint8).reshape(count, 20)[:, 12:] = rng.integers(0, 256, (count, 8), dtype=np.uint8)
    return points


def same_points(a, b):
    """Whether two point arrays hold the same records, bit for bit, in any order."""
    if a.dtype != nebuapi.POINT_DTYPE or b.dtype != nebuapi.POINT_DTYPE or len(a) != len(b):
        return False
    records_a = np.sort(np.ascontiguousarray(a).view("S20"))
    records_b = np.sort(np.ascontiguousarray(b).view("S20"))
    return records_a.tobytes() == records_b.tobytes()


def identical(a, b):
    """Whether two point arrays hold the same records, bit for bit, in the same order."""
    return a.dtype == b.dtype and len(a) == len(b) and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


def capacity(level):
    """Points a block holds in a level that it reaches beyond."""
    return min(256 << level, 4096)


def points_in_level(block_points, level):
    """How many of a block's points lie in `level`."""
    before = sum(capacity(l) for l in range(level))
    return max(0, min(capacity(level), block_points - before))


def level_range(block_points, level):
    """The stretch [start, end) of a block's stored sequence that lies in `level`."""
    start = min(block_points, sum(capacity(l) for l in range(level)))
    return start, start + points_in_level(block_points, level)

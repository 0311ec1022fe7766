"""Reading and writing NEBUAPI level-of-detail point-cloud archives (".nebu" files) with NumPy.

Points are structured arrays of POINT_DTYPE, the archive's 20-byte record. Every read and write releases the
GIL; reads can be interrupted with Ctrl-C."""

import os as _os

from . import _core
from ._archive import BLOCK_DTYPE, Archive, open
from ._core import POINT_DTYPE, OpenError, WriteError
from ._points import colours, coordinates, make_points, normals
from ._writers import BlockWriter, CloudWriter, HyperLevelWriter, LegacyWriter, LevelWriter, ScanStreamWriter

__version__ = "0.1.0"


def _archive_call(call, verb, key, source, destination):
    """Runs move or copy; OSError naming both paths when the library refused."""
    source, destination = _os.fspath(source), _os.fspath(destination)
    if not call(int(key), source, destination):
        error = OSError(f"the archive could not be {verb}: {source!r} -> {destination!r}")
        error.filename, error.filename2 = source, destination
        raise error


def move(key, source, destination):
    """Moves the archive at `source`, with its level files, to `destination`; readers holding it under `key`
    follow it. OSError when nothing was moved."""
    _archive_call(_core.move, "moved", key, source, destination)


def copy(key, source, destination):
    """Copies the archive at `source`, with its level files, to `destination`, replacing what is there.
    OSError when nothing was copied."""
    _archive_call(_core.copy, "copied", key, source, destination)


def merge_archives(parts, destination):
    """Writes one archive at `destination` holding every block of the archives `parts`, in their order (the
    destination is replaced only once the whole archive is written). OSError naming the part and the reason
    when a part is missing or damaged, parts' origins or coordinate systems differ, or the destination is a
    part."""
    parts, destination = [_os.fspath(part) for part in parts], _os.fspath(destination)
    merged, why_not = _core.merge_archives(parts, destination)
    if not merged:
        raise OSError(f"the archives could not be merged into {destination!r}: {why_not}")


__all__ = [
    "POINT_DTYPE", "BLOCK_DTYPE", "OpenError", "WriteError", "Archive", "open", "colours", "normals",
    "make_points", "coordinates", "CloudWriter", "BlockWriter", "LegacyWriter", "ScanStreamWriter",
    "LevelWriter", "HyperLevelWriter", "move", "copy", "merge_archives",
]

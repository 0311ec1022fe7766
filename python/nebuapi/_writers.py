"""The archive writers, each a context manager: a normal exit closes (WriteError when that fails), an exit
by an exception discards, so the path keeps what it held."""

import json
import os

from . import _core
from ._points import as_points


def _description_text(description):
    """A description as the text kept in the archive: a dict as JSON, a str as it is."""
    if isinstance(description, dict):
        return json.dumps(description)
    if isinstance(description, str):
        return description
    raise TypeError("a description is a dict or a str")


class _Writer:
    """What every writer shares: close, discard, set_description, last_error and the context manager."""

    def __init__(self, core, path):
        self._core = core
        self.path = path
        self._finished = False

    def __enter__(self):
        """The writer itself."""
        return self

    def __exit__(self, exception_type, exception, traceback):
        """Closes on a normal exit, discards on an exception."""
        if exception_type is None:
            self.close()
        else:
            self.discard()
        return False

    def _check(self, done):
        """Raises WriteError with the writer's last error unless `done`."""
        if not done:
            raise _core.WriteError(self._core.last_error() or
                                   ("the writer is closed" if self._finished else "the write failed"))

    def close(self):
        """Finishes the archive and publishes it at the path; WriteError when that failed (the path then keeps
        what it held). Closing again does nothing."""
        if self._finished:
            return
        self._finished = True
        self._check(self._core.close())

    def discard(self):
        """Gives the archive up: nothing is published, the path keeps what it held."""
        self._finished = True
        self._core.discard()

    def set_description(self, description):
        """Keeps a description in the archive: a dict (stored as JSON) or a str."""
        self._check(self._core.set_description(_description_text(description)))

    @property
    def last_error(self):
        """Why the last call failed (the file and the system's error), or an empty str."""
        return self._core.last_error()


class CloudWriter(_Writer):
    """Writes points streamed in any order, grouped into spatial blocks within a memory budget."""

    def __init__(self, path, memory_fraction=0.25, seeded=False):
        """Starts the archive for `path`: `memory_fraction` of physical memory may be buffered; `seeded`
        shuffles reproducibly, so the same points give the same archive byte for byte. OpenError when the
        archive cannot be created."""
        path = os.fspath(path)
        super().__init__(_core.CloudWriter(path, float(memory_fraction), bool(seeded)), path)

    def add(self, points, colours=None, normals=None):
        """Adds POINT_DTYPE points, or (N, 3) coordinates with optional colours and normals."""
        self._check(self._core.add(as_points(points, colours, normals)))


class ScanStreamWriter(_Writer):
    """Writes points streamed in any order, telling `on_block(block_index, ranks)` where each was stored:
    ranks[k] is the position in the whole stream of the point the block stores at k."""

    def __init__(self, path, on_block=None, seeded=False):
        """Starts the archive for `path`; `on_block` is called with the GIL held, on the thread of the add or
        close that writes the block, and what it raises comes out of that call. OpenError when the archive
        cannot be created."""
        path = os.fspath(path)
        if on_block is not None and not callable(on_block):
            raise TypeError("on_block must be callable")
        super().__init__(_core.ScanStreamWriter(path, on_block, bool(seeded)), path)

    def add(self, points, colours=None, normals=None):
        """Ranks and adds POINT_DTYPE points, or (N, 3) coordinates with optional colours and normals."""
        self._check(self._core.add(as_points(points, colours, normals)))


class BlockWriter(_Writer):
    """Writes spatial blocks the caller has formed, each shuffled."""

    def __init__(self, path, seeded=False):
        """Starts the archive for `path`; `seeded` shuffles reproducibly. OpenError when it cannot be
        created."""
        path = os.fspath(path)
        super().__init__(_core.BlockWriter(path, bool(seeded)), path)

    def add_block(self, points, colours=None, normals=None):
        """Adds one block of POINT_DTYPE points, or (N, 3) coordinates with optional colours and normals."""
        self._check(self._core.add_block(as_points(points, colours, normals)))


class LegacyWriter(_Writer):
    """Writes every block exactly as it is passed, one archive block per call."""

    def __init__(self, path):
        """Starts the archive for `path`; OpenError when it cannot be created."""
        path = os.fspath(path)
        super().__init__(_core.LegacyWriter(path), path)

    def add_block(self, points, shuffle=False, colours=None, normals=None):
        """Writes one block in the given order, or shuffled reproducibly when `shuffle`."""
        self._check(self._core.add_block(as_points(points, colours, normals), bool(shuffle)))


class LevelWriter(_Writer):
    """Writes levels of detail the caller builds: new_level, add_blob per block, end_level, then close."""

    _core_type = _core.LevelWriter

    def __init__(self, path):
        """Starts the archive for `path`; OpenError when it cannot be created."""
        path = os.fspath(path)
        super().__init__(self._core_type(path), path)

    def new_level(self, level):
        """Opens the next level; `level` is the number of levels opened so far."""
        self._check(self._core.new_level(int(level)))

    def end_level(self):
        """Ends the current level."""
        self._check(self._core.end_level())

    def add_blob(self, block, points, colours=None, normals=None):
        """Appends a blob of block `block` to the current level."""
        self._check(self._core.add_blob(int(block), as_points(points, colours, normals)))

    def set_block_box(self, block, box):
        """Sets the box (minx, miny, minz, maxx, maxy, maxz) of a block in the block table."""
        self._check(self._core.set_block_box(int(block), [float(value) for value in box]))


class HyperLevelWriter(LevelWriter):
    """Writes a growing archive: the header file at the path and a level file per level beside it; every
    end_level commits, so the path always holds the levels ended so far."""

    _core_type = _core.HyperLevelWriter

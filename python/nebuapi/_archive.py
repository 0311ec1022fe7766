"""An open archive: its description, block table, layout and points."""

import json
import os

import numpy as np

from . import _core

BLOCK_DTYPE = np.dtype([("box", "<f8", (6,)), ("point_count", "<u8"), ("last_level", "<u4"),
                        ("last_level_count", "<u4")])


class Archive:
    """An archive opened for reading; a context manager that closes it on exit."""

    def __init__(self, path, key=0):
        """Opens the archive at `path` under `key` (readers sharing a key share what is parsed); OpenError
        when it cannot be read."""
        self.path = os.fspath(path)
        self._reader = _core.Reader(self.path, key)
        summary = self._reader.summary()
        self.version = summary["version"]
        self.is_hyper_levels = summary["is_hyper_levels"]
        self.point_count = summary["point_count"]
        self.box = summary["box"]
        self._deepest_level = summary["deepest_level"]
        self._block_count = summary["block_count"]
        self._description_text = summary["description"]

    def __enter__(self):
        """The archive itself."""
        return self

    def __exit__(self, *exception):
        """Closes the archive."""
        self.close()

    def close(self):
        """Lets the archive go; stops level iterations still running. Later reads raise ValueError."""
        self._reader.close()

    @property
    def closed(self):
        """Whether the archive was closed."""
        return self._reader.closed

    @property
    def description(self):
        """The text a writer kept in the archive: a dict when it is a JSON object, else the text."""
        text = self._description_text
        try:
            value = json.loads(text)
        except ValueError:
            return text
        return value if isinstance(value, dict) else text

    @property
    def origin(self):
        """description["origin"] as three floats, else (0.0, 0.0, 0.0)."""
        description = self.description
        if isinstance(description, dict):
            origin = description.get("origin")
            try:
                x, y, z = (float(value) for value in origin)
                return (x, y, z)
            except (TypeError, ValueError):
                pass
        return (0.0, 0.0, 0.0)

    @property
    def blocks(self):
        """The block table as a structured array: box (6 float64, minimum before maximum), point_count,
        last_level and last_level_count."""
        rows = self._reader.blocks()
        return np.array(rows, dtype=BLOCK_DTYPE)

    @property
    def level_count(self):
        """The number of levels: the deepest level any block reaches, plus one; 0 without blocks."""
        return self._deepest_level + 1 if self._block_count > 0 else 0

    @property
    def layout(self):
        """Where every level lies: a list of dicts {file, offset, size, capacity}."""
        return self._reader.layout()

    @property
    def capacities(self):
        """Points a block holds in each level when it reaches beyond it."""
        return [level["capacity"] for level in self.layout]

    def read(self):
        """Every point: block after block, each in its stored order (coarse to fine), as a POINT_DTYPE array."""
        return self._reader.read(None, 0, _LAST)

    def read_levels(self, first, last):
        """The points of levels first to last, both included: block after block, each in its stored order."""
        return self._reader.read(None, first, last)

    def read_block(self, index):
        """Every point of block `index` in its stored order; IndexError for a block not in the archive."""
        return self._reader.read([index], 0, _LAST)

    def read_blocks(self, indices):
        """Every point of the given blocks, one after another in the order given."""
        return self._reader.read(list(indices), 0, _LAST)

    def iter_levels(self):
        """Yields (level, points) coarse to fine, each level's points of every block, while later levels are
        still being read."""
        return self._reader.iter_levels()


_LAST = 2**31


def open(path, key=0):  # noqa: A001 - the package's name for opening an archive
    """Opens the archive at `path`; see Archive."""
    return Archive(path, key)

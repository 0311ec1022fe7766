"""Reading and writing NEBUAPI level-of-detail point-cloud archives (".nebu" files) with NumPy."""

import os
from types import TracebackType
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, Tuple, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt

from ._core import OpenError as OpenError, WriteError as WriteError

__version__: str

Points = npt.NDArray[np.void]
"""A one-dimensional array of POINT_DTYPE."""
PathLike = Union[str, os.PathLike[str]]
Box = Tuple[float, float, float, float, float, float]
Description = Union[dict[str, Any], str]
PointsInput = Union[Points, npt.ArrayLike]
"""POINT_DTYPE points, or (N, 3) coordinates that make_points turns into points."""

POINT_DTYPE: np.dtype[np.void]
BLOCK_DTYPE: np.dtype[np.void]

def make_points(xyz: npt.ArrayLike, colours: Optional[npt.ArrayLike] = None, normals: Optional[npt.ArrayLike] = None,
                origin: Optional[Sequence[float]] = None) -> Points:
    """Points from (N, 3) coordinates (float64, origin subtracted, then float32: ValueError unless finite)."""

def colours(points: Points) -> npt.NDArray[np.uint8]:
    """(N, 3) uint8 colours."""

def normals(points: Points) -> npt.NDArray[np.float32]:
    """(N, 3) float32 unit normals."""

def coordinates(points: Points, origin: Sequence[float] = (0.0, 0.0, 0.0)) -> npt.NDArray[np.float64]:
    """(N, 3) float64 coordinates with the origin added back."""

def move(key: int, source: PathLike, destination: PathLike) -> None:
    """Moves an archive with its level files; OSError when nothing was moved."""

def copy(key: int, source: PathLike, destination: PathLike) -> None:
    """Copies an archive with its level files; OSError when nothing was copied."""

def merge_archives(parts: Sequence[PathLike], destination: PathLike) -> None:
    """Merges the archives into one at `destination`, in their order; OSError naming the part when refused."""

_A = TypeVar("_A", bound="Archive")

class Archive:
    """An archive opened for reading; a context manager that closes it on exit."""
    path: str
    version: int
    point_count: int
    box: Box
    is_hyper_levels: bool
    def __init__(self, path: PathLike, key: int = 0) -> None: ...
    def __enter__(self: _A) -> _A: ...
    def __exit__(self, exception_type: Optional[Type[BaseException]], exception: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def description(self) -> Description: ...
    @property
    def origin(self) -> Tuple[float, float, float]: ...
    @property
    def blocks(self) -> npt.NDArray[np.void]:
        """Fields box (6 float64), point_count (u8), last_level (u4), last_level_count (u4)."""
    @property
    def level_count(self) -> int: ...
    @property
    def layout(self) -> list[dict[str, Any]]:
        """Per level: {file, offset, size, capacity}."""
    @property
    def capacities(self) -> list[int]: ...
    def read(self) -> Points: ...
    def read_levels(self, first: int, last: int) -> Points: ...
    def read_block(self, index: int) -> Points: ...
    def read_blocks(self, indices: Iterable[int]) -> Points: ...
    def iter_levels(self) -> Iterator[Tuple[int, Points]]: ...

def open(path: PathLike, key: int = 0) -> Archive:
    """Opens the archive at `path`; OpenError when it cannot be read."""

_W = TypeVar("_W", bound="_Writer")

class _Writer:
    path: str
    def __enter__(self: _W) -> _W: ...
    def __exit__(self, exception_type: Optional[Type[BaseException]], exception: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...
    def close(self) -> None:
        """Publishes the archive; WriteError when that failed."""
    def discard(self) -> None: ...
    def set_description(self, description: Description) -> None: ...
    @property
    def last_error(self) -> str: ...

class CloudWriter(_Writer):
    def __init__(self, path: PathLike, memory_fraction: float = 0.25, seeded: bool = False) -> None: ...
    def add(self, points: PointsInput, colours: Optional[npt.ArrayLike] = None,
            normals: Optional[npt.ArrayLike] = None) -> None: ...

class ScanStreamWriter(_Writer):
    def __init__(self, path: PathLike, on_block: Optional[Callable[[int, npt.NDArray[np.int64]], object]] = None,
                 seeded: bool = False) -> None: ...
    def add(self, points: PointsInput, colours: Optional[npt.ArrayLike] = None,
            normals: Optional[npt.ArrayLike] = None) -> None: ...

class BlockWriter(_Writer):
    def __init__(self, path: PathLike, seeded: bool = False) -> None: ...
    def add_block(self, points: PointsInput, colours: Optional[npt.ArrayLike] = None,
                  normals: Optional[npt.ArrayLike] = None) -> None: ...

class LegacyWriter(_Writer):
    def __init__(self, path: PathLike) -> None: ...
    def add_block(self, points: PointsInput, shuffle: bool = False, colours: Optional[npt.ArrayLike] = None,
                  normals: Optional[npt.ArrayLike] = None) -> None: ...

class LevelWriter(_Writer):
    def __init__(self, path: PathLike) -> None: ...
    def new_level(self, level: int) -> None: ...
    def end_level(self) -> None: ...
    def add_blob(self, block: int, points: PointsInput, colours: Optional[npt.ArrayLike] = None,
                 normals: Optional[npt.ArrayLike] = None) -> None: ...
    def set_block_box(self, block: int, box: Sequence[float]) -> None: ...

class HyperLevelWriter(LevelWriter):
    """Every end_level commits: the path always holds the levels ended so far."""

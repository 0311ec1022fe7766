"""Reading and writing NEBUAPI level-of-detail point-cloud archives (".nebu" files) with NumPy."""

from ._core import POINT_DTYPE, OpenError, WriteError
from ._archive import Archive, open

__all__ = ["POINT_DTYPE", "OpenError", "WriteError", "Archive", "open"]

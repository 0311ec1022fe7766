"""LAS 1.2 files of point format 0 written from coordinates, for the distributed build's tests and benchmark."""

import numpy as np


def write_las(path, xyz, offset=(500000.0, 4000000.0, 0.0)):
    """A LAS 1.2 file of point format 0 holding the coordinates `xyz` (n x 3) at centimetres from `offset`."""
    scale, offset = 0.01, np.array(offset)
    records = np.zeros(len(xyz), dtype=[("x", "<i4"), ("y", "<i4"), ("z", "<i4"), ("rest", "V8")])
    scaled = np.rint((xyz - offset) / scale).astype(np.int64)
    records["x"], records["y"], records["z"] = scaled[:, 0], scaled[:, 1], scaled[:, 2]
    stored = scaled * scale + offset
    header = bytearray(227)
    header[0:4] = b"LASF"
    header[24:26] = bytes([1, 2])
    header[94:96] = (227).to_bytes(2, "little")
    header[96:100] = (227).to_bytes(4, "little")
    header[105:107] = (20).to_bytes(2, "little")
    header[107:111] = len(xyz).to_bytes(4, "little")
    fields = [scale] * 3 + list(offset)
    for axis in range(3):
        fields += [stored[:, axis].max(), stored[:, axis].min()]
    header[131:227] = np.array(fields, dtype="<f8").tobytes()
    with open(path, "wb") as out:
        out.write(bytes(header))
        out.write(records.tobytes())

"""Refused inputs raise the right exception, publish nothing and leave an existing archive as it was."""

import errno
import os

import numpy as np
import pytest

import nebuapi
from point_sets import random_points, same_points


def _archive(path, points):
    with nebuapi.CloudWriter(path) as writer:
        writer.add(points)
    return path.read_bytes()


def _damaged_copies(tmp_path):
    whole = _archive(tmp_path / "whole.nebu", random_points(5000, seed=20))
    (tmp_path / "cut.nebu").write_bytes(whole[:len(whole) // 3])
    (tmp_path / "noise.nebu").write_bytes(np.random.default_rng(1).bytes(70000))
    (tmp_path / "empty.nebu").write_bytes(b"")
    (tmp_path / "folder.nebu").mkdir()


@pytest.mark.parametrize("name, reasons, error_number", [
    ("missing.nebu", {"NotFound"}, errno.ENOENT),
    ("folder.nebu", {"NotAnArchive"}, None),
    ("noise.nebu", {"NotAnArchive"}, None),
    ("empty.nebu", {"NotAnArchive", "Damaged"}, None),
    ("cut.nebu", {"Damaged"}, None),
])
def test_open_names_why_an_archive_cannot_be_read(tmp_path, name, reasons, error_number):
    _damaged_copies(tmp_path)
    path = str(tmp_path / name)
    with pytest.raises(nebuapi.OpenError) as raised:
        nebuapi.open(path)
    error = raised.value
    assert isinstance(error, OSError)
    assert error.reason in reasons
    assert error.filename == path
    if error_number is not None:
        assert error.errno == error_number


_WRITERS = {
    "cloud": lambda path: nebuapi.CloudWriter(path),
    "scan-stream": lambda path: nebuapi.ScanStreamWriter(path),
    "block": lambda path: nebuapi.BlockWriter(path),
    "legacy": lambda path: nebuapi.LegacyWriter(path),
    "level": lambda path: nebuapi.LevelWriter(path),
    "hyper-level": lambda path: nebuapi.HyperLevelWriter(path),
}


@pytest.mark.parametrize("make", _WRITERS.values(), ids=_WRITERS.keys())
def test_writers_refuse_a_folder_and_a_path_held_by_another_writer(tmp_path, make):
    (tmp_path / "folder.nebu").mkdir()
    with pytest.raises(nebuapi.OpenError) as raised:
        make(str(tmp_path / "folder.nebu"))
    assert raised.value.reason == "NotAnArchive"
    first = make(str(tmp_path / "held.nebu"))
    try:
        with pytest.raises(nebuapi.OpenError) as raised:
            make(str(tmp_path / "held.nebu"))
        assert raised.value.reason == "Locked"
    finally:
        first.discard()


def _add(writer, points):
    if isinstance(writer, (nebuapi.BlockWriter, nebuapi.LegacyWriter)):
        writer.add_block(points)
    else:
        writer.add(points)


_BAD_POINTS = [
    (np.zeros(10, dtype=[("x", "<f8"), ("y", "<f8"), ("z", "<f8")]), TypeError),
    (np.zeros(10, dtype=nebuapi.POINT_DTYPE.newbyteorder(">")), TypeError),
    (np.zeros((10, 4)), ValueError),
    (np.zeros(30), ValueError),
    (np.array([[0.0, 1.0, np.nan]] * 10), ValueError),
    (np.array([[0.0, 1e300, 0.0]] * 10), ValueError),
    (np.array([[np.inf, 0.0, 0.0]] * 10, dtype=np.float32), ValueError),
    ("not points", TypeError),
]


@pytest.mark.parametrize("make", [_WRITERS[name] for name in ("cloud", "scan-stream", "block", "legacy")],
                         ids=["cloud", "scan-stream", "block", "legacy"])
@pytest.mark.parametrize("points, error", _BAD_POINTS,
                         ids=["other-fields", "big-endian", "four-columns", "flat", "nan", "beyond-float", "inf",
                              "text"])
def test_points_a_record_cannot_hold_are_refused_and_the_old_archive_stays(tmp_path, make, points, error):
    path = tmp_path / "kept.nebu"
    old = _archive(path, random_points(3000, seed=21))
    with pytest.raises(error):
        with make(str(path)) as writer:
            _add(writer, random_points(100, seed=22))
            _add(writer, points)
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["kept.nebu"]


@pytest.mark.parametrize("make", [_WRITERS[name] for name in ("cloud", "scan-stream", "block", "legacy", "level")],
                         ids=["cloud", "scan-stream", "block", "legacy", "level"])
def test_a_writer_left_by_an_exception_publishes_nothing(tmp_path, make):
    path = tmp_path / "kept.nebu"
    old = _archive(path, random_points(3000, seed=23))
    with pytest.raises(ZeroDivisionError):
        with make(str(path)) as writer:
            if isinstance(writer, nebuapi.LevelWriter):
                writer.new_level(0)
                writer.add_blob(0, random_points(256, seed=24))
            else:
                _add(writer, random_points(5000, seed=24))
            writer.set_description("never published")
            1 / 0
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["kept.nebu"]
    with nebuapi.open(path) as archive:
        assert archive.point_count == 3000


def test_a_failed_close_raises_write_error_with_the_reason_and_keeps_the_old_archive(tmp_path):
    path = tmp_path / "marked.nebu"
    old = _archive(path, random_points(1000, seed=25))
    writer = nebuapi.CloudWriter(path)
    writer.add(random_points(2000, seed=26))
    os.chmod(path, 0o444)
    with pytest.raises(nebuapi.WriteError) as raised:
        writer.close()
    assert str(raised.value)
    assert str(raised.value) == writer.last_error
    assert path.read_bytes() == old


def test_move_and_copy_carry_whole_archives_and_refuse_what_they_cannot_do(tmp_path):
    points = random_points(4000, seed=27)
    source = tmp_path / "a.nebu"
    _archive(source, points)
    nebuapi.copy(0, str(source), str(tmp_path / "b.nebu"))
    nebuapi.move(0, str(source), str(tmp_path / "c.nebu"))
    assert not source.exists()
    for name in ("b.nebu", "c.nebu"):
        with nebuapi.open(tmp_path / name) as archive:
            assert same_points(archive.read(), points)
    before = {name: (tmp_path / name).read_bytes() for name in ("b.nebu", "c.nebu")}
    with pytest.raises(OSError):
        nebuapi.move(0, str(tmp_path / "b.nebu"), str(tmp_path / "c.nebu"))
    (tmp_path / "text.txt").write_text("no archive")
    with pytest.raises(OSError):
        nebuapi.copy(0, str(tmp_path / "text.txt"), str(tmp_path / "d.nebu"))
    assert {name: (tmp_path / name).read_bytes() for name in ("b.nebu", "c.nebu")} == before
    assert not (tmp_path / "d.nebu").exists()

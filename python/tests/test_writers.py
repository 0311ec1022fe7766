"""Every writer's archive reads back bit for bit; seeded archives match the C++ writer's byte for byte."""

import os
import subprocess

import numpy as np
import pytest

import nebuapi
from point_sets import identical, points_in_level, random_points, same_points


def _chunks(points, size):
    return [points[start:start + size] for start in range(0, len(points), size)]


def _write_cloud(path, points):
    with nebuapi.CloudWriter(path) as writer:
        for chunk in _chunks(points, 7000):
            writer.add(chunk)


def _write_scan(path, points):
    with nebuapi.ScanStreamWriter(path) as writer:
        for chunk in _chunks(points, 7000):
            writer.add(chunk)


def _write_blocks(path, points):
    with nebuapi.BlockWriter(path) as writer:
        for chunk in _chunks(points, 600):
            writer.add_block(chunk)


def _write_legacy(path, points):
    with nebuapi.LegacyWriter(path) as writer:
        for index, chunk in enumerate(_chunks(points, 900)):
            writer.add_block(chunk, index % 2 == 0)


@pytest.mark.parametrize("write", [_write_cloud, _write_scan, _write_blocks, _write_legacy],
                         ids=["cloud", "scan-stream", "block", "legacy"])
def test_every_point_reads_back_bit_for_bit(tmp_path, write):
    points = random_points(20000, seed=1)
    path = tmp_path / "round.nebu"
    write(str(path), points)
    assert sorted(os.listdir(tmp_path)) == ["round.nebu"]
    with nebuapi.open(path) as archive:
        assert archive.point_count == len(points)
        assert archive.version == 300 and not archive.is_hyper_levels
        got = archive.read()
        blocks = archive.blocks
    assert got.dtype == nebuapi.POINT_DTYPE and got.flags.writeable
    assert got.base is None or isinstance(got.base, np.ndarray)
    assert same_points(got, points)
    assert int(blocks["point_count"].sum()) == len(points)


def test_writers_take_paths_as_path_objects_and_arrays_not_contiguous(tmp_path):
    points = random_points(3000, seed=2)
    with nebuapi.CloudWriter(tmp_path / "strided.nebu") as writer:
        writer.add(points[::2])
        writer.add(points[1::2])
    with nebuapi.open(str(tmp_path / "strided.nebu")) as archive:
        assert same_points(archive.read(), points)


def test_cloud_blocks_hold_their_points_inside_their_boxes(tmp_path):
    points = random_points(300000, seed=3)
    _write_cloud(tmp_path / "boxes.nebu", points)
    with nebuapi.open(tmp_path / "boxes.nebu") as archive:
        blocks = archive.blocks
        assert len(blocks) >= 3 and blocks["point_count"].max() <= 131072
        for index, block in enumerate(blocks):
            xyz = nebuapi.coordinates(archive.read_block(index))
            assert len(xyz) == block["point_count"]
            assert (xyz >= block["box"][:3]).all() and (xyz <= block["box"][3:]).all()


def test_legacy_blocks_keep_the_given_order_unless_shuffled(tmp_path):
    plain, shuffled = random_points(1500, seed=4), random_points(1500, seed=5)
    with nebuapi.LegacyWriter(tmp_path / "legacy.nebu") as writer:
        writer.add_block(plain, False)
        writer.add_block(shuffled, True)
        writer.add_block(plain[:0], False)
    with nebuapi.open(tmp_path / "legacy.nebu") as archive:
        assert list(archive.blocks["point_count"]) == [1500, 1500, 0]
        assert identical(archive.read_block(0), plain)
        stored = archive.read_block(1)
        assert same_points(stored, shuffled) and not identical(stored, shuffled)


def test_block_writer_keeps_large_blocks_and_regroups_small_ones(tmp_path):
    large, small = random_points(2000, seed=6), random_points(300, seed=7)
    with nebuapi.BlockWriter(tmp_path / "blocks.nebu") as writer:
        writer.add_block(large)
        writer.add_block(small[:150])
        writer.add_block(small[150:])
    with nebuapi.open(tmp_path / "blocks.nebu") as archive:
        assert same_points(archive.read_block(0), large)
        assert same_points(archive.read_blocks(range(1, len(archive.blocks))), small)


def _seeded_python(path, points, description):
    with nebuapi.CloudWriter(path, seeded=True) as writer:
        writer.add(points)
        writer.set_description(description)


def test_seeded_cloud_archive_is_byte_identical_to_the_cpp_writers(tmp_path, cxx_writer):
    points = random_points(400000, seed=8, spread=1000.0)
    points.tofile(tmp_path / "points.pts20")
    description = '{"origin": [1.5, 2.5, 3.5], "by": "both"}'
    subprocess.run([cxx_writer, str(tmp_path / "points.pts20"), str(tmp_path / "cxx.nebu"), description], check=True)
    _seeded_python(tmp_path / "python.nebu", points, description)
    cxx_bytes = (tmp_path / "cxx.nebu").read_bytes()
    assert len(cxx_bytes) > 20 * len(points)
    assert (tmp_path / "python.nebu").read_bytes() == cxx_bytes
    with nebuapi.open(tmp_path / "python.nebu") as archive:
        assert archive.origin == (1.5, 2.5, 3.5)
        assert archive.description == {"origin": [1.5, 2.5, 3.5], "by": "both"}


def test_coordinate_input_writes_what_make_points_makes(tmp_path):
    rng = np.random.default_rng(9)
    xyz = rng.uniform(1e5, 1e5 + 100, (5000, 3))
    colours = rng.integers(0, 256, (5000, 3)).astype(np.uint8)
    normals = rng.normal(size=(5000, 3))
    _seeded_python(tmp_path / "made.nebu", nebuapi.make_points(xyz, colours=colours, normals=normals), "t")
    with nebuapi.CloudWriter(tmp_path / "keywords.nebu", seeded=True) as writer:
        writer.add(xyz, colours=colours, normals=normals)
        writer.set_description("t")
    assert (tmp_path / "keywords.nebu").read_bytes() == (tmp_path / "made.nebu").read_bytes()


def test_scan_stream_reports_where_every_rank_went(tmp_path):
    points = random_points(200000, seed=10)
    reported = []

    def on_block(block_index, ranks):
        assert isinstance(ranks, np.ndarray) and ranks.dtype == np.int64
        reported.append((block_index, ranks.copy()))

    with nebuapi.ScanStreamWriter(tmp_path / "scan.nebu", on_block=on_block) as writer:
        for chunk in _chunks(points, 30000):
            writer.add(chunk)
    assert [index for index, _ in reported] == list(range(len(reported)))
    assert len(reported) >= 2
    all_ranks = np.concatenate([ranks for _, ranks in reported])
    np.testing.assert_array_equal(np.sort(all_ranks), np.arange(len(points)))
    with nebuapi.open(tmp_path / "scan.nebu") as archive:
        assert len(archive.blocks) == len(reported)
        for index, ranks in reported:
            assert identical(archive.read_block(index), points[ranks])


def test_scan_stream_callback_that_raises_publishes_nothing(tmp_path):
    def on_block(block_index, ranks):
        raise ValueError("the host refuses block %d" % block_index)

    with pytest.raises((ValueError, nebuapi.WriteError), match="refuses block 0"):
        with nebuapi.ScanStreamWriter(tmp_path / "refused.nebu", on_block=on_block) as writer:
            writer.add(random_points(1000, seed=11))
    assert os.listdir(tmp_path) == []


def _two_blocks():
    return random_points(256 + 100, seed=12), random_points(200, seed=13)


def _fill_levels(writer, first, second, commit):
    writer.new_level(0)
    writer.add_blob(0, first[:256])
    writer.add_blob(1, second)
    writer.set_block_box(0, (-50, -50, -50, 50, 50, 50))
    writer.set_block_box(1, (-60, -60, -60, 60, 60, 60))
    writer.end_level()
    commit()
    writer.new_level(1)
    writer.add_blob(0, first[256:])
    writer.end_level()


def _check_two_blocks(archive, first, second):
    assert archive.level_count == 2
    assert archive.capacities == [256, 512]
    assert list(archive.blocks["last_level"]) == [1, 0]
    assert list(archive.blocks["last_level_count"]) == [100, 200]
    np.testing.assert_array_equal(archive.blocks["box"][1], [-60, -60, -60, 60, 60, 60])
    assert identical(archive.read_block(0), first)
    assert identical(archive.read_block(1), second)
    levels = list(archive.iter_levels())
    assert [level for level, _ in levels] == [0, 1]
    assert identical(levels[0][1], np.concatenate([first[:256], second]))
    assert identical(levels[1][1], first[256:])


def test_level_writer_stores_the_hosts_levels(tmp_path):
    first, second = _two_blocks()
    with nebuapi.LevelWriter(tmp_path / "levels.nebu") as writer:
        _fill_levels(writer, first, second, commit=lambda: None)
        writer.set_description({"levels": "by hand"})
    with nebuapi.open(tmp_path / "levels.nebu") as archive:
        assert archive.version == 300
        assert archive.description == {"levels": "by hand"}
        _check_two_blocks(archive, first, second)


def test_hyper_level_writer_publishes_every_level_it_ends(tmp_path):
    first, second = _two_blocks()
    path = tmp_path / "hyper.nebu"

    def after_level_zero():
        with nebuapi.open(path, key=7) as archive:
            assert archive.level_count == 1
            assert archive.point_count == 256 + 200
            assert same_points(archive.read(), np.concatenate([first[:256], second]))

    with nebuapi.HyperLevelWriter(path) as writer:
        _fill_levels(writer, first, second, commit=after_level_zero)
    with nebuapi.open(path) as archive:
        assert archive.version == 400 and archive.is_hyper_levels
        assert [os.path.basename(level["file"]) for level in archive.layout] == ["hyper.nebu0", "hyper.nebu1"]
        _check_two_blocks(archive, first, second)


def test_hyper_level_writer_left_by_an_exception_keeps_its_last_commit(tmp_path):
    first, second = _two_blocks()
    path = tmp_path / "cut.nebu"
    with pytest.raises(KeyError):
        with nebuapi.HyperLevelWriter(path) as writer:
            writer.new_level(0)
            writer.add_blob(0, first[:256])
            writer.end_level()
            writer.new_level(1)
            writer.add_blob(0, first[256:])
            raise KeyError("host failure")
    with nebuapi.open(path) as archive:
        assert archive.level_count == 1
        assert identical(archive.read(), first[:256])
        assert points_in_level(int(archive.blocks["point_count"][0]), 1) == 0

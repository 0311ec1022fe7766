"""merge_archives: the parts' blocks in part order in one archive; a refused merge names the part."""

import os

import pytest

import nebuapi
from point_sets import identical, random_points


def _write_blocks(path, blocks):
    with nebuapi.LegacyWriter(path) as writer:
        for block in blocks:
            writer.add_block(block, False)


def test_merged_archive_holds_every_block_of_every_part_in_order(tmp_path):
    first = [random_points(900, seed=1), random_points(300, seed=2)]
    second = [random_points(5000, seed=3)]
    _write_blocks(str(tmp_path / "a.nebu"), first)
    _write_blocks(str(tmp_path / "b.nebu"), second)
    nebuapi.merge_archives([tmp_path / "a.nebu", tmp_path / "b.nebu"], tmp_path / "all.nebu")
    with nebuapi.open(tmp_path / "all.nebu") as archive:
        assert archive.version == 300
        blocks = [archive.read_block(index) for index in range(len(archive.blocks))]
    assert len(blocks) == 3
    for got, expected in zip(blocks, first + second):
        assert identical(got, expected)


def test_a_damaged_part_is_named_and_the_destination_stays(tmp_path):
    _write_blocks(str(tmp_path / "a.nebu"), [random_points(600, seed=4)])
    (tmp_path / "cut.nebu").write_bytes((tmp_path / "a.nebu").read_bytes()[:70000])
    (tmp_path / "all.nebu").write_bytes(b"old")
    with pytest.raises(OSError, match="cut.nebu"):
        nebuapi.merge_archives([tmp_path / "a.nebu", tmp_path / "cut.nebu"], tmp_path / "all.nebu")
    assert (tmp_path / "all.nebu").read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["a.nebu", "all.nebu", "cut.nebu"]

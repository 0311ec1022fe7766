"""nebuapi.distributed.build on a local cluster of 4 worker processes: the archive holds the points of a one-process
build, seeded builds repeat byte for byte, a worker killed mid-build changes nothing, a damaged input fails
cleanly."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

import nebuapi  # noqa: E402
import nebuapi.distributed as nd  # noqa: E402
from las_files import write_las  # noqa: E402
from point_sets import same_points  # noqa: E402

# Files side by side in x, each overlapping the next, and one across all of them.
_TILES = [(0, 0), (80, 0), (160, 0), (0, 90), (80, 90), (160, 90)]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    rng = np.random.default_rng(7)
    for index, (x, y) in enumerate(_TILES):
        xyz = rng.uniform(0, 100, (150000, 3)) + [500000 + x, 4000000 + y, 0]
        write_las(folder / f"tile{index}.las", np.round(xyz, 2))
    across = rng.uniform([0, 40, 0], [260, 60, 30], (100000, 3)) + [500000, 4000000, 0]
    write_las(folder / "across.las", np.round(across, 2))
    return folder


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


@pytest.fixture(scope="module")
def reference(inputs, nebu_tool, tmp_path_factory):
    """The points of a one-process build of the inputs, against the origin a distributed build takes."""
    path = tmp_path_factory.mktemp("reference") / "one.nebu"
    files = sorted(str(p) for p in inputs.glob("*.las"))
    subprocess.run([nebu_tool, "build", *files, "-o", str(path), "--origin", "500000,4000000,0"], check=True,
                   capture_output=True)
    with nebuapi.open(path) as archive:
        return archive.read()


def _points(path):
    with nebuapi.open(path) as archive:
        assert archive.origin == (500000, 4000000, 0)
        return archive.read()


def test_the_archive_holds_the_points_of_a_one_process_build_and_verifies(inputs, client, reference, nebu_tool,
                                                                          tmp_path):
    output = tmp_path / "all.nebu"
    nd.build([str(inputs / "*.las")], output, client=client, tiles=7, tool=nebu_tool, quiet=True)
    assert same_points(_points(output), reference)
    with nebuapi.open(output) as archive:
        assert len(archive.blocks) > 7
    verified = subprocess.run([nebu_tool, "verify", str(output)], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stderr
    assert os.listdir(tmp_path) == ["all.nebu"]


def _without_creation_time(archive):
    """The archive's bytes with the creation date (UTF-16 "%Y-%m-%d.%X") and the creation time (u64 seconds after
    it) that every header write stores blanked out."""
    data = bytearray(archive)
    date = re.search(rb"(\d\x00){4}-\x00(\d\x00){2}-\x00(\d\x00){2}\.\x00(\d\x00){2}:\x00(\d\x00){2}:\x00(\d\x00){2}",
                     bytes(data[:4096]))
    assert date, "no creation date in the header"
    data[date.start():date.end() + 8] = bytes(date.end() + 8 - date.start())
    return bytes(data)


def test_seeded_builds_repeat_byte_for_byte_but_for_their_creation_time(inputs, client, nebu_tool, tmp_path):
    for name in ("a.nebu", "b.nebu"):
        nd.build([str(inputs / "*.las")], tmp_path / name, client=client, tiles=5, tool=nebu_tool, quiet=True)
    first, second = (tmp_path / "a.nebu").read_bytes(), (tmp_path / "b.nebu").read_bytes()
    assert len(first) > 20 * 1000000
    assert _without_creation_time(first) == _without_creation_time(second)


def _kill_a_worker_running_a_tile(client, killed, done):
    """Kills (SIGKILL) the first worker process seen running a tile's build."""
    pids = client.run(os.getpid).values()
    while not done.is_set():
        for pid in pids:
            try:
                children = psutil.Process(pid).children()
                if any("build" in child.cmdline() and "--within" in child.cmdline() for child in children):
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
                    return
            except psutil.Error:
                continue
        time.sleep(0.002)


def test_a_worker_killed_during_the_map_still_gives_every_point(inputs, client, reference, nebu_tool, tmp_path):
    killed, done = [], threading.Event()
    killer = threading.Thread(target=_kill_a_worker_running_a_tile, args=(client, killed, done))
    killer.start()
    try:
        nd.build([str(inputs / "*.las")], tmp_path / "all.nebu", client=client, tiles=16, tool=nebu_tool, quiet=True)
    finally:
        done.set()
        killer.join()
    assert killed, "no worker was seen building a tile"
    assert same_points(_points(tmp_path / "all.nebu"), reference)
    assert os.listdir(tmp_path) == ["all.nebu"]
    client.wait_for_workers(4, timeout=30)


def test_a_damaged_input_fails_naming_it_with_nothing_published(inputs, client, nebu_tool, tmp_path):
    for name in ("tile0.las", "tile1.las"):
        shutil.copy(inputs / name, tmp_path / name)
    (tmp_path / "cut.las").write_bytes((inputs / "tile2.las").read_bytes()[:100000])
    with pytest.raises(nd.BuildError, match=r"^nebu survey: .*cut\.las: "):
        nd.build([str(tmp_path / "*.las")], tmp_path / "all.nebu", client=client, tool=nebu_tool, quiet=True)
    assert sorted(os.listdir(tmp_path)) == ["cut.las", "tile0.las", "tile1.las"]


def test_the_command_line_builds_on_a_local_cluster_of_its_own(inputs, reference, nebu_tool, tmp_path):
    environment = dict(os.environ, NEBU_TOOL=nebu_tool)
    done = subprocess.run([sys.executable, "-m", "nebuapi.build", str(inputs / "*.las"), "-o", str(tmp_path / "all.nebu"),
                           "--workers", "2", "--tiles", "3"], capture_output=True, text=True, env=environment, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "in 3 tiles" in done.stdout
    assert same_points(_points(tmp_path / "all.nebu"), reference)


def test_a_header_box_short_of_its_points_fails_unless_the_points_are_read(client, nebu_tool, tmp_path):
    rng = np.random.default_rng(3)
    for name, count in (("true.las", 50000), ("short.las", 10000)):
        write_las(tmp_path / name, np.round(rng.uniform(0, 100, (count, 3)) + [500000, 4000000, 0], 2))
    # short.las's header tells a box of 10 m by 10 m in a corner; its points spread over 100 m by 100 m, so the
    # tiles away from that corner are not given it.
    with open(tmp_path / "short.las", "r+b") as las:
        for at, value in ((179, 500010.0), (195, 4000010.0)):
            las.seek(at)
            las.write(np.array([value], dtype="<f8").tobytes())
    inputs = [str(tmp_path / "true.las"), str(tmp_path / "short.las")]
    with pytest.raises(nd.BuildError, match="a header's box does not hold"):
        nd.build(inputs, tmp_path / "all.nebu", client=client, tiles=4, tool=nebu_tool, quiet=True)
    assert sorted(os.listdir(tmp_path)) == ["short.las", "true.las"]

    nd.build(inputs, tmp_path / "all.nebu", client=client, tiles=4, tool=nebu_tool, quiet=True, histogram=True)
    with nebuapi.open(tmp_path / "all.nebu") as archive:
        assert len(archive.read()) == 60000

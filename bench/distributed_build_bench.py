"""The distributed build (nebuapi.distributed.build) of LAS tiles on local clusters of 1, 2 and 4 workers, each
worker pinned to 3 cores of its own, beside a one-process `nebu build` of the same inputs on 12 cores; printed as
the ratio of 4 workers' time to 1 worker's and the merge's share of each build, best of --runs runs each.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/distributed_build_bench.py --tool <build>/src/tool/nebu \\
        [--points 100000000] [--files 16] [--runs 3] [--settle 10] [--folder <build>/distributed-bench]

The tiles are generated once into the folder (a 4 x 4 grid of 1 km squares for 16 files) and kept for later runs.
Every run builds a new archive (the last one removed first) and starts once what earlier runs wrote is on the disk
and the disk has been idle for --settle seconds: a virtual machine's disk takes writes in bursts and slows down
after them, which would otherwise make each run pay for the one before.
"""

import argparse
import contextlib
import io
import math
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

import nebuapi.distributed as nd

# The tests' LAS writer, shared.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python", "tests"))
from las_files import write_las  # noqa: E402

CORES_PER_WORKER = 3


def tiles(folder, points, files):
    """The LAS tiles of `points` in `files` files, written unless the folder holds them already."""
    side = math.isqrt(files)
    each = points // files
    paths = [os.path.join(folder, f"tile-{i:03d}.las") for i in range(files)]
    if all(os.path.exists(p) and os.path.getsize(p) == 227 + 20 * each for p in paths):
        return paths
    os.makedirs(folder, exist_ok=True)
    need = 20 * points * 3  # the tiles, the parts and the archive
    free = shutil.disk_usage(folder).free
    if free < need:
        sys.exit(f"{folder}: {free >> 30} GiB free, {need >> 30} GiB needed")
    rng = np.random.default_rng(5)
    for i, path in enumerate(paths):
        x0, y0 = 600000 + 1000 * (i % side), 5000000 + 1000 * (i // side)
        xy = rng.uniform(0, 1000, (each, 2))
        z = 20 * np.sin(xy[:, 0] / 90) * np.cos(xy[:, 1] / 70) + rng.normal(0, 0.05, each)
        write_las(path, np.column_stack([xy[:, 0] + x0, xy[:, 1] + y0, z + 50]), offset=(600000.0, 5000000.0, 0.0))
    return paths


def distributed_build(workers, pattern, output, tool, tile_count):
    """Seconds of the whole build and of its merge on a local cluster of `workers` pinned workers."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            addresses = sorted(client.scheduler_info()["workers"])
            for index, address in enumerate(addresses):
                cores = set(range(CORES_PER_WORKER * index, CORES_PER_WORKER * (index + 1)))
                client.run(os.sched_setaffinity, 0, cores, workers=[address])
            told = io.StringIO()
            with contextlib.redirect_stdout(told):
                nd.build([pattern], output, client=client, tiles=tile_count, tool=tool)
    line = re.search(r"in ([\d.]+) s: plan ([\d.]+) s, map ([\d.]+) s, merge ([\d.]+) s", told.getvalue())
    return float(line.group(1)), float(line.group(4))


def settled(output, seconds):
    """Removes the last run's archive, then waits for what is written to reach the disk and the disk to idle."""
    if os.path.exists(output):
        os.remove(output)
    os.sync()
    time.sleep(seconds)


def one_process_build(tool, paths, output, origin):
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", f"0-{4 * CORES_PER_WORKER - 1}", tool, "build", *paths, "-o", output,
                    "--origin", origin, "--seeded"], check=True, capture_output=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--points", type=int, default=100_000_000)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--tiles", type=int, default=16)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--folder", default=os.path.join("build", "distributed-bench"))
    options = parser.parse_args()
    if os.cpu_count() < 4 * CORES_PER_WORKER:
        sys.exit(f"needs {4 * CORES_PER_WORKER} cores, the machine has {os.cpu_count()}")

    paths = tiles(options.folder, options.points, options.files)
    output = os.path.join(options.folder, "all.nebu")
    pattern = os.path.join(options.folder, "tile-*.las")
    one_process = math.inf
    best = {workers: (math.inf, 0.0) for workers in (1, 2, 4)}  # (whole, its merge)
    for _ in range(options.runs):
        settled(output, options.settle)
        one_process = min(one_process, one_process_build(options.tool, paths, output, "600000,5000000,0"))
        for workers in (1, 2, 4):
            settled(output, options.settle)
            best[workers] = min(best[workers], distributed_build(workers, pattern, output, options.tool,
                                                                 options.tiles))
    print(f"{options.points} points in {options.files} LAS files, {options.tiles} tiles, best of {options.runs}")
    print(f"one-process nebu build on {4 * CORES_PER_WORKER} cores: {one_process:.2f} s "
          f"({options.points / one_process / 1e6:.1f} M points/s)")
    for workers, (whole, merge) in best.items():
        print(f"{workers} worker(s) of {CORES_PER_WORKER} cores: {whole:.2f} s "
              f"({options.points / whole / 1e6:.1f} M points/s), merge {merge:.2f} s = {100 * merge / whole:.1f} %")
    print(f"4 workers / 1 worker: {best[4][0] / best[1][0]:.2f} (target <= 0.3)")
    print(f"merge share with 4 workers: {100 * best[4][1] / best[4][0]:.1f} % (target <= 15 %)")
    print(f"4 workers / one process on 12 cores: {best[4][0] / one_process:.2f}")
    os.remove(output)


if __name__ == "__main__":
    main()

"""Building one archive on a Dask cluster: the union of the inputs cut into tiles of about equal point counts, a
part archive built for each tile by the `nebu` tool on some worker, and the parts merged into the archive.

Inputs, the tool and the output's folder must be seen by every worker (and by this process) under the same names.
"""

import concurrent.futures
import ctypes
import glob
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import numpy as np

_HISTOGRAM_CELLS = 128
_SURVEYED_PER_TASK = 64
# A tile's points the writer is given memory for: a worker's memory over this many bytes a point.
_BYTES_PER_POINT = 64
_WRITTEN = re.compile(r"^all inputs: \d+ points read, (\d+) written, (\d+) skipped as not finite, (\d+) skipped as "
                      r"marked invalid", re.MULTILINE)


class BuildError(RuntimeError):
    """An input or a part that failed the build; the message is the tool's line naming the file and the reason."""


def _die_with_parent():
    """Run in the tool's child process: it is killed when the worker that started it dies, so that a worker
    killed mid-task leaves no build writing on behind the retried one (Linux; elsewhere nothing)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _tool_path(tool):
    """The tool to run: the one given, else NEBU_TOOL, else `nebu` on PATH, as this machine sees them."""
    found = tool or os.environ.get("NEBU_TOOL") or shutil.which("nebu")
    if not found:
        raise BuildError("the nebu tool is not found: give tool=, set NEBU_TOOL or put nebu on PATH")
    return found


def _run_tool(tool, arguments):
    """The tool's stdout; BuildError with its last line on stderr when it fails."""
    done = subprocess.run([_tool_path(tool), *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", preexec_fn=_die_with_parent if sys.platform == "linux" else None)
    if done.returncode != 0:
        lines = [line for line in done.stderr.splitlines() if line.strip()]
        raise BuildError(lines[-1] if lines else f"nebu {arguments[0]} exited with {done.returncode}")
    return done.stdout


def _survey(tool, paths, grid=0, over=None):
    arguments = ["survey", *paths, "--json"]
    if grid:
        arguments += ["--grid", str(grid), "--over", ",".join(repr(float(v)) for v in over)]
    return json.loads(_run_tool(tool, arguments))


def _survey_all(client, tool, files, quiet):
    """Every input's survey, in order: the inputs in a batch per worker thread (at most _SURVEYED_PER_TASK), so
    that reading headers costs a process start per batch, not per input."""
    threads = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values()) or 1
    each = max(1, min(_SURVEYED_PER_TASK, math.ceil(len(files) / threads)))
    batches = [files[i:i + each] for i in range(0, len(files), each)]
    done = _gather(client, [client.submit(_survey, tool, batch, pure=False) for batch in batches], "survey",
                   not quiet)
    return [one for survey in done for one in survey["inputs"]]


def _box_text(box):
    return ",".join(repr(float(v)) for v in box)


def _build_tile(tool, paths, box, origin, seeded, scratch, index, stop, memory):
    """Builds tile `index` into the scratch folder as tile-NNNNN.nebu (a temporary name of this attempt, then
    renamed, so that an attempt retried after its worker died gives the same part); returns its path, its points
    and the points its inputs held that no tile can take (not finite, marked invalid). None when the build has
    been stopped."""
    from distributed import Event

    if Event(stop).is_set():
        return None
    part = os.path.join(scratch, f"tile-{index:05d}.nebu")
    attempt = os.path.join(scratch, f"tile-{index:05d}.{uuid.uuid4().hex}.nebu")
    arguments = ["build", *paths, "-o", attempt, "--within", _box_text(box), "--origin", _box_text(origin)]
    if seeded:
        arguments.append("--seeded")
    if memory:
        arguments += ["--memory", repr(memory)]
    report = _run_tool(tool, arguments)
    os.replace(attempt, part)
    told = _WRITTEN.search(report)
    if not told:
        raise BuildError(f"nebu build of tile {index}: its report tells no points written")
    return part, int(told.group(1)), int(told.group(2)) + int(told.group(3))


def _merge(parts, output):
    from . import merge_archives

    merge_archives(parts, output)
    return output


def _remove(scratch):
    """Removes the scratch folder, its parts side by side: freeing a large file's blocks takes a while."""
    try:
        with os.scandir(scratch) as entries:
            files = [entry.path for entry in entries if entry.is_file(follow_symlinks=False)]
    except OSError:
        files = []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(_remove_quietly, files))
    shutil.rmtree(scratch, ignore_errors=True)


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _writer_memory(dask_worker):
    """The share of this machine's memory a tile's build may buffer: half of what the worker may use."""
    try:
        limit = dask_worker.memory_manager.memory_limit
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None
    if not limit or not physical:
        return None
    return min(0.25, max(0.001, 0.5 * limit / physical))


def _expand(inputs):
    """The input files: paths as given, glob patterns expanded (sorted), each once, in order."""
    files = []
    for item in [inputs] if isinstance(inputs, (str, os.PathLike)) else inputs:
        item = os.fspath(item)
        matches = sorted(glob.glob(item)) if glob.has_magic(item) else [item]
        if not matches:
            raise BuildError(f"{item}: no file matches")
        for match in matches:
            absolute = os.path.abspath(match)
            if absolute not in files:
                files.append(absolute)
    if not files:
        raise BuildError("no inputs")
    return files


def _split(counts, cells, tiles):
    """Cuts the cells [x0, x1) x [y0, y1) into `tiles` rectangles of about equal counts, each cut across the
    longer side at the cell edge nearest the share of its halves' tiles. Rectangles in a spatial order."""
    x0, x1, y0, y1 = cells
    if tiles <= 1 or (x1 - x0 <= 1 and y1 - y0 <= 1):
        return [cells]
    first = tiles // 2
    along_x = x1 - x0 >= y1 - y0
    sums = counts[y0:y1, x0:x1].sum(axis=0 if along_x else 1)
    low, high = (x0, x1) if along_x else (y0, y1)
    target = sums.sum() * first / tiles
    cumulative = np.cumsum(sums)[:-1]
    cut = low + 1 + int(np.argmin(np.abs(cumulative - target)))
    a, b = ((x0, cut, y0, y1), (cut, x1, y0, y1)) if along_x else ((x0, x1, y0, cut), (x0, x1, cut, y1))
    return _split(counts, a, first) + _split(counts, b, tiles - first)


def spread_counts(inputs, over, size=_HISTOGRAM_CELLS):
    """A histogram (rows of y, columns of x) over the box `over` of the surveyed `inputs` taken as points spread
    evenly in each one's box: a cell gets an input's points in the share of its box the cell covers."""
    minx, miny, maxx, maxy = over
    counts = np.zeros((size, size))
    for surveyed in inputs:
        box, points = surveyed["box"], surveyed["points"]
        if not box or not points:
            continue
        share_x = _shares(box[0], box[3], minx, maxx, size)
        share_y = _shares(box[1], box[4], miny, maxy, size)
        counts += points * np.outer(share_y, share_x)
    return counts


def _shares(low, high, over_low, over_high, size):
    """The share of [low, high] in each of `size` equal cells of [over_low, over_high]; all of it in one cell when
    the span is a point (or the cells have no width)."""
    edges = np.linspace(over_low, over_high, size + 1)
    if high > low and over_high > over_low:
        covered = np.clip(np.minimum(edges[1:], high) - np.maximum(edges[:-1], low), 0, None)
        if covered.sum() > 0:
            return covered / covered.sum()
    at = (low - over_low) / (over_high - over_low) * size if over_high > over_low else 0.0
    shares = np.zeros(size)
    shares[min(max(int(at), 0), size - 1)] = 1.0
    return shares


def plan_tiles(counts, over, tiles):
    """Tiles (minx, miny, maxx, maxy) of a histogram `counts` (rows of y, columns of x) over the box `over`, with
    their estimated points. The outer edges are infinite, so that the tiles take every point once."""
    size = counts.shape[0]
    minx, miny, maxx, maxy = over
    xs = [minx + (maxx - minx) * i / size for i in range(size + 1)]
    ys = [miny + (maxy - miny) * i / size for i in range(size + 1)]
    xs[0], ys[0], xs[-1], ys[-1] = -math.inf, -math.inf, math.inf, math.inf
    planned = []
    for x0, x1, y0, y1 in _split(counts, (0, size, 0, size), tiles):
        planned.append(((xs[x0], ys[y0], xs[x1], ys[y1]), int(round(counts[y0:y1, x0:x1].sum()))))
    return planned


def _overlaps(box, tile):
    """Whether an input's box [min, max] may hold points of the half-open tile."""
    return box[3] >= tile[0] and box[0] < tile[2] and box[4] >= tile[1] and box[1] < tile[3]


def _default_tiles(client, points):
    """Twice the workers' threads, or more where a tile's points would not fit half of a worker's memory."""
    workers = client.scheduler_info()["workers"].values()
    threads = sum(worker.get("nthreads", 1) for worker in workers) or 1
    memories = [worker.get("memory_limit") or 0 for worker in workers]
    least = min((m for m in memories if m), default=0)
    by_memory = math.ceil(points * _BYTES_PER_POINT / (0.5 * least)) if least else 1
    return max(2 * threads, by_memory)


class _Progress:
    """One line on stderr redrawn in place on a terminal, else a line at each tenth."""

    def __init__(self, what, total, shown):
        self.what, self.total, self.shown, self.done, self.told = what, total, shown, 0, -1
        self.terminal = sys.stderr.isatty()

    def step(self):
        self.done += 1
        if not self.shown:
            return
        if self.terminal:
            filled = 30 * self.done // max(self.total, 1)
            end = "\n" if self.done == self.total else ""
            print(f"\r{self.what} [{'#' * filled}{'.' * (30 - filled)}] {self.done}/{self.total}", end=end,
                  file=sys.stderr, flush=True)
        elif 10 * self.done // max(self.total, 1) > self.told:
            self.told = 10 * self.done // max(self.total, 1)
            print(f"{self.what}: {self.done}/{self.total}", file=sys.stderr, flush=True)


def _gather(client, futures, what, shown, stop=None):
    """The futures' results in their order, with progress; on the first failure the tasks not started are
    stopped, every task is waited for, and the failure is raised."""
    from distributed import Event, as_completed, wait

    progress = _Progress(what, len(futures), shown)
    failure = None
    for future in as_completed(futures):
        if future.status == "error":
            failure = future.exception()
            break
        progress.step()
    if failure is not None:
        if stop is not None:
            Event(stop, client=client).set()
        wait(futures)
        raise failure if isinstance(failure, BuildError) else BuildError(str(failure))
    return [future.result() for future in futures]


def build(inputs, output, client=None, tiles=None, workers=None, seeded=True, tool=None, quiet=False,
          histogram=False):
    """Builds one archive at `output` from the point files `inputs` (paths or glob patterns) on a Dask cluster:
    `client`'s, or with None a local cluster of `workers` processes (default: the machine's cores over 4) started
    for the call. `tiles` parts are built, by default twice the workers' threads or more for memory; `seeded`
    shuffles reproducibly, so that a build of the same inputs gives the same bytes; `tool` is the nebu tool (else
    NEBU_TOOL, else nebu on PATH, on each worker). Tiles are cut from the inputs' boxes and counts where their
    headers tell them (the points taken as spread evenly in each box), else, or with `histogram`, from a histogram
    of their points. Prints the plan, and progress on stderr, unless `quiet`. Raises BuildError with the tool's line naming the file and the reason when an input fails; then nothing is
    published. Returns the output's path."""
    if client is None:
        from distributed import Client, LocalCluster

        count = workers or max(1, (os.cpu_count() or 4) // 4)
        with LocalCluster(n_workers=count, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
            with Client(cluster) as local:
                return build(inputs, output, local, tiles, None, seeded, tool, quiet, histogram)

    started = time.perf_counter()
    output = os.path.abspath(os.fspath(output))
    files = _expand(inputs)
    say = (lambda *words: None) if quiet else print

    surveyed = _survey_all(client, tool, files, quiet)
    boxes = [s["box"] for s in surveyed if s["box"]]
    if not boxes:
        raise BuildError(f"{files[0]}: the inputs hold no points")
    over = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[3] for b in boxes), max(b[4] for b in boxes))
    # Points are read for the histogram only where no header told the box: elsewhere they are taken as spread
    # evenly over the input's box, which costs no read.
    read = [f for f, s in zip(files, surveyed) if histogram or s["from"] != "header"]
    counts = spread_counts([s for s in surveyed if not histogram and s["from"] == "header"], over)
    if read:
        histograms = _gather(client, [client.submit(_survey, tool, [f], _HISTOGRAM_CELLS, over, pure=False)
                                      for f in read], "histogram", not quiet)
        for f, h in zip(read, histograms):
            surveyed[files.index(f)] = h["inputs"][0]
            counts = counts + np.array(h["grid"]["counts"], dtype=np.float64).reshape(_HISTOGRAM_CELLS,
                                                                                     _HISTOGRAM_CELLS)
    points = sum(s["points"] for s in surveyed)
    if points == 0:
        raise BuildError(f"{files[0]}: the inputs hold no points")
    known = [s["box"] for s in surveyed if s["box"]]
    origin = tuple(math.floor(min(b[axis] for b in known)) for axis in range(3))

    planned = plan_tiles(counts, over, tiles or _default_tiles(client, points))
    say(f"plan: {points} points of {len(files)} inputs in {len(planned)} tiles, origin {origin}")
    for index, (tile, estimate) in enumerate(planned):
        say(f"  tile {index}: about {estimate} points, x [{tile[0]}, {tile[2]}), y [{tile[1]}, {tile[3]})")

    scratch = f"{output}.parts-{uuid.uuid4().hex[:12]}"
    os.makedirs(scratch)
    stop = f"nebuapi-build-stop-{os.path.basename(scratch)}"
    try:
        memory = min((m for m in client.run(_writer_memory).values() if m), default=None)
        futures = []
        for index, (tile, estimate) in enumerate(planned):
            overlapping = [(f, s["points"]) for f, s in zip(files, surveyed) if s["box"] and _overlaps(s["box"], tile)]
            if overlapping:
                # The longest tasks first (every point of the inputs read, the tile's written), so that the last
                # to finish are short ones.
                work = sum(read for _, read in overlapping) + estimate
                futures.append(client.submit(_build_tile, tool, [f for f, _ in overlapping], tile, origin, seeded,
                                             scratch, index, stop, memory, pure=False, priority=work))
        mapped = time.perf_counter()
        built = _gather(client, futures, "map", not quiet, stop)
        merged = time.perf_counter()
        parts = [part for part, _, _ in built]
        say("parts: " + ", ".join(str(written) for _, written, _ in built) + " points")
        # A header's box that does not hold all of its input's points leaves some out of the tiles it was not
        # given to: found here, before anything is published. Points skipped are skipped by every tile reading
        # their input, so only where none was skipped is the sum exact.
        held = sum(written for _, written, _ in built)
        if held > points or (held < points and not any(skipped for _, _, skipped in built)):
            raise BuildError(f"the parts hold {held} points of the inputs' {points}: a header's box does not hold "
                             f"its input's points; build with histogram=True")
        _gather(client, [client.submit(_merge, parts, output, pure=False)], "merge", not quiet)
    finally:
        _remove(scratch)
    done = time.perf_counter()
    say(f"built {output} in {done - started:.2f} s: plan {mapped - started:.2f} s, map {merged - mapped:.2f} s, "
        f"merge {done - merged:.2f} s")
    return output

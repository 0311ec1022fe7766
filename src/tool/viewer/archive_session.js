// One archive's loading, view after view: which runs each view needs (the
// plan), fetching those it lacks, the runs that have arrived and wait for
// the GPU, and the runs on it. A block's levels go up in order, so that it
// always shows its levels 0 to some level; a run that arrives when the view
// no longer needs it is dropped. Free of the page and of three.js: the page
// hands in the GPU device (see gpu_runs.js) and the byte fetcher.
//   fetchBytes(range, signal, onPiece(offset, buffer)) -> promise: fetches
//     bytes [range.start, range.end) of range.file, handing on pieces that
//     end where a run ends (range.runs), as they come;
//   onRun(buffer, byteOffset, run): each run as it arrives;
//   onFailure(error): the first failure of a fetch.
import { joinRuns, levelRuns, POINT_BYTES } from "./archive_runs.js";
import { FetchQueue, runKey } from "./fetch_queue.js";
import { GpuRuns } from "./gpu_runs.js";
import { chooseRuns, orderRanges } from "./load_plan.js";
import { planLevels } from "./lod_plan.js";

export class ArchiveSession {
  constructor(archive, { budget, density, parallel, device, fetchBytes, onRun = () => {}, onFailure }) {
    this.budget = budget;
    this.density = density;
    this.fetchBytes = fetchBytes;
    this.onRun = onRun;
    this.levels = levelRuns(archive);
    this.runOf = new Map();
    for (const level of this.levels) {
      for (const run of level.runs) this.runOf.set(runKey(run.block, run.level), run);
    }
    this.blocks = archive.blocks.map((block, index) => {
      const levels = [];
      for (let level = 0; this.runOf.has(runKey(index, level)); ++level) levels.push(this.runOf.get(runKey(index, level)).points);
      return { box: block.box, levels };
    });
    this.wanted = this.blocks.map(() => -1);
    this.gpu = new GpuRuns(device, budget);
    this.queue = new FetchQueue(parallel, (range, signal) => this.fetchRange(range, signal), onFailure);
    this.arrived = [];     // { buffer, offset, runs }: runs following one another in `buffer` from `offset`
    this.stopped = false;
    this.bytesFetched = 0;
    this.dropped = 0;      // runs that arrived after the view stopped needing them
    this.requests = [];    // every range asked for: { file, start, end, runs: [[block, level]] }
  }

  // Level 0 of every block the budget takes (in view, near and large first
  // by `priority(block)`), in as few ranges as the file allows; resolves once
  // fetched.
  loadFirstLevel(priority) {
    if (this.levels.length === 0) return Promise.resolve();
    const { runs } = chooseRuns(this.levels[0].runs, () => true, 0, this.budget, priority);
    this.wanted = this.blocks.map(() => -1);
    for (const run of runs) this.wanted[run.block] = 0;
    this.queue.plan(orderRanges(joinRuns(runs), priority).map((range) => this.inFile(range, 0)), () => true);
    return this.queue.idle();
  }

  // Plans for `view` (see planLevels) and fetches what it lacks, the most
  // needed first; fetches it no longer needs are aborted. Returns the bytes
  // it asks for.
  plan(view) {
    const plan = planLevels(this.blocks, view, this.budget, this.density);
    this.wanted = plan.wanted;
    this.gpu.need(this.wanted);
    const have = this.queue.runsInFlight();
    for (const entry of this.arrived) {
      for (const run of entry.runs) have.add(runKey(run.block, run.level));
    }
    const rank = new Map();
    const missing = this.levels.map(() => []);
    plan.order.forEach(([block, level], index) => {
      const key = runKey(block, level);
      if (this.gpu.has(block, level) || have.has(key)) return;
      rank.set(key, index);
      missing[level].push(this.runOf.get(key));
    });
    const ranges = [];
    missing.forEach((runs, level) => {
      runs.sort((a, b) => a.start - b.start);
      for (const range of joinRuns(runs)) ranges.push(this.inFile(range, level));
    });
    const first = (range) => range.runs.reduce((most, run) => Math.min(most, rank.get(runKey(run.block, run.level))), Infinity);
    const ordered = ranges.map((range) => ({ range, first: first(range) }))
      .sort((a, b) => a.first - b.first)
      .map(({ range }) => range);
    this.queue.plan(ordered, (run) => this.needs(run));
    return ordered.reduce((sum, range) => sum + range.end - range.start, 0);
  }

  needs(run) {
    return run.level <= this.wanted[run.block];
  }

  inFile(range, level) {
    return { ...range, file: this.levels[level].file };
  }

  fetchRange(range, signal) {
    this.requests.push({ file: range.file, start: range.start, end: range.end,
                         runs: range.runs.map((run) => [run.block, run.level]) });
    let next = 0;
    return this.fetchBytes(range, signal, (offset, buffer) => {
      if (this.stopped || signal.aborted) return;
      this.bytesFetched += buffer.byteLength;
      const pieceEnd = offset + buffer.byteLength;
      while (next < range.runs.length && range.runs[next].end - range.start <= pieceEnd) {
        const run = range.runs[next++];
        const at = run.start - range.start - offset;
        this.onRun(buffer, at, run);
        const last = this.arrived[this.arrived.length - 1];
        const lastRun = last?.runs[last.runs.length - 1];
        if (last && last.buffer === buffer && lastRun.end === run.start) last.runs.push(run);
        else this.arrived.push({ buffer, offset: at, runs: [run] });
      }
    });
  }

  // Moves what has arrived to the GPU: runs the view still needs whose
  // block holds the level below, each stretch of them following one another
  // as one buffer; the rest waits for its level below, or is dropped when the
  // view no longer needs it. True when anything went up.
  uploadArrived() {
    let uploaded = false;
    const waiting = [];
    let ahead = this.pointsAhead();
    // Coarser levels first, so that a level arriving before the one below
    // it goes up in the same call as that one.
    this.arrived.sort((a, b) => a.runs[0].level - b.runs[0].level);
    for (const entry of this.arrived) {
      let offset = entry.offset;
      let stretch = [];
      let stretchOffset = offset;
      const flush = () => {
        if (stretch.length === 0) return;
        const ready = stretch.every((run) => run.level === 0 || this.gpu.has(run.block, run.level - 1));
        const points = stretch.reduce((sum, run) => sum + run.points, 0);
        if (!ready) waiting.push({ buffer: entry.buffer, offset: stretchOffset, runs: stretch });
        else if (this.gpu.makeRoom(points, this.wanted, ahead)) {
          this.gpu.upload(new Uint8Array(entry.buffer, stretchOffset, points * POINT_BYTES), stretch);
          ahead -= points;
          uploaded = true;
        } else {
          this.dropped += stretch.length;
        }
        stretch = [];
      };
      for (const run of entry.runs) {
        if (this.needs(run)) {
          if (stretch.length === 0) stretchOffset = offset;
          stretch.push(run);
        } else {
          flush();
          ++this.dropped;
        }
        offset += run.points * POINT_BYTES;
      }
      flush();
    }
    this.arrived = waiting;
    return uploaded;
  }

  // The points of the runs the view needs that have arrived or are being
  // fetched or wait to be: what the GPU must still make room for.
  pointsAhead() {
    let points = 0;
    const count = (run) => {
      if (this.needs(run)) points += run.points;
    };
    for (const entry of this.arrived) entry.runs.forEach(count);
    for (const range of this.queue.rangesAhead()) range.runs.forEach(count);
    return points;
  }

  // Nothing to fetch or to put on the GPU for the view.
  get settled() {
    return !this.queue.busy && this.arrived.length === 0;
  }

  stop() {
    this.stopped = true;
    this.queue.abortAll();
    this.arrived = [];
    this.gpu.clear();
  }
}

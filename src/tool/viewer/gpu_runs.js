// The runs on the GPU: each buffer holds runs of one level that follow one
// another in a file, as their records are stored, and is drawn whole. The
// view's plan says which runs it needs; a run it no longer needs stays (and
// is drawn) until room is wanted for another, then goes, least recently
// needed first and, among runs needed last together, the finest level first,
// so that what a block keeps is always its levels 0 to some level. A buffer
// losing some of its runs is copied on the GPU into buffers of the runs that
// stay. The points held never exceed the budget. Free of three.js: the GPU
// work is the device's,
//   device.upload(bytes) -> handle            records into a new buffer
//   device.copy(handle, fromByte, bytes) -> handle   part of one into a new one
//   device.show(handle, points, runs) / device.hide(handle)   in the scene or not
//     (runs: [{ block, level, points }] in record order)
//   device.free(handle)
import { POINT_BYTES } from "./archive_runs.js";

const key = (block, level) => block * 65536 + level;

export class GpuRuns {
  constructor(device, budget) {
    this.device = device;
    this.budget = budget;
    this.buffers = new Set();  // { handle, runs: [{ block, level, points, neededAt }] }
    this.byRun = new Map();    // key(block, level) -> buffer
    this.points = 0;
    this.tick = 0;
  }

  has(block, level) {
    return this.byRun.has(key(block, level));
  }

  // Marks as needed now every held run of a block at or below wanted[block].
  need(wanted) {
    ++this.tick;
    for (const buffer of this.buffers) {
      for (const run of buffer.runs) {
        if (run.level <= wanted[run.block]) run.neededAt = this.tick;
      }
    }
  }

  // Frees runs not in `wanted` (finest level per block) until `points` more
  // fit the budget; false when they cannot. When some must go, room is made
  // at once for `ahead` points (the most the view still brings, `points`
  // among them) as far as spare runs allow: a buffer losing runs is copied,
  // and copying it once for the whole view costs far less than copying what
  // stays of it again for every run that arrives.
  makeRoom(points, wanted, ahead = points) {
    if (this.points + points <= this.budget) return true;
    const spare = [];
    for (const buffer of this.buffers) {
      for (const run of buffer.runs) {
        if (run.level > wanted[run.block]) spare.push(run);
      }
    }
    spare.sort((a, b) => a.neededAt - b.neededAt || b.level - a.level || a.block - b.block);
    const room = Math.max(points, ahead);
    const leaving = new Set();
    let freed = 0;
    for (const run of spare) {
      if (this.points - freed + room <= this.budget) break;
      leaving.add(run);
      freed += run.points;
    }
    if (this.points - freed + points > this.budget) return false;
    this.drop(leaving);
    return true;
  }

  // Puts `runs` ([{ block, level, points }], following one another in
  // `bytes`) on the GPU as one buffer; the caller has made room.
  upload(bytes, runs) {
    const points = runs.reduce((sum, run) => sum + run.points, 0);
    if (this.points + points > this.budget) throw new Error("GPU runs: " + points + " points beyond the budget");
    this.add(this.device.upload(bytes), runs.map((run) => ({ ...run, neededAt: this.tick })));
  }

  add(handle, runs) {
    const buffer = { handle, runs };
    this.buffers.add(buffer);
    for (const run of runs) {
      this.byRun.set(key(run.block, run.level), buffer);
      this.points += run.points;
    }
    this.device.show(handle, runs.reduce((sum, run) => sum + run.points, 0), runs);
  }

  // Removes the runs in `leaving`; what stays of their buffers is copied
  // into buffers of its own, one for each stretch of runs that stay.
  drop(leaving) {
    const touched = new Set();
    for (const run of leaving) touched.add(this.byRun.get(key(run.block, run.level)));
    for (const buffer of touched) {
      this.buffers.delete(buffer);
      this.device.hide(buffer.handle);
      let at = 0;           // byte of the run in the buffer
      let stretchStart = 0;
      let stretch = [];
      const keep = () => {
        if (stretch.length > 0) this.add(this.device.copy(buffer.handle, stretchStart, at - stretchStart), stretch);
        stretch = [];
      };
      for (const run of buffer.runs) {
        this.byRun.delete(key(run.block, run.level));
        this.points -= run.points;
        if (leaving.has(run)) {
          keep();
        } else {
          if (stretch.length === 0) stretchStart = at;
          stretch.push(run);
        }
        at += run.points * POINT_BYTES;
      }
      keep();
      this.device.free(buffer.handle);
    }
  }

  // The finest level each block holds with every level below it.
  shownLevels(blockCount) {
    const shown = [];
    for (let block = 0; block < blockCount; ++block) {
      let level = -1;
      while (this.has(block, level + 1)) ++level;
      shown.push(level);
    }
    return shown;
  }

  clear() {
    for (const buffer of this.buffers) {
      this.device.hide(buffer.handle);
      this.device.free(buffer.handle);
    }
    this.buffers.clear();
    this.byRun.clear();
    this.points = 0;
  }
}

// The ranges a view still needs, fetched a few at a time in the order given
// (the most pressing first). A new view hands over a new list: what waits is
// replaced by it, and a running fetch none of whose runs the new view needs
// is aborted. Free of the page and of three.js.
//   fetchRange(range, signal) -> promise: fetches one range, handing its runs
//     on as they come; rejects with an AbortError once `signal` aborts;
//   onFailure(error): the first failure other than an abort; nothing more
//     starts after it.

export const runKey = (block, level) => block * 65536 + level;

export function isAbort(error) {
  return error?.name === "AbortError";
}

export class FetchQueue {
  constructor(limit, fetchRange, onFailure) {
    this.limit = limit;
    this.fetchRange = fetchRange;
    this.onFailure = onFailure;
    this.waiting = [];
    this.running = new Set();  // { range, controller }
    this.failed = false;
    this.cancelled = 0;        // fetches aborted because no view needed them
    this.idleWaiters = [];
  }

  get active() {
    return this.running.size;
  }

  get busy() {
    return this.running.size > 0 || this.waiting.length > 0;
  }

  // Keys (runKey) of the runs being fetched now.
  runsInFlight() {
    const keys = new Set();
    for (const { range } of this.running) {
      for (const run of range.runs) keys.add(runKey(run.block, run.level));
    }
    return keys;
  }

  // The ranges being fetched and those waiting.
  rangesAhead() {
    return [...[...this.running].map((fetch) => fetch.range), ...this.waiting];
  }

  // `ranges`: what the view needs beyond what it holds or is being fetched,
  // in the order to fetch; `needed(run)`: whether the view needs a run.
  plan(ranges, needed) {
    for (const fetch of this.running) {
      if (!fetch.range.runs.some(needed)) {
        this.running.delete(fetch);
        fetch.controller.abort();
        ++this.cancelled;
      }
    }
    this.waiting = [...ranges];
    this.pump();
  }

  // Aborts everything: the page starts again.
  abortAll() {
    this.waiting = [];
    for (const fetch of this.running) fetch.controller.abort();
    this.running.clear();
    this.failed = true;
    this.settle();
  }

  // Resolves once nothing runs or waits.
  idle() {
    if (!this.busy) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  pump() {
    while (!this.failed && this.running.size < this.limit && this.waiting.length > 0) {
      const fetch = { range: this.waiting.shift(), controller: new AbortController() };
      this.running.add(fetch);
      this.fetchRange(fetch.range, fetch.controller.signal).then(
        () => this.finish(fetch),
        (error) => {
          if (!isAbort(error) && !this.failed && this.running.has(fetch)) {
            this.failed = true;
            this.onFailure(error);
          }
          this.finish(fetch);
        });
    }
    this.settle();
  }

  finish(fetch) {
    this.running.delete(fetch);
    this.pump();
  }

  settle() {
    if (this.busy && !this.failed) return;
    for (const resolve of this.idleWaiters.splice(0)) resolve();
  }
}

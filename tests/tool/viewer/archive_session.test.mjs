// One archive's loading for a view, with the page's fetcher and GPU replaced
// by fakes: a block's levels go up in order whatever order they arrive in,
// runs the view stopped needing are dropped, and the GPU stays in budget.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ArchiveSession } from "../../../src/tool/viewer/archive_session.js";
import { archive, fakes, tick, viewOf } from "./fake_loading.mjs";

test("a block's finer level waits on the GPU for its level below; runs no longer needed are dropped", async () => {
  const { fetches, device, fetchBytes, answer } = fakes();
  const failures = [];
  const session = new ArchiveSession(archive(6), { budget: 1000, density: 1e9, parallel: 8, device, fetchBytes,
                                                   onFailure: (error) => failures.push(error) });
  const first = session.loadFirstLevel(() => 0);
  assert.equal(fetches.length, 1, "level 0 of every block in one range");
  assert.deepEqual([fetches[0].range.start, fetches[0].range.end], [0, 1200]);
  // Planned before level 0 is in, the view asks for level 1 of the blocks
  // near block 0 only.
  session.plan(viewOf(0));
  const level1 = fetches.slice(1);
  assert.ok(level1.length >= 1);
  const asked = level1.flatMap((fetch) => fetch.range.runs.map((run) => [run.block, run.level]));
  assert.ok(asked.every(([block, level]) => level === 1 && block <= 1), `asked for ${JSON.stringify(asked)}`);
  // Level 1 arrives first: it waits for level 0.
  level1.forEach(answer);
  await tick();
  assert.equal(session.uploadArrived(), false);
  assert.deepEqual(session.gpu.shownLevels(6), [-1, -1, -1, -1, -1, -1]);
  answer(fetches[0]);
  await first;
  session.uploadArrived();
  assert.deepEqual(session.gpu.shownLevels(6).slice(0, 2), [1, 1]);
  assert.ok(session.settled);

  // Far along the row: block 5's level 1 is asked for; the view moves back
  // before it arrives, and what arrives is dropped.
  session.plan(viewOf(5));
  const far = fetches.at(-1);
  assert.ok(far.range.runs.some((run) => run.block === 5 && run.level === 1));
  session.plan(viewOf(0));
  assert.ok(far.signal.aborted, "the fetch no view needs is aborted");
  far.onPiece(0, new ArrayBuffer(far.range.end - far.range.start));
  session.uploadArrived();
  assert.equal(session.gpu.has(5, 1), false, "nothing of an aborted fetch goes up");
  assert.ok(session.gpu.points <= 1000);
  assert.deepEqual(failures, []);
  session.stop();
  assert.equal(device.live.size, 0, "stopping frees every buffer");
});

test("under a small budget the GPU holds the nearest blocks' levels and never more than the budget", async () => {
  const { fetches, device, fetchBytes, answer } = fakes();
  const session = new ArchiveSession(archive(6), { budget: 100, density: 1e9, parallel: 8, device, fetchBytes,
                                                   onFailure: (error) => { throw error; } });
  const first = session.loadFirstLevel(() => 0);
  answer(fetches[0]);
  await first;
  session.uploadArrived();
  for (const block of [0, 5, 2]) {
    session.plan(viewOf(block));
    for (let done = 0; done < fetches.length; ++done) {
      if (!fetches[done].signal.aborted) answer(fetches[done]);
    }
    fetches.length = 0;
    await tick();
    session.uploadArrived();
    assert.ok(session.gpu.points <= 100, `${session.gpu.points} points on the GPU`);
    assert.equal(session.gpu.has(block, 1), true, `block ${block} shows its finer level`);
  }
});

test("room for a view's runs is made once: what stays of a buffer is copied once, not again for each run arriving", async () => {
  const { fetches, device, fetchBytes, answer } = fakes();
  let copied = 0;
  const copy = device.copy;
  device.copy = (from, offset, size) => {
    copied += size;
    return copy(from, offset, size);
  };
  // Level 0 of 12 blocks and level 1 of three: the budget is full.
  const session = new ArchiveSession(archive(12), { budget: 180, density: 1e9, parallel: 8, device, fetchBytes,
                                                    onFailure: (error) => { throw error; } });
  const first = session.loadFirstLevel(() => 0);
  answer(fetches[0]);
  await first;
  session.uploadArrived();
  session.plan(viewOf(1));
  fetches.slice(1).forEach(answer);
  await tick();
  session.uploadArrived();
  assert.deepEqual(session.gpu.shownLevels(4), [1, 1, 1, 0]);
  assert.equal(session.gpu.points, 180);
  assert.equal(session.gpu.buffers.size, 2, "level 1 of blocks 0 to 2 in one buffer");
  // The next view keeps block 2's level 1 and wants those of blocks 3 and
  // 4, which arrive one run at a time.
  fetches.length = 0;
  session.plan(viewOf(3));
  assert.deepEqual(session.wanted.slice(0, 6), [0, 0, 1, 1, 1, 0]);
  const [next] = fetches;
  assert.deepEqual(next.range.runs.map((run) => run.block), [3, 4]);
  next.onPiece(0, new ArrayBuffer(20 * 20));
  session.uploadArrived();
  next.onPiece(20 * 20, new ArrayBuffer(20 * 20));
  next.resolve(null);
  await tick();
  session.uploadArrived();
  assert.deepEqual(session.gpu.shownLevels(6), [0, 0, 1, 1, 1, 0]);
  assert.equal(copied, 20 * 20, "block 2's level 1 copied once");
});

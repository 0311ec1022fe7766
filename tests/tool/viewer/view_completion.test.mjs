// When a view's load is done, with the page's fetcher and GPU replaced by
// fakes and its upload passes and pictures told in the order they happen:
// done once every run the view needs is in, on the GPU and drawn, whichever
// of the last picture and the last upload's fence passes first, never before.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ArchiveSession } from "../../../src/tool/viewer/archive_session.js";
import { ViewCompletion } from "../../../src/tool/viewer/view_completion.js";
import { archive, fakes, tick, viewOf } from "./fake_loading.mjs";

// A GPU that does its work in order: `finish()` passes every fence made so
// far.
function fakeGpu() {
  const gpu = { fences: [], finish: () => gpu.fences.forEach((fence) => { fence.done = true; }) };
  gpu.makeFence = () => {
    const fence = { done: false, passed: () => fence.done };
    gpu.fences.push(fence);
    return fence;
  };
  return gpu;
}

// A session whose level 0 is on the GPU and drawn, planned for a view that
// needs level 1 of blocks 0 and 1, fetched as one range not yet answered.
async function loadingView() {
  const { fetches, device, fetchBytes, answer } = fakes();
  const gpu = fakeGpu();
  let doneCount = 0;
  const completion = new ViewCompletion({ makeFence: gpu.makeFence, onDone: () => ++doneCount });
  const session = new ArchiveSession(archive(6), { budget: 1000, density: 1e9, parallel: 8, device, fetchBytes,
                                                   onFailure: (error) => { throw error; } });
  // The page's pass moving what arrived to the GPU, as each frame makes it.
  const pass = () => completion.uploaded(session.uploadArrived(), !session.settled, true);
  const first = session.loadFirstLevel(() => 0);
  answer(fetches[0]);
  await first;
  session.plan(viewOf(0));
  completion.reopen();
  const [finer] = fetches.slice(1);
  assert.deepEqual(finer.range.runs.map((run) => [run.block, run.level]), [[0, 1], [1, 1]]);
  return { session, completion, gpu, finer, pass, doneCount: () => doneCount };
}

test("the last piece handed on before its fetch ends, then drawn before the uploads' fence exists: done once the fence passes", async () => {
  const { session, completion, gpu, finer, pass, doneCount } = await loadingView();
  // The range's last piece is in; the reader's final read has not resolved.
  finer.onPiece(0, new ArrayBuffer(finer.range.end - finer.range.start));
  assert.equal(pass(), false, "no fence while the fetch runs");
  assert.deepEqual(session.gpu.shownLevels(2), [1, 1]);
  // A picture of every point, finished while no upload fence exists.
  completion.pictureStarted();
  gpu.finish();
  completion.pictureFinished();
  assert.equal(completion.done, false, "the fetch has not ended");
  // The fetch ends: the fence after the uploads is made, and passes.
  finer.resolve(null);
  await tick();
  assert.equal(pass(), true);
  completion.checkUploads();
  assert.equal(completion.done, false, "the GPU has not passed the fence");
  gpu.finish();
  completion.checkUploads();
  assert.equal(completion.done, true);
  assert.equal(doneCount(), 1);
});

test("a picture asked for before the last upload does not finish the load, even when it passes after the fence", async () => {
  const { completion, gpu, finer, pass, doneCount } = await loadingView();
  finer.onPiece(0, new ArrayBuffer(20 * 20));
  pass();
  completion.pictureStarted();  // block 0's level 1 only
  finer.onPiece(20 * 20, new ArrayBuffer(20 * 20));
  finer.resolve(null);
  await tick();
  assert.equal(pass(), true);
  gpu.finish();
  completion.checkUploads();
  assert.equal(completion.done, false, "no finished picture shows block 1's level 1");
  completion.pictureFinished();
  assert.equal(completion.done, false, "the picture was asked for before block 1's level 1 went up");
  completion.pictureStarted();
  gpu.finish();
  completion.pictureFinished();
  assert.equal(completion.done, true);
  assert.equal(doneCount(), 1);
});

// Which runs the viewer loads under its point budget, and in what order.
import assert from "node:assert/strict";
import { test } from "node:test";
import { chooseRuns, orderRanges } from "../../../src/tool/viewer/load_plan.js";

// A level's runs in file order: block b holds points[b] points.
function runs(points) {
  let start = 0;
  return points.map((count, block) => {
    const run = { block, start, end: start + count * 20, points: count };
    start = run.end;
    return run;
  });
}

const everyBlock = () => true;

test("a level that fits the budget is taken whole, whatever the priorities", () => {
  const level = runs([100, 200, 300]);
  const chosen = chooseRuns(level, everyBlock, 400, 1000, (block) => -block);
  assert.deepEqual(chosen.runs.map((run) => run.block), [0, 1, 2]);
  assert.equal(chosen.points, 600);
});

test("over the budget the pressing blocks go first and the rest come in file order", () => {
  const level = runs([100, 200, 300, 50]);
  const priority = (block) => [1, 2, 4, 3][block];
  // 450 points left: block 2 (300), then 3 (50), then 1 does not fit (200), then 0 (100).
  const chosen = chooseRuns(level, everyBlock, 550, 1000, priority);
  assert.deepEqual(chosen.runs.map((run) => run.block), [0, 2, 3]);
  assert.equal(chosen.points, 450);
  assert.ok(550 + chosen.points <= 1000);
});

test("a block missing an earlier level takes no part, and a spent budget takes nothing", () => {
  const level = runs([100, 200, 300]);
  const complete = (block) => block !== 1;
  assert.deepEqual(chooseRuns(level, complete, 0, 1000, () => 0).runs.map((run) => run.block), [0, 2]);
  assert.deepEqual(chooseRuns(level, everyBlock, 1000, 1000, () => 0), { runs: [], points: 0 });
});

test("ranges are fetched by the most pressing block they hold", () => {
  const level = runs([10, 10, 10, 10]);
  const ranges = [{ start: 0, runs: level.slice(0, 2) }, { start: 400, runs: level.slice(2, 3) },
                  { start: 600, runs: level.slice(3) }];
  const priority = (block) => [1, 2, 5, 0][block];
  assert.deepEqual(orderRanges(ranges, priority).map((range) => range.start), [400, 0, 600]);
});

test("a level of 200,000 runs is planned and ordered without running out of stack", () => {
  const level = runs(Array.from({ length: 200000 }, (_, block) => 1 + (block % 3)));
  const priority = (block) => (block === 123456 ? 10 : block % 7);
  const whole = chooseRuns(level, everyBlock, 0, 1e9, priority);
  assert.equal(whole.runs.length, 200000);
  const split = chooseRuns(level, everyBlock, 0, 1000, priority);
  assert.ok(split.runs.some((run) => run.block === 123456) && split.points <= 1000);
  // One range holding every run, beside a small one: the large range holds
  // the most pressing block, so it goes first.
  const ranges = [{ start: -100, runs: [{ block: 1 }] }, { start: 0, runs: level }];
  assert.deepEqual(orderRanges(ranges, priority).map((range) => range.start), [0, -100]);
});

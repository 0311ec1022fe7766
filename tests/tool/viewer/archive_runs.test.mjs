// Where the viewer looks for each block's points, and what archive.json it refuses.
import assert from "node:assert/strict";
import { test } from "node:test";
import { boxFramesPoints, checkArchive, joinRuns, levelRuns } from "../../../src/tool/viewer/archive_runs.js";

const box = { min: [0, 0, 0], max: [1, 1, 1] };

// Three levels of capacities 256, 512 and 1024; a block of 100 points (all in
// level 0), an empty one, one of 800 (256 + 512 + 32) and one of 300.
function sampleArchive() {
  return {
    version: 1,
    pointBytes: 20,
    pointCount: 1200,
    box,
    levels: [
      { file: "a.nebu", offset: 4096, byteSize: 20480, capacity: 256 },
      { file: "a.nebu", offset: 24576, byteSize: 20480, capacity: 512 },
      { file: "a.nebu2", offset: 0, byteSize: 4096, capacity: 1024 },
    ],
    blocks: [
      { box, pointCount: 100, lastLevel: 0, lastLevelCount: 100 },
      { box, pointCount: 0, lastLevel: 0, lastLevelCount: 0 },
      { box, pointCount: 800, lastLevel: 2, lastLevelCount: 32 },
      { box, pointCount: 300, lastLevel: 1, lastLevelCount: 44 },
    ],
  };
}

test("runs are packed block after block from each level's offset", () => {
  const levels = levelRuns(sampleArchive());
  const spans = levels.map((level) => level.runs.map((run) => [run.block, run.start, run.points]));
  assert.deepEqual(spans, [
    [[0, 4096, 100], [2, 4096 + 2000, 256], [3, 4096 + 2000 + 5120, 256]],
    [[2, 24576, 512], [3, 24576 + 10240, 44]],
    [[2, 0, 32]],
  ]);
  assert.deepEqual(levels.map((level) => [level.file, level.start, level.end]),
                   [["a.nebu", 4096, 4096 + 612 * 20], ["a.nebu", 24576, 24576 + 556 * 20], ["a.nebu2", 0, 640]]);
  for (const level of levels) for (const run of level.runs) assert.equal(run.end - run.start, run.points * 20);
});

test("a sound archive.json passes the checks", () => {
  assert.doesNotThrow(() => checkArchive(sampleArchive()));
});

test("archive.json that would send reads astray is refused", () => {
  const cases = [
    ["points of another size", (a) => { a.pointBytes = 16; }],
    ["no levels", (a) => { delete a.levels; }],
    ["a level file in a folder", (a) => { a.levels[0].file = "../a.nebu"; }],
    ["a level file with a backslash", (a) => { a.levels[0].file = "x\\a.nebu"; }],
    ["a negative offset", (a) => { a.levels[1].offset = -20; }],
    ["a fractional capacity", (a) => { a.levels[1].capacity = 511.5; }],
    ["runs beyond the level's size", (a) => { a.levels[2].byteSize = 620; }],
    ["a last level the archive lacks", (a) => { a.blocks[2].lastLevel = 3; }],
    ["a box without corners", (a) => { a.blocks[0].box = { min: [0, 0] }; }],
    ["a count that is not a number", (a) => { a.blocks[3].lastLevelCount = "44"; }],
    ["not an object", () => null],
  ];
  for (const [what, spoil] of cases) {
    const archive = sampleArchive();
    const spoilt = spoil(archive);
    assert.throws(() => checkArchive(spoilt === undefined ? archive : spoilt), /^Error: archive\.json: /, what);
  }
});

test("runs that follow one another become one range, gaps start a new one", () => {
  const run = (start, end) => ({ start, end });
  const ranges = joinRuns([run(0, 20), run(20, 60), run(100, 140), run(140, 160), run(200, 220)]);
  assert.deepEqual(ranges.map((range) => [range.start, range.end, range.runs.length]),
                   [[0, 60, 2], [100, 160, 2], [200, 220, 1]]);
  assert.deepEqual(joinRuns([]), []);
});

test("only a box within the floats' range, no side inverted, frames the points", () => {
  const cases = [
    [{ min: [-1, 0, 2], max: [3, 0, 2.5] }, true],
    [{ min: [-3.4e38, 0, 0], max: [3.4e38, 1, 1] }, true],
    [{ min: [-1e307, -1e307, -1e307], max: [1e307, 1e307, 1e307] }, false],
    [{ min: [0, 0, 0], max: [1, 1, 4e38] }, false],
    [{ min: [0, 2, 0], max: [1, 1, 1] }, false],
  ];
  for (const [box, frames] of cases) assert.equal(boxFramesPoints(box), frames, JSON.stringify(box));
});

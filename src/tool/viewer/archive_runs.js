// Where every block's points lie in the archive's files, from archive.json.
// A level's runs are packed block after block from the level's offset: a
// block holds the level's capacity below its last level, its last level's
// count there, and nothing beyond. Kept free of the page and of three.js so
// that it runs under node too.

export const POINT_BYTES = 20;

// Points of `block` in level `level` of capacity `capacity`.
export function runPoints(block, level, capacity) {
  if (level < block.lastLevel) return capacity;
  if (level === block.lastLevel) return block.lastLevelCount;
  return 0;
}

function isCount(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

const FLOAT_MAX = 3.4028234663852886e38;

// Whether a stored box can frame the points: every corner within the range
// of the stored floats and no side inverted. Archives written level by level
// store a box spanning everything, as their writer is never told one.
export function boxFramesPoints(box) {
  return [0, 1, 2].every((axis) => Math.abs(box.min[axis]) <= FLOAT_MAX && Math.abs(box.max[axis]) <= FLOAT_MAX &&
                                    box.min[axis] <= box.max[axis]);
}

function isBox(box) {
  return box && [box.min, box.max].every(
    (corner) => Array.isArray(corner) && corner.length === 3 && corner.every(Number.isFinite));
}

// Throws when archive.json lacks what the viewer relies on, so that a damaged
// or foreign file is reported instead of read at wrong offsets.
export function checkArchive(archive) {
  const fail = (what) => {
    throw new Error("archive.json: " + what);
  };
  if (!archive || typeof archive !== "object") fail("not an object");
  if (archive.pointBytes !== POINT_BYTES) fail("points are not " + POINT_BYTES + " bytes");
  if (!isBox(archive.box)) fail("no box");
  if (!Array.isArray(archive.levels) || !Array.isArray(archive.blocks)) fail("no levels or blocks");
  archive.levels.forEach((level, index) => {
    if (!level || typeof level.file !== "string" || level.file === "" || /[/\\]/.test(level.file))
      fail("level " + index + " names no file of the site");
    if (![level.offset, level.byteSize, level.capacity].every(isCount)) fail("level " + index + " has a bad size");
  });
  archive.blocks.forEach((block, index) => {
    if (!block || !isBox(block.box) || ![block.pointCount, block.lastLevel, block.lastLevelCount].every(isCount))
      fail("block " + index + " is malformed");
    if (block.pointCount > 0 && block.lastLevel >= archive.levels.length)
      fail("block " + index + " ends in a level the archive lacks");
  });
  levelRuns(archive).forEach((level, index) => {
    const source = archive.levels[index];
    if (level.end > source.offset + source.byteSize) fail("level " + index + " holds more points than its size");
  });
}

// Every level's runs, in file order: { file, start, end, runs: [{ block,
// level, start, end, points }] }, byte offsets in the level's file.
export function levelRuns(archive) {
  return archive.levels.map((level, index) => {
    const runs = [];
    let offset = level.offset;
    archive.blocks.forEach((block, blockIndex) => {
      const points = block.pointCount > 0 ? runPoints(block, index, level.capacity) : 0;
      if (points === 0) return;
      const end = offset + points * POINT_BYTES;
      runs.push({ block: blockIndex, level: index, start: offset, end, points });
      offset = end;
    });
    return { file: level.file, start: level.offset, end: offset, runs };
  });
}

// Runs that follow one another in the file, joined into single byte ranges:
// [{ start, end, runs }]. `runs` must be in file order.
export function joinRuns(runs) {
  const ranges = [];
  for (const run of runs) {
    const last = ranges[ranges.length - 1];
    if (last && last.end === run.start) {
      last.end = run.end;
      last.runs.push(run);
    } else {
      ranges.push({ start: run.start, end: run.end, runs: [run] });
    }
  }
  return ranges;
}

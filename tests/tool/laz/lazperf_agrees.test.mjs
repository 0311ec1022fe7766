// The tool's LAZ decoder against an independent one (laz-perf, WebAssembly):
// every record of every sample, byte for byte, and the counts the samples'
// README gives.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const samples = process.env.NEBU_LAZ_SAMPLES;
const writer = process.env.NEBU_LAZ_RECORDS_WRITER;
const modules = process.env.NEBU_NODE_MODULES;
const require = createRequire(join(modules, 'index.js'));
const { createLazPerf } = require(join(modules, 'laz-perf'));

// Every record of the file as laz-perf decodes it, and how many.
function lazPerfRecords(lazPerf, bytes) {
  const file = lazPerf._malloc(bytes.length);
  lazPerf.HEAPU8.set(bytes, file);
  const reader = new lazPerf.LASZip();
  try {
    reader.open(file, bytes.length);
    const count = reader.getCount();
    const length = reader.getPointLength();
    const point = lazPerf._malloc(length);
    const records = Buffer.alloc(count * length);
    for (let i = 0; i < count; ++i) {
      reader.getPoint(point);
      records.set(lazPerf.HEAPU8.subarray(point, point + length), i * length);
    }
    lazPerf._free(point);
    return { count, records };
  } finally {
    reader.delete();
    lazPerf._free(file);
  }
}

const cases = [
  ['simple.laz', 1065],
  ['autzen_trim.laz', 110000],
  ['lone-star.laz', 518862],
  ['1.2-with-color.copc.laz', 1065],
  ['lone-star.copc.laz', 518862],
];

test('every sample decodes to the records laz-perf decodes', { skip: !existsSync(join(samples, 'simple.laz')) }, async () => {
  const lazPerf = await createLazPerf();
  const scratch = mkdtempSync(join(tmpdir(), 'nebu-laz-'));
  try {
    for (const [name, points] of cases) {
      const path = join(samples, name);
      const theirs = lazPerfRecords(lazPerf, readFileSync(path));
      assert.equal(theirs.count, points, name);
      const out = join(scratch, `${name}.records`);
      execFileSync(writer, [path, out]);
      const ours = readFileSync(out);
      assert.equal(ours.length, theirs.records.length, name);
      assert.ok(ours.equals(theirs.records), `${name}: the records differ`);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});

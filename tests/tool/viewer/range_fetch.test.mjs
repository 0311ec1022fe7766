// How the viewer reads a byte range: pieces that end where runs end, and the
// answers it refuses.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { ArchiveChanged, fetchRange } from "../../../src/tool/viewer/range_fetch.js";

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

// Serves `body` (a Uint8Array) in chunks of the given sizes, with `status`,
// `contentRange` (by default the range asked for; null for none) and `etag`
// (none by default); records the Range header asked for, and the If-Range
// header in `conditions`.
function serve(body, chunkSizes, { status = 206, contentRange, etag = null } = {}, conditions = []) {
  const asked = [];
  globalThis.fetch = async (url, options) => {
    asked.push(options.headers.Range);
    conditions.push(options.headers["If-Range"] ?? null);
    let at = 0;
    let next = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (at >= body.length) return controller.close();
        const size = chunkSizes[next++ % chunkSizes.length];
        controller.enqueue(body.slice(at, at + size));
        at += size;
      },
    });
    const [first, last] = options.headers.Range.slice("bytes=".length).split("-");
    const answered = contentRange === undefined ? "bytes " + first + "-" + last + "/99999999" : contentRange;
    const headers = answered === null ? {} : { "Content-Range": answered };
    if (etag !== null) headers.ETag = etag;
    return new Response(stream, { status, headers });
  };
  return asked;
}

function bytes(count, seed) {
  return Uint8Array.from({ length: count }, (_, index) => (index * 31 + seed) & 255);
}

async function pieces(start, end, cuts) {
  const got = [];
  await fetchRange("a.nebu", start, end, cuts, (offset, buffer) => got.push({ offset, bytes: new Uint8Array(buffer) }));
  return got;
}

test("a small range comes as one piece, whatever its chunks", async () => {
  const body = bytes(600, 1);
  const asked = serve(body, [7, 130, 1]);
  const got = await pieces(1000, 1600, [20, 300, 600]);
  assert.deepEqual(asked, ["bytes=1000-1599"]);
  assert.equal(got.length, 1);
  assert.equal(got[0].offset, 0);
  assert.deepEqual(got[0].bytes, body);
});

test("a large range comes in pieces that end on run ends, in order, each byte once", async () => {
  const size = 11 << 20;
  const runBytes = 81920;
  const cuts = [];
  for (let end = runBytes; end < size; end += runBytes) cuts.push(end);
  cuts.push(size);
  const body = bytes(size, 7);
  serve(body, [65536, 100003]);
  const got = await pieces(0, size, cuts);
  assert.ok(got.length >= 2, `${got.length} pieces`);
  let at = 0;
  for (const piece of got) {
    assert.equal(piece.offset, at);
    at += piece.bytes.length;
    assert.ok(cuts.includes(at), `a piece ends at ${at}, where a run ends`);
    assert.deepEqual(piece.bytes, body.subarray(piece.offset, at));
  }
  assert.equal(at, size);
});

test("answers other than the range asked for are refused", async () => {
  const cases = [
    ["a whole file", { status: 200 }, 100, /HTTP 200 \(the server must honour ranges\)/],
    ["another range", { contentRange: "bytes 10-109/500" }, 100, /answered with bytes 10-109\/500/],
    ["no Content-Range", { contentRange: null }, 100, /answered with no Content-Range/],
    ["too many bytes", {}, 120, /more bytes than asked for/],
    ["too few bytes", {}, 80, /cut short after 80 bytes/],
  ];
  for (const [what, answer, length, message] of cases) {
    serve(bytes(length, 3), [33], answer);
    await assert.rejects(pieces(0, 100, [100]), message, what);
  }
});

test("a range of one version of a file is not taken from another", async () => {
  const body = bytes(100, 5);
  const cases = [
    // what, the answer, whether it is the version asked for
    ["the version asked for", { etag: '"one"' }, true],
    ["a server that names no version", {}, true],
    ["the whole file, as an If-Range that does not match gets", { status: 200, contentRange: null, etag: '"two"' }, false],
    ["the range, of another version", { etag: '"two"' }, false],
  ];
  for (const [what, answer, same] of cases) {
    const conditions = [];
    serve(body, [40], answer, conditions);
    const got = [];
    const fetching = fetchRange("a.nebu", 0, 100, [100], (offset, buffer) => got.push(buffer), '"one"');
    if (same) {
      assert.equal(await fetching, answer.etag ?? null, what);
      assert.equal(got.length, 1, what);
    } else {
      await assert.rejects(fetching, (error) => error instanceof ArchiveChanged, what);
      assert.equal(got.length, 0, `${what}: no byte is handed on`);
    }
    assert.deepEqual(conditions, ['"one"'], `${what}: asked with If-Range`);
  }
  // Without a version to hold to, none is asked for and any is taken.
  const conditions = [];
  serve(body, [40], { etag: '"two"' }, conditions);
  assert.equal(await fetchRange("a.nebu", 0, 100, [100], () => {}), '"two"');
  assert.deepEqual(conditions, [null]);
});

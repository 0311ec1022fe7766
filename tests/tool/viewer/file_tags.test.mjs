// Which version of each archive file the viewer holds its fetches to.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FileTags } from "../../../src/tool/viewer/file_tags.js";

// A fetch that records the tag it was held to and resolves, when let go, to
// `answer`.
function pendingFetch(log, answer) {
  let letGo;
  const done = new Promise((resolve) => { letGo = resolve; });
  return { letGo, fetch: async (tag) => { log.push(tag); await done; return answer; } };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("archive.json's versions hold every fetch of their files, at once", async () => {
  const tags = new FileTags([{ file: "a.nebu", etag: '"a1"' }, { file: "a.nebu", etag: '"a1"' }, { file: "b.nebu" }]);
  const log = [];
  const first = pendingFetch(log, '"a1"');
  const second = pendingFetch(log, '"a1"');
  const running = [tags.fetch("a.nebu", first.fetch), tags.fetch("a.nebu", second.fetch)];
  await tick();
  assert.deepEqual(log, ['"a1"', '"a1"'], "both under way together");
  first.letGo();
  second.letGo();
  await Promise.all(running);
});

test("without one, a file's first fetch goes alone and its answer holds the rest", async () => {
  const tags = new FileTags([{ file: "b.nebu", offset: 0 }]);
  const log = [];
  const first = pendingFetch(log, '"b7"');
  const later = [pendingFetch(log, '"b7"'), pendingFetch(log, '"b7"')];
  const running = [tags.fetch("b.nebu", first.fetch), ...later.map((one) => tags.fetch("b.nebu", one.fetch))];
  await tick();
  assert.deepEqual(log, [null], "the others wait for the first answer");
  first.letGo();
  for (const one of later) one.letGo();
  await Promise.all(running);
  assert.deepEqual(log, [null, '"b7"', '"b7"']);
});

test("a first fetch that fails leaves the next to learn the version", async () => {
  const tags = new FileTags([]);
  await assert.rejects(tags.fetch("c.nebu", async () => { throw new Error("lost"); }), /lost/);
  const log = [];
  const next = pendingFetch(log, '"c2"');
  next.letGo();
  await tags.fetch("c.nebu", next.fetch);
  await tags.fetch("c.nebu", async (tag) => { log.push(tag); return tag; });
  assert.deepEqual(log, [null, '"c2"']);
});

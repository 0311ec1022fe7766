// The site `nebu web` writes, served as plain files by Debian's nginx: the
// viewer loads the whole sample through nginx's own byte ranges.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import { canvasShot, commonColour, differingPixels, launchBrowser, makeTempFolder, removeFolder, requiredEnv,
         runNebu, startNginx, waitForViewer } from "./harness.mjs";
import { checkLevelOrder, checkNeededBytes, checkSingleRanges, fetchArchiveJson, neededTotals, viewerState,
         watchArchiveRequests } from "./viewer_checks.mjs";

const nebu = requiredEnv("NEBU_BINARY", "the nebu tool");
const samples = requiredEnv("NEBU_SAMPLES", "the samples folder");

let folder;
let server;
let browser;

before(async () => {
  folder = await makeTempFolder("nebu-browser-web-");
  const archive = path.join(folder, "lms.nebu");
  runNebu(nebu, ["build", path.join(samples, "table_scene_lms400.pcd"), "-o", archive]);
  runNebu(nebu, ["web", archive, "-o", path.join(folder, "site")]);
  server = await startNginx(path.join(folder, "site"), folder);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close().catch(() => {});
  await server?.stop();
  removeFolder(folder);
});

test("the viewer loads the sample from nebu web's files through nginx", { timeout: 90000 }, async (t) => {
  const archive = await fetchArchiveJson(server.url);
  const page = await browser.newPage({ viewport: { width: 960, height: 600 } });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const watch = await watchArchiveRequests(page, server.url, archive);

  await page.goto(server.url);
  await waitForViewer(page, "(v) => v.done === true", 60000, "the end of the load");
  const state = await viewerState(page);
  const shot = await canvasShot(page);
  await watch.settled();

  assert.deepEqual(errors, [], "the page threw no errors");
  assert.equal(state.error, null);
  assert.ok(typeof state.firstPictureMs === "number" && state.firstPictureMs > 0,
            `firstPictureMs ${state.firstPictureMs} is a time since navigation start`);
  assert.equal(state.levelsDone, archive.levels.length);
  assert.equal(state.pointsShown, archive.pointCount);
  assert.equal(state.bytesFetched, neededTotals(watch.needed).bytes);
  checkSingleRanges(watch.requests);
  checkLevelOrder(watch.requests, watch.needed);
  checkNeededBytes(watch.requests, watch.needed);

  const background = commonColour(shot);
  const pixels = differingPixels(shot, background.rgb);
  t.diagnostic(`first picture at ${state.firstPictureMs.toFixed(0)} ms, done at ${state.doneMs.toFixed(0)} ms; ` +
               `${watch.requests.length} range requests; ${pixels} pixels drawn`);
  assert.ok(pixels >= 1000, `the picture shows the cloud (${pixels} pixels off the background ${background.rgb})`);
  await page.close();
});

// The viewer page: reads archive.json, then level 0 of every block, then,
// whenever the view settles, the levels each block needs for it under a point
// budget (archive_session.js), and draws the points as they arrive. When
// the server turns out to hold another archive than the one
// archive.json described (its files have other ETags), the page says so and
// starts again from archive.json with nothing of the first kept.
// window.nebuViewer tells what it has done, for people and tests.
import { Box3, Color, Frustum, Matrix4, PerspectiveCamera, Scene, Sphere, WebGLRenderer } from "three";
import { boxFramesPoints, checkArchive, POINT_BYTES } from "./archive_runs.js";
import { ArchiveSession } from "./archive_session.js";
import { FileTags } from "./file_tags.js";
import { GpuFence } from "./gpu_fence.js";
import { Picture } from "./picture.js";
import { ArchiveChanged, fetchRange } from "./range_fetch.js";
import { RangeFetcher } from "./range_fetcher.js";
import { boxOf, makePointMaterial, makeRun, uploadRecords } from "./point_cloud.js";
import { ViewCompletion } from "./view_completion.js";

const DEFAULT_BUDGET = 5000000;
// Ranges fetched at once.
const PARALLEL_RANGES = 4;
// The points per pixel of a block's projected box that suffice (unless the
// address asks for another density): a box's rectangle on the screen is
// larger than the surface its points cover.
const DEFAULT_DENSITY = 3;
// The view counts as settled when the camera has not moved for this long.
const SETTLE_MS = 150;
// Ranges from this size on are fetched by the worker; smaller ones (the first
// levels) on the page's thread, which has them sooner than a worker starting.
const WORKER_BYTES = 1 << 20;
const BACKGROUND = 0x14171c;
// Fresh starts after the archive changed on the server, before giving up.
const MOST_RESTARTS = 3;

const viewer = {
  firstPictureMs: null,  // the first picture with points is on the screen
  levelCount: 0,
  levelsDone: 0,         // levels whose chosen runs are all in
  pointCount: 0,
  pointsShown: 0,        // points in the last picture drawn
  bytesFetched: 0,
  budget: DEFAULT_BUDGET,    // or the address's
  density: DEFAULT_DENSITY,  // or the address's
  streamStartMs: null,   // the first level asked for
  uploadedMs: null,      // every chosen run is in and on the GPU
  doneMs: null,          // ... and drawn
  done: false,
  restarts: 0,           // fresh starts because the archive changed on the server
  error: null,
  // The view's loading: the finest level each block wants and holds (-1:
  // none), the points on the GPU, the requests under way, the fetches aborted
  // because a newer view did not need them and the runs dropped on arrival
  // for that reason; when the latest view was planned, its runs were on the
  // GPU, and drawn.
  wantedLevels: [],
  shownLevels: [],
  gpuPoints: 0,
  requestsInFlight: 0,
  fetchesCancelled: 0,
  runsDropped: 0,
  viewChanges: 0,
  viewPlannedMs: null,
  viewFetchedMs: null,   // ... its last fetch ended
  viewUploadedMs: null,
  viewDoneMs: null,
  viewBytes: 0,          // bytes the latest view asked for when planned
  plannedView: null,     // its camera: { viewProjection (16 numbers, column by column), position }
  // The ranges requested since markRequests(): { file, start, end, runs:
  // [[block, level]] }.
  get requestsSinceMark() {
    return loading.session?.requests.slice(loading.mark) ?? [];
  },
  markRequests: () => markRequests(),
  // Points whose records the page keeps for picking: those on the GPU.
  get pickablePoints() {
    return picture.pickablePoints;
  },
  // Puts the camera at `position` looking at `target` (arrays of three),
  // with `up` (one of the axes) if given, and plans for that view at once.
  setCamera: (place) => setCamera(place),
};
window.nebuViewer = viewer;

// three.js draws with WebGL 2; without it the page says so and stops.
function makeRenderer() {
  try {
    return new WebGLRenderer({ antialias: false });
  } catch (error) {
    viewer.error = "WebGL 2, which the viewer draws with, is not available here (" + error.message + ")";
    document.getElementById("status").textContent = "Cannot show the archive: " + viewer.error;
    throw error;
  }
}

const view = document.getElementById("view");
const statusLine = document.getElementById("status");
const renderer = makeRenderer();
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setClearColor(new Color(BACKGROUND));
view.appendChild(renderer.domElement);
const gl = renderer.getContext();
const scene = new Scene();
const camera = new PerspectiveCamera(50, 1, 0.01, 1000);
const fetcher = new RangeFetcher();

// What the loading has handed over and the frames have done with it.
const stream = {
  material: null,
  uploadedPoints: 0,  // points on the GPU
  receiving: true,    // runs are still to come
  expectedBytes: 0,   // the most the plan can still fetch, all told
};
// The archive being loaded, and the view it was last planned for.
const loading = {
  session: null,      // an ArchiveSession
  started: false,     // level 0 is in: views are planned from now on
  planned: false,     // for the view as it stands
  settleTimer: null,
  mark: 0,            // requests made before markRequests()
};
const drawing = {
  needed: true,
  asked: false,       // by the camera or the keys: drawn without waiting
  fence: null,        // the picture being drawn
  points: 0,          // ... and its points
  lastCostMs: 0,      // how long the GPU took for the last picture
  lastEndMs: 0,
  lastPoints: 0,
};
function redraw() {
  drawing.needed = true;
  drawing.asked = true;
}
const picture = new Picture({ renderer, camera, scene, background: BACKGROUND, defaultBudget: DEFAULT_BUDGET,
                              defaultDensity: DEFAULT_DENSITY, redraw });
viewer.budget = picture.budget;
viewer.density = picture.density;
viewer.picture = picture.state;
// For tests and people: the point at a CSS pixel of the canvas, and where
// a point (as the input had it) is on the canvas.
viewer.pickAt = (x, y) => picture.pickAtPixel(x, y);
viewer.screenOf = (position) => picture.screenOf(position);
picture.controls.addEventListener("change", () => {
  redraw();
  viewChanged();
});
window.addEventListener("resize", () => viewChanged());

function resize() {
  const width = view.clientWidth;
  const height = view.clientHeight;
  renderer.setSize(width, height);
  camera.aspect = width / Math.max(height, 1);
  camera.updateProjectionMatrix();
  picture.resize(width, height);
  drawing.needed = true;
}
window.addEventListener("resize", resize);
resize();

// Where the camera looks: on the points of the first level, the dense part
// of them (a site of many scans has far-off outliers), or where the address
// puts it; nothing is drawn before. `box` frames when no point arrived.
const framing = { aimed: false, measured: new Box3() };

function measure(buffer, offset, points) {
  picture.sampleFirstLevel(buffer, offset, points);
}

function aimAt(box) {
  picture.aim(box);
  framing.aimed = true;
  drawing.needed = true;
}

// The GPU side of the runs (see gpu_runs.js): a buffer of stored records,
// drawn as one object within its blocks' boxes. Each buffer keeps a copy of
// its records for picking, which goes when the buffer does, so the page holds
// no more of them than the GPU does.
function makeRunDevice(boxes) {
  return {
    upload: (bytes) => ({ buffer: uploadRecords(gl, bytes), object: null, records: ownRecords(bytes), picked: null }),
    copy: (from, offset, size) => {
      const buffer = gl.createBuffer();
      gl.bindBuffer(gl.COPY_READ_BUFFER, from.buffer);
      gl.bindBuffer(gl.COPY_WRITE_BUFFER, buffer);
      gl.bufferData(gl.COPY_WRITE_BUFFER, size, gl.STATIC_DRAW);
      gl.copyBufferSubData(gl.COPY_READ_BUFFER, gl.COPY_WRITE_BUFFER, offset, 0, size);
      gl.bindBuffer(gl.COPY_READ_BUFFER, null);
      gl.bindBuffer(gl.COPY_WRITE_BUFFER, null);
      return { buffer, object: null, records: from.records.slice(offset / 4, (offset + size) / 4), picked: null };
    },
    show: (handle, points, runs) => {
      const box = new Box3();
      for (const run of runs) box.union(boxes[run.block]);
      handle.object = makeRun(gl, handle.buffer, points, box, stream.material, () => picture.scaleOf(runs));
      handle.picked = picture.keepForPicking(handle.records, points, runs);
      scene.add(handle.object);
    },
    hide: (handle) => {
      scene.remove(handle.object);
      handle.object.geometry.dispose();
      picture.forgetForPicking(handle.picked);
    },
    free: (handle) => {
      gl.deleteBuffer(handle.buffer);
      handle.records = null;
    },
  };
}

// `bytes`' records as floats of their own: a view when they are the whole
// fetched piece, else a copy, so that no larger piece stays held for them.
function ownRecords(bytes) {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return new Float32Array(bytes.buffer);
  return new Float32Array(bytes.slice().buffer);
}

// The points each block shows (its levels 0 to the finest the GPU holds),
// for the adaptive point sizes, told when they change.
function tellShownLevels(session, shown) {
  for (const [block, level] of shown.entries()) {
    if (viewer.shownLevels[block] === level) continue;
    let points = 0;
    for (let below = 0; below <= level; ++below) points += session.blocks[block].levels[below];
    picture.blockShows(block, points);
  }
}

// Each frame: what has arrived goes to the GPU; once the view's runs are all
// up, a fence tells when the GPU has them.
function uploadArrived() {
  const session = loading.session;
  if (session === null) return;
  const changed = session.uploadArrived();
  if (changed) drawing.needed = true;
  stream.uploadedPoints = session.gpu.points;
  stream.receiving = !session.settled;
  if (completion.uploaded(changed, stream.receiving, loading.planned)) setTimeout(watchUploads, 1);
  if (viewer.viewFetchedMs === null && !session.queue.busy) viewer.viewFetchedMs = performance.now();
  viewer.requestsInFlight = session.queue.active;
  viewer.fetchesCancelled = session.queue.cancelled;
  viewer.runsDropped = session.dropped;
  viewer.bytesFetched = session.bytesFetched;
  viewer.gpuPoints = session.gpu.points;
  const shown = session.gpu.shownLevels(session.blocks.length);
  tellShownLevels(session, shown);
  viewer.shownLevels = shown;
  viewer.levelsDone = viewer.shownLevels.reduce((most, level) => Math.max(most, level + 1), 0);
}

// The fence after the view's last upload is looked at between frames too:
// the view is on the GPU when the GPU has it, not at the next frame, which
// comes late while a heavy picture is being drawn.
function watchUploads() {
  completion.checkUploads();
  if (completion.watchingUploads) setTimeout(watchUploads, 1);
}

function makeCompletion() {
  return new ViewCompletion({
    makeFence: () => new GpuFence(gl),
    onLanded: () => {
      viewer.viewUploadedMs = performance.now();
      viewer.uploadedMs ??= viewer.viewUploadedMs;
    },
    onDone: () => {
      if (viewer.error !== null) return;
      const now = performance.now();
      viewer.done = true;
      viewer.doneMs ??= now;
      viewer.viewDoneMs = now;
    },
  });
}
let completion = makeCompletion();

// While levels stream in, a picture waits when the GPU would spend more than
// a quarter of its time drawing, or when drawing it would take more than half
// the time the rest of the load is expected to: a software renderer can take
// seconds for millions of points, and the uploads queue behind it. The first
// picture and the ones asked for by the camera or the keys do not wait.
function drawingWaits(now) {
  if (!stream.receiving || viewer.firstPictureMs === null) return false;
  const since = now - drawing.lastEndMs;
  const cost = drawing.lastCostMs * (stream.uploadedPoints / Math.max(drawing.lastPoints, 1));
  if (since < 3 * cost) return true;
  const elapsed = now - viewer.streamStartMs;
  const rate = viewer.bytesFetched / Math.max(elapsed, 1);
  const left = (stream.expectedBytes - viewer.bytesFetched) / Math.max(rate, 1e-9);
  return 2 * cost > left;
}

function frame(now) {
  if (stream.material !== null) uploadArrived();
  completion.checkUploads();
  if (drawing.fence !== null) {
    if (!drawing.fence.passed()) return;
    drawing.lastCostMs = performance.now() - drawing.fence.startedMs;
    drawing.lastEndMs = now;
    drawing.lastPoints = drawing.points;
    drawing.fence = null;
    pictureDone();
  }
  if (!framing.aimed || !drawing.needed || (drawingWaits(now) && !drawing.asked)) return;
  drawing.needed = false;
  drawing.asked = false;
  picture.render();
  completion.pictureStarted();
  drawing.points = stream.uploadedPoints;
  drawing.fence = new GpuFence(gl);
}

function pictureDone() {
  viewer.pointsShown = drawing.points;
  const now = performance.now();
  if (viewer.firstPictureMs === null && viewer.pointsShown > 0) viewer.firstPictureMs = now;
  completion.pictureFinished();
  showStatus();
}
renderer.setAnimationLoop(frame);

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(bytes < 1e7 ? 2 : 0);
}

function showStatus() {
  if (viewer.error !== null) {
    statusLine.textContent = "Cannot load the archive: " + viewer.error;
    return;
  }
  let picture = "first picture at " + Math.round(viewer.firstPictureMs) + " ms";
  if (viewer.firstPictureMs === null && !viewer.done) picture = "waiting for the first picture";
  else if (viewer.firstPictureMs === null && viewer.pointCount === 0) picture = "the archive holds no points";
  else if (viewer.firstPictureMs === null) picture = "a budget of " + viewer.budget + " points takes no block's first level";
  const restarted = viewer.restarts > 0 ? " · the archive changed on the server: loaded again from the start" : "";
  const ignored = viewer.picture.problems.map((problem) => " · setting ignored: " + problem).join("");
  statusLine.textContent = viewer.pointsShown.toLocaleString("en") + " of " + viewer.pointCount.toLocaleString("en") +
      " points shown · levels " + viewer.levelsDone + " of " + viewer.levelCount + " · " +
      megabytes(viewer.bytesFetched) + " MB fetched · on the GPU " + viewer.gpuPoints.toLocaleString("en") +
      " points (" + megabytes(viewer.gpuPoints * POINT_BYTES) + " MB) · " + viewer.requestsInFlight +
      " requests in flight · " + picture + restarted + ignored;
}

// Blocks in view first, then the nearer and larger: a block's radius over
// its distance from the camera, as the camera stands now.
function priorities(spheres) {
  const frustum = new Frustum().setFromProjectionMatrix(
    new Matrix4().multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse));
  return (block) => {
    const sphere = spheres[block];
    if (sphere.isEmpty()) return 0;
    const distance = Math.max(sphere.center.distanceTo(camera.position) - sphere.radius, sphere.radius / 100, 1e-12);
    return (frustum.intersectsSphere(sphere) ? 1000 : 0) + sphere.radius / distance;
  };
}

// Fetches one range of the archive, of the file's version in `tags`.
// A range for the worker is handed to it only after the page's thread has
// had a turn: the requests started on it just before (coarser levels, in the
// order planned) go out first, however long a picture holds the thread.
function fetchBytes(tags) {
  return async (range, signal, onPiece) => {
    const cuts = range.runs.map((run) => run.end - range.start);
    const byWorker = range.end - range.start >= WORKER_BYTES;
    if (byWorker) await new Promise((resolve) => setTimeout(resolve, 0));
    signal.throwIfAborted();
    const fetch = byWorker ? fetcher.fetch.bind(fetcher) : fetchRange;
    const answered = await tags.fetch(range.file, (tag) => fetch(encodeURIComponent(range.file), range.start, range.end,
                                                                 cuts, onPiece, tag, signal));
    setTimeout(uploadOnceFetched, 0);
    return answered;
  };
}

// Once the view's last fetch has ended, its runs go to the GPU at once, not
// at the next frame.
function uploadOnceFetched() {
  if (loading.session !== null && !loading.session.queue.busy && stream.material !== null) uploadArrived();
}

// Everything the last start loaded, gone from the page and the GPU.
function forgetPoints() {
  loading.session?.stop();
  loading.session = null;
  loading.planned = false;
  stream.material?.dispose();
  picture.forgetRuns();
  stream.material = null;
  stream.uploadedPoints = 0;
  completion = makeCompletion();
  framing.aimed = false;
  framing.measured = new Box3();
  Object.assign(viewer, { firstPictureMs: null, levelsDone: 0, pointsShown: 0, bytesFetched: 0, uploadedMs: null,
                          gpuPoints: 0, wantedLevels: [], shownLevels: [], done: false });
  drawing.needed = true;
}

function listenToKeys() {
  window.addEventListener("keydown", (event) => {
    if (picture.key(event)) event.preventDefault();
  });
}

// What the page asks of the archive for the view as it stands now.
function planView() {
  const session = loading.session;
  clearTimeout(loading.settleTimer);
  if (session === null || !framing.aimed || !loading.started) return;
  camera.updateMatrixWorld();
  const viewProjection = new Matrix4().multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
  const bytes = session.plan({
    viewProjection: viewProjection.elements,
    cameraPosition: camera.position.toArray(),
    viewport: { width: Math.max(view.clientWidth, 1), height: Math.max(view.clientHeight, 1) },
  });
  loading.planned = true;
  viewer.wantedLevels = session.wanted;
  viewer.viewChanges += 1;
  viewer.viewPlannedMs = performance.now();
  viewer.viewFetchedMs = null;
  viewer.viewBytes = bytes;
  viewer.plannedView = { viewProjection: [...viewProjection.elements], position: camera.position.toArray() };
  stream.expectedBytes = session.bytesFetched + bytes;
  if (!session.settled || bytes > 0) {
    stream.receiving = true;
    completion.reopen();
    viewer.done = false;
  }
  drawing.needed = true;
}

function viewChanged() {
  clearTimeout(loading.settleTimer);
  loading.settleTimer = setTimeout(planView, SETTLE_MS);
}

function markRequests() {
  loading.mark = loading.session?.requests.length ?? 0;
}

function setCamera(place) {
  picture.placeCamera(place);
  redraw();
  planView();
}

async function loadArchive() {
  // Asked again each time: a site written anew over an old one must not be
  // read with the old one's layout.
  const response = await fetch("archive.json", { cache: "no-cache" });
  if (!response.ok) throw new Error("archive.json: HTTP " + response.status);
  const archive = await response.json();
  checkArchive(archive);
  viewer.levelCount = archive.levels.length;
  viewer.pointCount = archive.pointCount;
  stream.material = makePointMaterial(archive.box, renderer.getPixelRatio());
  picture.useArchive(archive, stream.material);
  const fallbackBox = boxFramesPoints(archive.box) ? boxOf(archive.box) : null;
  // Until level 0 frames the points, the archive's box orders its blocks.
  if (fallbackBox !== null) picture.controls.frame(fallbackBox);
  const boxes = archive.blocks.map((block) => boxOf(block.box));
  const spheres = boxes.map((box) => box.getBoundingSphere(new Sphere()));
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  const session = new ArchiveSession(archive, {
    budget: viewer.budget, density: viewer.density, parallel: PARALLEL_RANGES, device: makeRunDevice(boxes),
    fetchBytes: fetchBytes(new FileTags(archive.levels)),
    onRun: (buffer, offset, run) => { if (!framing.aimed) measure(buffer, offset, run.points); },
    onFailure: (error) => fail(error),
  });
  loading.session = session;
  loading.started = false;
  stream.expectedBytes = Math.min(session.levels[0]?.end - session.levels[0]?.start || 0, viewer.budget * POINT_BYTES);
  viewer.streamStartMs = performance.now();
  // The first picture: level 0 of every block, alone, as one range where
  // the blocks follow one another.
  await Promise.race([session.loadFirstLevel(priorities(spheres)), failed]);
  if (!framing.aimed) aimAt(fallbackBox ?? framing.measured);
  loading.started = true;
  planView();
  showStatus();
  await failed;
}

// Loads the archive, and again from archive.json whenever the server turns
// out to hold another one.
async function load() {
  for (;;) {
    try {
      return await loadArchive();
    } catch (error) {
      if (!(error instanceof ArchiveChanged) || viewer.restarts >= MOST_RESTARTS) throw error;
      viewer.restarts += 1;
      forgetPoints();
      showStatus();
    }
  }
}

listenToKeys();
showStatus();
load()
  .catch((error) => {
    viewer.error = error.message;
    showStatus();
  })
  .finally(() => {
    if (!framing.aimed) aimAt(framing.measured);
    stream.receiving = false;
    drawing.needed = true;
  });

// The viewer page: reads archive.json, then streams the archive's levels in
// order, coarse to fine, under a point budget, and draws the points as they
// arrive. window.nebuViewer tells what it has done, for people and tests.
import { Color, Frustum, Matrix4, PerspectiveCamera, Scene, Sphere, Vector3, WebGLRenderer } from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { checkArchive, joinRuns, levelRuns } from "./archive_runs.js";
import { chooseRuns, orderRanges } from "./load_plan.js";
import { fetchRange } from "./range_fetch.js";
import { boxOf, makePointMaterial, makeRun } from "./point_cloud.js";

const DEFAULT_BUDGET = 5000000;
// Ranges of one level fetched at once when the budget splits a level.
const PARALLEL_RANGES = 4;
const BACKGROUND = 0x14171c;

const settings = new URLSearchParams(location.search);
const viewer = {
  firstPictureMs: null,
  levelCount: 0,
  levelsDone: 0,
  pointCount: 0,
  pointsShown: 0,
  bytesFetched: 0,
  budget: pointBudget(),
  streamStartMs: null,
  doneMs: null,
  done: false,
  error: null,
};
window.nebuViewer = viewer;

function pointBudget() {
  const asked = Number(settings.get("budget"));
  return Number.isSafeInteger(asked) && asked > 0 ? asked : DEFAULT_BUDGET;
}

const view = document.getElementById("view");
const statusLine = document.getElementById("status");
const renderer = new WebGLRenderer({ antialias: false });
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setClearColor(new Color(BACKGROUND));
view.appendChild(renderer.domElement);
const scene = new Scene();
const camera = new PerspectiveCamera(50, 1, 0.01, 1000);
camera.up.set(0, 0, 1);
const controls = new OrbitControls(camera, renderer.domElement);

// Drawing happens on demand: after the camera moved, or when new points came
// in; while levels stream in, a draw waits for twice the time the last one
// took, so that drawing never takes most of the time.
let needsDrawing = true;
let loading = true;
let lastDrawMs = 0;
let drawCost = 0;
let pointsWaiting = 0;
controls.addEventListener("change", () => {
  needsDrawing = true;
  lastDrawMs = 0;
});

function resize() {
  const width = view.clientWidth;
  const height = view.clientHeight;
  renderer.setSize(width, height);
  camera.aspect = width / Math.max(height, 1);
  camera.updateProjectionMatrix();
  needsDrawing = true;
}
window.addEventListener("resize", resize);
resize();

function draw(now) {
  if (!needsDrawing || (loading && now - lastDrawMs < 2 * drawCost)) return;
  needsDrawing = false;
  const started = performance.now();
  const drawnPoints = pointsWaiting;
  pointsWaiting = 0;
  renderer.render(scene, camera);
  viewer.pointsShown += drawnPoints;
  if (viewer.firstPictureMs === null && viewer.pointsShown > 0) {
    renderer.getContext().finish();
    viewer.firstPictureMs = performance.now();
  }
  drawCost = performance.now() - started;
  lastDrawMs = now;
  if (!loading && !viewer.done && viewer.error === null) {
    viewer.done = true;
    viewer.doneMs = performance.now();
  }
  showStatus();
}
renderer.setAnimationLoop(draw);

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(bytes < 1e7 ? 2 : 0);
}

function showStatus() {
  if (viewer.error !== null) {
    statusLine.textContent = "Cannot load the archive: " + viewer.error;
    return;
  }
  const picture = viewer.firstPictureMs === null ? "waiting for the first picture"
                                                 : "first picture at " + Math.round(viewer.firstPictureMs) + " ms";
  statusLine.textContent = viewer.pointsShown.toLocaleString("en") + " of " + viewer.pointCount.toLocaleString("en") +
      " points shown · levels " + viewer.levelsDone + " of " + viewer.levelCount + " · " +
      megabytes(viewer.bytesFetched) + " MB fetched · " + picture;
}

function aimAt(archive) {
  const box = boxOf(archive.box);
  const center = box.isEmpty() ? new Vector3() : box.getCenter(new Vector3());
  const radius = box.isEmpty() ? 1 : Math.max(box.getSize(new Vector3()).length() / 2, 1e-6);
  camera.near = radius / 1000;
  camera.far = radius * 100;
  camera.updateProjectionMatrix();
  camera.position.copy(center).add(new Vector3(0.9, -1.6, 0.9).normalize().multiplyScalar(radius * 1.9));
  controls.target.copy(center);
  controls.update();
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

async function eachAtMost(items, limit, work) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) await work(items[next++]);
  });
  await Promise.all(lanes);
}

// Fetches one range of a level and hands each run to the GPU as soon as its
// records are all in.
async function loadRange(file, range, boxes, material) {
  let handed = 0;
  let received = 0;
  await fetchRange(encodeURIComponent(file), range.start, range.end, (buffer, filled) => {
    viewer.bytesFetched += filled - received;
    received = filled;
    while (handed < range.runs.length && range.runs[handed].end - range.start <= filled) {
      const run = range.runs[handed++];
      scene.add(makeRun(buffer, run.start - range.start, run.points, boxes[run.block], material));
      pointsWaiting += run.points;
      needsDrawing = true;
    }
    showStatus();
  });
}

async function load() {
  const response = await fetch("archive.json");
  if (!response.ok) throw new Error("archive.json: HTTP " + response.status);
  const archive = await response.json();
  checkArchive(archive);
  viewer.levelCount = archive.levels.length;
  viewer.pointCount = archive.pointCount;
  aimAt(archive);
  const material = makePointMaterial(archive.box);
  material.uniforms.byHeight.value = settings.get("colour") === "height";
  const boxes = archive.blocks.map((block) => boxOf(block.box));
  const spheres = boxes.map((box) => box.getBoundingSphere(new Sphere()));
  const levelsShown = archive.blocks.map(() => 0);
  let planned = 0;
  window.addEventListener("keydown", (event) => {
    if (event.key === "c") material.uniforms.byHeight.value = !material.uniforms.byHeight.value;
    else if (event.key === "+" || event.key === "=") material.uniforms.pointSize.value += 1;
    else if (event.key === "-") material.uniforms.pointSize.value = Math.max(1, material.uniforms.pointSize.value - 1);
    else return;
    needsDrawing = true;
  });
  viewer.streamStartMs = performance.now();
  for (const [index, level] of levelRuns(archive).entries()) {
    const priority = priorities(spheres);
    const { runs, points } = chooseRuns(level.runs, (block) => levelsShown[block] === index, planned,
                                        viewer.budget, priority);
    if (runs.length === 0) break;
    planned += points;
    await eachAtMost(orderRanges(joinRuns(runs), priority), PARALLEL_RANGES,
                     (range) => loadRange(level.file, range, boxes, material));
    for (const run of runs) levelsShown[run.block] = index + 1;
    viewer.levelsDone = index + 1;
    showStatus();
  }
}

showStatus();
load()
  .catch((error) => {
    viewer.error = error.message;
    showStatus();
  })
  .finally(() => {
    loading = false;
    needsDrawing = true;
  });

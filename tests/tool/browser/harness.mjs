// Shared pieces of the viewer's browser tests and benchmark: playwright-core
// and pngjs from the build folder's packages, Debian's chromium, `nebu serve`
// and nginx as child processes, the byte ranges an archive's levels need, and
// pixel counts of screenshots.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// Packages installed into the build folder (NEBU_NODE_MODULES names their
// node_modules folder).
export function requirePackage(name) {
  const folder = process.env.NEBU_NODE_MODULES;
  if (!folder) throw new Error("NEBU_NODE_MODULES is not set: it names the node_modules folder of the browser tests' packages");
  return createRequire(path.join(path.resolve(folder), "resolve-from-here.js"))(name);
}

export function requiredEnv(name, what) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: it names ${what}`);
  return value;
}

// CHROMIUM, else `chromium` on PATH.
export function findChromium() {
  const given = process.env.CHROMIUM;
  if (given) {
    if (!fs.existsSync(given)) throw new Error(`CHROMIUM is ${given}, which does not exist`);
    return given;
  }
  for (const folder of (process.env.PATH || "").split(path.delimiter)) {
    if (!folder) continue;
    const candidate = path.join(folder, "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error("chromium was not found: set CHROMIUM to its path or put `chromium` on PATH " +
                  "(scripts/setup-machine.sh installs Debian's)");
}

export async function launchBrowser() {
  const { chromium } = requirePackage("playwright-core");
  const args = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), args, timeout: 30000 });
}

export async function makeTempFolder(prefix) {
  return fs.promises.mkdtemp(path.join(os.tmpdir(), prefix));
}

export function removeFolder(folder) {
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
}

// Runs the tool to its end; throws with its output when it fails.
export function runNebu(nebu, args) {
  const result = spawnSync(nebu, args, { encoding: "utf8", timeout: 300000 });
  if (result.status !== 0) {
    throw new Error(`nebu ${args.join(" ")} failed (${result.error ?? "status " + result.status}):\n` +
                    `${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

// Starts `nebu serve ARCHIVE --port PORT` (any free port by default) and
// resolves to the address it prints and a stop function.
export function startServe(nebu, archive, { timeoutMs = 15000, port = 0 } = {}) {
  const child = spawn(nebu, ["serve", archive, "--port", String(port), "--bind", "127.0.0.1"],
                      { stdio: ["ignore", "pipe", "pipe"] });
  const stop = () => stopChild(child, "SIGTERM");
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`nebu serve printed no address within ${timeoutMs} ms:\n${out}${err}`));
    }, timeoutMs);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /serving .* at (http:\/\/\S+\/)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], stop });
      }
    });
    child.stderr.on("data", (chunk) => { err += chunk; });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`nebu serve ended (${code ?? signal}) before serving:\n${out}${err}`));
    });
  });
}

// Signals a child and waits (a little) for it to end.
export function stopChild(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill("SIGKILL"); resolve(); }, 5000);
    child.once("exit", () => { clearTimeout(timer); resolve(); });
    child.kill(signal);
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Serves SITE with Debian's nginx, everything it writes kept in FOLDER. With
// no master process nginx runs as whoever starts it, so it reads the site as
// root and as a user alike.
export async function startNginx(site, folder, timeoutMs = 15000) {
  const nginx = process.env.NGINX || "/usr/sbin/nginx";
  if (!fs.existsSync(nginx)) throw new Error(`nginx was not found at ${nginx} (set NGINX, or run scripts/setup-machine.sh)`);
  let lastError;
  for (let attempt = 0; attempt < 3; ++attempt) {
    const port = await freePort();
    const config = path.join(folder, "nginx.conf");
    const inside = (name) => path.join(folder, name);
    fs.writeFileSync(config, `daemon off;
master_process off;
pid ${inside("nginx.pid")};
error_log ${inside("error.log")} warn;
events { worker_connections 64; }
http {
  types { text/html html; text/javascript js mjs; application/json json; }
  default_type application/octet-stream;
  access_log ${inside("access.log")};
  client_body_temp_path ${inside("client_body")};
  proxy_temp_path ${inside("proxy")};
  fastcgi_temp_path ${inside("fastcgi")};
  uwsgi_temp_path ${inside("uwsgi")};
  scgi_temp_path ${inside("scgi")};
  sendfile on;
  server {
    listen 127.0.0.1:${port};
    root ${site};
    index index.html;
  }
}
`);
    const child = spawn(nginx, ["-p", folder, "-c", config, "-e", inside("error.log")],
                        { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => { output += chunk; });
    child.stderr.on("data", (chunk) => { output += chunk; });
    const url = `http://127.0.0.1:${port}/`;
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
      try {
        const response = await fetch(url + "archive.json");
        await response.arrayBuffer();
        if (response.ok) return { url, stop: () => stopChild(child, "SIGTERM") };
      } catch {
        // not listening yet
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await stopChild(child, "SIGTERM");
    let log = "";
    try { log = fs.readFileSync(inside("error.log"), "utf8"); } catch { /* none written */ }
    lastError = new Error(`nginx did not serve ${url}:\n${output}${log}`);
  }
  throw lastError;
}

// Each block's run in each level, in file order: capacity(L) points for a
// block whose last level is beyond L, lastLevelCount in its last level,
// pointBytes a point, the runs of a level one after another from its offset.
export function blockRuns(archive) {
  const pointBytes = archive.pointBytes ?? 20;
  const runs = [];
  archive.levels.forEach((level, index) => {
    let offset = level.offset;
    archive.blocks.forEach((block, blockIndex) => {
      const points = index < block.lastLevel ? level.capacity : index === block.lastLevel ? block.lastLevelCount : 0;
      if (points === 0) return;
      runs.push({ level: index, block: blockIndex, file: level.file, start: offset, end: offset + points * pointBytes,
                  points });
      offset += points * pointBytes;
    });
  });
  return runs;
}

// Each level's needed bytes: [start, end) of levels[L].file, its runs
// together.
export function neededRanges(archive) {
  const runs = blockRuns(archive);
  return archive.levels.map((level, index) => {
    const own = runs.filter((run) => run.level === index);
    return { level: index, file: level.file, start: level.offset, end: own.length ? own[own.length - 1].end : level.offset };
  });
}

// `bytes=A-B` of a single range, as [A, B + 1); null for anything else.
export function parseSingleRange(header) {
  const match = /^bytes=(\d+)-(\d+)$/.exec(header ?? "");
  if (!match) return null;
  return { start: Number(match[1]), end: Number(match[2]) + 1 };
}

// The level whose needed range holds RANGE's first byte, or -1.
export function levelOf(needed, file, range) {
  const found = needed.find((level) => level.file === file && range.start >= level.start && range.start < level.end);
  return found ? found.level : -1;
}

export function baseName(url) {
  return decodeURIComponent(new URL(url).pathname.split("/").pop());
}

// A PNG's pixels: width, height and RGBA bytes.
export function decodePng(buffer) {
  const { PNG } = requirePackage("pngjs");
  return PNG.sync.read(buffer);
}

// The most common colour of a picture, and the share of its pixels.
export function commonColour(png) {
  const counts = new Map();
  let best = 0;
  let bestKey = 0;
  for (let i = 0; i < png.data.length; i += 4) {
    const key = (png.data[i] << 16) | (png.data[i + 1] << 8) | png.data[i + 2];
    const count = (counts.get(key) ?? 0) + 1;
    counts.set(key, count);
    if (count > best) { best = count; bestKey = key; }
  }
  return { rgb: [(bestKey >> 16) & 255, (bestKey >> 8) & 255, bestKey & 255], share: best / (png.width * png.height) };
}

// How many pixels differ from RGB by more than TOLERANCE in some channel.
export function differingPixels(png, rgb, tolerance = 4) {
  let count = 0;
  for (let i = 0; i < png.data.length; i += 4) {
    if (Math.abs(png.data[i] - rgb[0]) > tolerance || Math.abs(png.data[i + 1] - rgb[1]) > tolerance ||
        Math.abs(png.data[i + 2] - rgb[2]) > tolerance) {
      ++count;
    }
  }
  return count;
}

// The canvas's place in the page, and a PNG of it alone with the status
// line hidden, so that only the drawing counts.
export async function canvasRect(page) {
  return page.evaluate(() => {
    const rect = document.querySelector("canvas")?.getBoundingClientRect();
    return rect ? { x: rect.left, y: rect.top, width: rect.width, height: rect.height } : null;
  });
}

export async function canvasShot(page) {
  const clip = await canvasRect(page);
  if (!clip || clip.width < 1 || clip.height < 1) throw new Error(`the page has no canvas to look at (${JSON.stringify(clip)})`);
  return decodePng(await page.screenshot({ clip, style: "#status { visibility: hidden !important; }" }));
}

// Waits for the viewer's state to satisfy PREDICATE (a function source run in
// the page on window.nebuViewer); fails early on a viewer error.
export async function waitForViewer(page, predicate, timeoutMs, what) {
  try {
    await page.waitForFunction(() => typeof window.nebuViewer === "object" && window.nebuViewer !== null, null,
                               { timeout: Math.min(timeoutMs, 15000), polling: 50 });
  } catch {
    const title = await page.title().catch(() => "?");
    throw new Error(`the page (${JSON.stringify(title)}) sets no window.nebuViewer`);
  }
  try {
    await page.waitForFunction(`(() => { const v = window.nebuViewer; return !!v && (v.error != null || (${predicate})(v)); })()`,
                               null, { timeout: timeoutMs, polling: 50 });
  } catch (error) {
    const state = await page.evaluate(() => window.nebuViewer ?? null).catch(() => null);
    throw new Error(`the viewer did not reach ${what} within ${timeoutMs} ms; its state: ${JSON.stringify(state)}` +
                    ` (${error.message.split("\n")[0]})`);
  }
}

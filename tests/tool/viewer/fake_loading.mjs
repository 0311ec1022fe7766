// An archive's layout, views of it, and a fetcher and GPU device that do
// nothing until a test says so, for the viewer's loading modules.

// Blocks of unit boxes in a row along x, each with levels of 10 and 20
// points (30 points: its last level is 1).
export function archive(blocks) {
  return {
    levels: [{ file: "a.nebu", offset: 0, byteSize: blocks * 200, capacity: 10 },
             { file: "a.nebu", offset: blocks * 200, byteSize: blocks * 400, capacity: 20 }],
    blocks: Array.from({ length: blocks }, (_, block) => ({
      box: { min: [2 * block, 0, 0], max: [2 * block + 1, 1, 1] }, pointCount: 30, lastLevel: 1, lastLevelCount: 20,
    })),
  };
}

// A view from above block `block`, looking along +y at the row, wide enough
// for the nearest blocks only: a projection x view that keeps what is near x.
export function viewOf(block) {
  // Orthographic-like: clip x = (x - centre) / 2, y = z, w = 1, so blocks
  // within 2 units of the centre are in view.
  const centre = 2 * block + 0.5;
  return { viewProjection: [0.5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -centre / 2, -0.5, 0, 1],
           cameraPosition: [centre, -1, 0.5], viewport: { width: 100, height: 100 } };
}

export function fakes() {
  const fetches = [];
  const device = {
    live: new Set(),
    upload: (bytes) => { const handle = { bytes: bytes.length }; device.live.add(handle); return handle; },
    copy: (from, offset, size) => { const handle = { bytes: size }; device.live.add(handle); return handle; },
    show: () => {},
    hide: () => {},
    free: (handle) => device.live.delete(handle),
  };
  const fetchBytes = (range, signal, onPiece) => new Promise((resolve, reject) => {
    fetches.push({ range, signal, onPiece, resolve });
    signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  });
  // Answers a fetch whole, in one piece.
  const answer = (fetch) => {
    fetch.onPiece(0, new ArrayBuffer(fetch.range.end - fetch.range.start));
    fetch.resolve(null);
  };
  return { fetches, device, fetchBytes, answer };
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));

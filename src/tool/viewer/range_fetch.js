// Fetches one byte range of a file of the site with a Range request and
// hands the bytes on as they arrive, so that a large level shows while it
// streams in.

// Fetches bytes [start, end) of `url`. `onBytes(buffer, filled)` is called
// each time more have arrived: the first `filled` bytes of `buffer` (an
// ArrayBuffer of end - start bytes) are in. Resolves when all are in; rejects
// when the server answers anything but exactly that range.
export async function fetchRange(url, start, end, onBytes) {
  const last = end - 1;
  const response = await fetch(url, { headers: { Range: "bytes=" + start + "-" + last } });
  const what = url + " bytes " + start + "-" + last;
  if (response.status !== 206) throw new Error(what + ": HTTP " + response.status + " (the server must honour ranges)");
  const contentRange = response.headers.get("Content-Range") || "";
  if (!contentRange.startsWith("bytes " + start + "-" + last + "/"))
    throw new Error(what + ": answered with " + (contentRange || "no Content-Range"));
  const buffer = new ArrayBuffer(end - start);
  const bytes = new Uint8Array(buffer);
  let filled = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (filled + value.length > bytes.length) {
      reader.cancel();
      throw new Error(what + ": more bytes than asked for");
    }
    bytes.set(value, filled);
    filled += value.length;
    onBytes(buffer, filled);
  }
  if (filled !== bytes.length) throw new Error(what + ": cut short after " + filled + " bytes");
}

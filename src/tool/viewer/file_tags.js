// The version (ETag) each of the archive's files must have for the layout
// the viewer plans with: archive.json's, when it gives one (`nebu serve`
// does), else the one the first fetch of the file is answered with. While a
// file's version is not known, its first fetch goes alone, so that no bytes
// of two versions are ever taken together. Free of the page and of three.js.
export class FileTags {
  constructor(levels) {
    this.known = new Map();     // file -> ETag, or null when its server gives none
    this.learning = new Map();  // file -> the first fetch of it, under way
    for (const level of levels) {
      if (typeof level.etag === "string" && level.etag !== "") this.known.set(level.file, level.etag);
    }
  }

  // Runs `fetch(tag)`, a fetch of `file` that must be answered with version
  // `tag` (null: any) and resolves to the version it was answered with.
  async fetch(file, fetch) {
    while (!this.known.has(file) && this.learning.has(file)) {
      await this.learning.get(file).catch(() => {});
    }
    if (this.known.has(file)) return fetch(this.known.get(file));
    const first = fetch(null);
    this.learning.set(file, first);
    try {
      const answered = await first;
      if (!this.known.has(file)) this.known.set(file, answered ?? null);
      return answered;
    } finally {
      this.learning.delete(file);
    }
  }
}

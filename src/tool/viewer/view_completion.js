// When the view's load is done: every run it needs is received, on the GPU
// (a fence after the last upload has passed) and in a finished picture drawn
// after the last change to the runs on the GPU. Free of the page and of
// WebGL: the page hands in
//   makeFence() -> { passed() }   a fence after the GPU work asked for so far
//   onLanded()                    the view's uploads are on the GPU
//   onDone()                      ... and drawn
// and tells it of each upload pass and picture.
export class ViewCompletion {
  constructor({ makeFence, onLanded = () => {}, onDone = () => {} }) {
    this.makeFence = makeFence;
    this.onLanded = onLanded;
    this.onDone = onDone;
    this.uploadFence = null; // after the last upload of the view's runs
    this.landed = false;     // ... which the GPU has done
    this.changes = 0;        // changes to the runs on the GPU so far
    this.drawing = null;     // the changes the picture being drawn shows
    this.shown = -1;         // the changes the last finished picture showed
    this.done = false;
  }

  // A view needing more than the GPU holds: done again once that is drawn.
  reopen() {
    this.landed = false;
    this.uploadFence = null;
    this.done = false;
  }

  // After a pass moving arrived runs to the GPU: `changed`, whether it
  // changed the runs there; `receiving`, whether runs are still to come;
  // `planned`, whether the view as it stands has been planned. Once nothing
  // is to come, a fence tells when the GPU has the uploads: true when that
  // fence is made now.
  uploaded(changed, receiving, planned) {
    if (changed) ++this.changes;
    if (receiving || this.landed || this.uploadFence !== null || !planned) return false;
    this.uploadFence = this.makeFence();
    return true;
  }

  // Looks at the fence after the last upload (between frames too: the view
  // is on the GPU when the GPU has it, not at the next frame). The last
  // picture may have finished before that fence was made (the last run in
  // before its fetch ended): when it shows the runs as they are, nothing
  // else would ask for a picture, and the load is done now.
  checkUploads() {
    if (this.uploadFence === null || !this.uploadFence.passed()) return;
    this.uploadFence = null;
    this.landed = true;
    this.onLanded();
    this.finishIfDrawn();
  }

  get watchingUploads() {
    return this.uploadFence !== null;
  }

  // A picture of the runs on the GPU as they are now has been asked of it.
  pictureStarted() {
    this.drawing = this.changes;
  }

  // ... and the GPU has drawn it.
  pictureFinished() {
    this.shown = this.drawing;
    this.drawing = null;
    this.finishIfDrawn();
  }

  finishIfDrawn() {
    if (this.done || !this.landed || this.shown !== this.changes) return;
    this.done = true;
    this.onDone();
  }
}

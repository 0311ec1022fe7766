// Tells when the GPU has done everything asked of it so far, without waiting
// for it: a WebGL sync object polled once a frame.
export class GpuFence {
  constructor(gl) {
    this.gl = gl;
    this.sync = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    this.startedMs = performance.now();
    gl.flush();
  }

  // True once the commands before the fence are done; frees the sync then.
  passed() {
    if (this.sync === null) return true;
    const gl = this.gl;
    if (gl.getSyncParameter(this.sync, gl.SYNC_STATUS) !== gl.SIGNALED) return false;
    gl.deleteSync(this.sync);
    this.sync = null;
    return true;
  }
}

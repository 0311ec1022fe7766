// The points on the GPU. A run of records goes up once, as it is stored, and
// the shader reads it in place: the position as three floats at byte 0 and
// the colour as three normalised bytes at byte 12, 20 bytes a point, so no
// script touches a point. The buffer is ours (uploaded when the records
// arrive, whether or not a picture is being drawn); three.js reads it
// through two views of different element types.
import {
  Box3, BufferGeometry, GLBufferAttribute, GLSL3, InterleavedBufferAttribute, Points, RawShaderMaterial, Sphere, Vector3,
} from "three";
import { POINT_BYTES } from "./archive_runs.js";

const COLOUR_OFFSET = 12;

const vertexShader = `
precision highp float;
uniform mat4 modelViewMatrix;
uniform mat4 projectionMatrix;
uniform float pointSize;
uniform float pixelRatio;
uniform vec2 heightRange;
uniform bool byHeight;
in vec3 position;
in vec3 colour;
out vec3 pointColour;

// Blue to green to yellow to red from the bottom of the box to its top.
vec3 heightColour(float t) {
  return clamp(vec3(1.5 * t - 0.25, 1.0 - abs(2.0 * t - 1.0) * 0.8, 1.0 - 1.5 * t), 0.0, 1.0);
}

void main() {
  if (byHeight || colour == vec3(0.0)) {
    float span = max(heightRange.y - heightRange.x, 1e-30);
    pointColour = heightColour(clamp((position.z - heightRange.x) / span, 0.0, 1.0));
  } else {
    pointColour = colour;
  }
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = pointSize * pixelRatio;
}`;

const fragmentShader = `
precision mediump float;
in vec3 pointColour;
out vec4 pixel;
void main() {
  pixel = vec4(pointColour, 1.0);
}`;

// One material for every run: the colour rule and the point size (in CSS
// pixels, so that points keep their size on dense screens) are shared.
export function makePointMaterial(box, pixelRatio) {
  return new RawShaderMaterial({
    glslVersion: GLSL3,
    vertexShader,
    fragmentShader,
    uniforms: {
      pointSize: { value: 2.0 },
      pixelRatio: { value: pixelRatio },
      heightRange: { value: [box.min[2], box.max[2]] },
      byHeight: { value: false },
    },
  });
}

export function boxOf(box) {
  return new Box3(new Vector3().fromArray(box.min), new Vector3().fromArray(box.max));
}

// Copies `records` (whole 20-byte records) into a new GPU buffer.
export function uploadRecords(gl, records) {
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, records, gl.STATIC_DRAW);
  gl.bindBuffer(gl.ARRAY_BUFFER, null);
  return buffer;
}

// `itemSize` elements at element `offset` of every record of `records`. The
// view is made without a buffer and given it after: three.js looks at a
// script-side array when given one, and these records have none.
function recordView(records, itemSize, offset, normalized) {
  const view = new InterleavedBufferAttribute(undefined, itemSize, offset, normalized);
  view.data = records;
  return view;
}

// A drawable run of `points` records in `buffer`, within `box` (the blocks',
// so culling needs no pass over the points).
export function makeRun(gl, buffer, points, box, material) {
  const floats = new GLBufferAttribute(buffer, gl.FLOAT, POINT_BYTES / 4, 4, points);
  const bytes = new GLBufferAttribute(buffer, gl.UNSIGNED_BYTE, POINT_BYTES, 1, points);
  const geometry = new BufferGeometry();
  geometry.setAttribute("position", recordView(floats, 3, 0, false));
  geometry.setAttribute("colour", recordView(bytes, 3, COLOUR_OFFSET, true));
  geometry.boundingBox = box.clone();
  geometry.boundingSphere = box.getBoundingSphere(new Sphere());
  return new Points(geometry, material);
}

// The points on the GPU. Each run of records goes up as it is stored: one
// buffer of 20-byte records read by the vertex shader, the position as the
// bits of three floats at byte 0 and the colour as the bytes at 12 (red,
// green, blue), so no script touches a point.
import {
  Box3, BufferGeometry, GLSL3, InterleavedBuffer, InterleavedBufferAttribute, Points, RawShaderMaterial, Sphere, Vector3,
} from "three";

const RECORD_WORDS = 5;

const vertexShader = `
precision highp float;
precision highp int;
uniform mat4 modelViewMatrix;
uniform mat4 projectionMatrix;
uniform float pointSize;
uniform vec2 heightRange;
uniform bool byHeight;
in ivec3 position;
in int normalColour;
out vec3 colour;

// Blue to green to yellow to red from the bottom of the box to its top.
vec3 heightColour(float t) {
  return clamp(vec3(1.5 * t - 0.25, 1.0 - abs(2.0 * t - 1.0) * 0.8, 1.0 - 1.5 * t), 0.0, 1.0);
}

void main() {
  vec3 point = intBitsToFloat(position);
  uint rgb = uint(normalColour) & 0xffffffu;
  if (byHeight || rgb == 0u) {
    float span = max(heightRange.y - heightRange.x, 1e-30);
    colour = heightColour(clamp((point.z - heightRange.x) / span, 0.0, 1.0));
  } else {
    colour = vec3(uvec3(rgb, rgb >> 8u, rgb >> 16u) & 0xffu) / 255.0;
  }
  gl_Position = projectionMatrix * modelViewMatrix * vec4(point, 1.0);
  gl_PointSize = pointSize;
}`;

const fragmentShader = `
precision mediump float;
in vec3 colour;
out vec4 pixel;
void main() {
  pixel = vec4(colour, 1.0);
}`;

// One material for every run: the colour rule and the point size are shared.
export function makePointMaterial(box) {
  return new RawShaderMaterial({
    glslVersion: GLSL3,
    vertexShader,
    fragmentShader,
    uniforms: {
      pointSize: { value: 2.0 },
      heightRange: { value: [box.min[2], box.max[2]] },
      byHeight: { value: false },
    },
  });
}

export function boxOf(box) {
  return new Box3(new Vector3(...box.min), new Vector3(...box.max));
}

// A drawable run: `points` records at byte `offset` of `buffer`, within
// `box` (the block's, so culling needs no pass over the points). The
// records are dropped from script memory once the GPU has them.
export function makeRun(buffer, offset, points, box, material) {
  const records = new InterleavedBuffer(new Int32Array(buffer, offset, points * RECORD_WORDS), RECORD_WORDS);
  records.onUpload(function dropRecords() {
    this.array = null;
  });
  const geometry = new BufferGeometry();
  geometry.setAttribute("position", new InterleavedBufferAttribute(records, 3, 0));
  geometry.setAttribute("normalColour", new InterleavedBufferAttribute(records, 1, 3));
  geometry.boundingBox = box.clone();
  geometry.boundingSphere = box.getBoundingSphere(new Sphere());
  return new Points(geometry, material);
}

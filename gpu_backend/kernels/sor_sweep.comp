#version 460
// One red-black SOR half-sweep over the pixels of one colour: each thread
// takes one pixel of its half-row. The field is updated in place, so a
// colour sees the other colour's newest values. With check on, the squared
// change of every mask pixel of the colour goes to delta.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 32, local_size_y = 8, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf w;
  RealBuf b;
  UintBuf mask;
  RealBuf delta;
  real omega;
  int width;
  int height;
  int color;
  int check;
} pc;

bool inside(int x, int y) {
  return x >= 0 && y >= 0 && x < pc.width && y < pc.height && pc.mask.v[y * pc.width + x] != 0u;
}

void main() {
  const int y = int(gl_GlobalInvocationID.y);
  const int x = 2 * int(gl_GlobalInvocationID.x) + ((y + pc.color) & 1);
  if (!inside(x, y)) return;
  const int i = y * pc.width + x;
  real s = real(0);
  int m = 0;
  if (inside(x - 1, y)) { s += pc.w.v[i - 1]; ++m; }
  if (inside(x + 1, y)) { s += pc.w.v[i + 1]; ++m; }
  if (inside(x, y - 1)) { s += pc.w.v[i - pc.width]; ++m; }
  if (inside(x, y + 1)) { s += pc.w.v[i + pc.width]; ++m; }
  const real old = pc.w.v[i];
  real updated = old;
  if (m > 0) {
    updated = old + pc.omega * (div_rn(s - pc.b.v[i], real(m)) - old);
    pc.w.v[i] = updated;
  }
  if (pc.check != 0) {
    const real d = updated - old;
    pc.delta.v[i] = d * d;
  }
}

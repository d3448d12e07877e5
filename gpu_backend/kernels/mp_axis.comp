#version 460
// Per pixel: the weighted derivative of its sampled intensity along the
// two position parameters, sum over subsamples of w (dIx dX + dIy dY).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf field;
  RealBuf g;
  RealBuf ax;
  RealBuf ay;
  map_t ax0;
  map_t axa;
  map_t axb;
  map_t ay0;
  map_t aya;
  map_t ayb;
  real dfx_dax;
  real dfy_dax;
  real dfx_day;
  real dfy_day;
  int width;
  int height;
  int k;
  int log2n;
} pc;

real power(int x, int y) {
  const cplx f = pc.field.v[spectrum_index_wrapped(x, y, uint(pc.log2n))];
  return f.x * f.x + f.y * f.y;
}

void main() {
  const uint pixels = uint(pc.width) * uint(pc.height);
  const uint step = gl_NumWorkGroups.x * 256u;
  const int k = pc.k;
  for (uint i = gl_GlobalInvocationID.x; i < pixels; i += step) {
    const real w = pc.g.v[i];
    acc_t s1 = acc_zero(), s2 = acc_zero();
    if (w != real(0)) {
      const int x = int(i % uint(pc.width));
      const int y = int(i / uint(pc.width));
      for (int sy = 0; sy < k; ++sy) {
        for (int sx = 0; sx < k; ++sx) {
          const real a = real(x * k + sx);
          const real b = real(y * k + sy);
          int ix, iy;
          real fx, fy;
          map_split(map_position(pc.ax0, pc.axa, pc.axb, a, b), ix, fx);
          map_split(map_position(pc.ay0, pc.aya, pc.ayb, a, b), iy, fy);
          const real p00 = power(ix, iy), p10 = power(ix + 1, iy);
          const real p01 = power(ix, iy + 1), p11 = power(ix + 1, iy + 1);
          const real dix = (real(1) - fy) * (p10 - p00) + fy * (p11 - p01);
          const real diy = (real(1) - fx) * (p01 - p00) + fx * (p11 - p10);
          s1 = acc_add_real(s1, w * (dix * pc.dfx_dax + diy * pc.dfy_dax));
          s2 = acc_add_real(s2, w * (dix * pc.dfx_day + diy * pc.dfy_day));
        }
      }
    }
    pc.ax.v[i] = acc_value(s1);
    pc.ay.v[i] = acc_value(s2);
  }
}

#version 460
// The multi-plane model image: per pixel the sum over its k x k subsamples
// of the bilinear |F|^2 at the affine FFT position of the subsample (the
// spectrum periodic, read transposed), times scale / k^2. In FP32 the map
// is a set of float pairs and positions are formed in pair arithmetic, so
// the cell fraction keeps its accuracy far from the grid origin.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#ifdef FP32
#define map_t vec2
#else
#define map_t double
#endif

layout(push_constant, scalar) uniform Push {
  ComplexBuf field;
  RealBuf model;
  map_t ax0;
  map_t axa;
  map_t axb;
  map_t ay0;
  map_t aya;
  map_t ayb;
  real scale;
  int width;
  int height;
  int k;
  int log2n;
} pc;

real power(int x, int y) {
  const cplx f = pc.field.v[spectrum_index_wrapped(x, y, uint(pc.log2n))];
  return f.x * f.x + f.y * f.y;
}

#ifdef FP32
// c0 + ca a + cb b as a pair; a and b are exact in floats.
vec2 position(vec2 c0, vec2 ca, vec2 cb, float a, float b) {
  precise float pa = ca.x * a;
  precise float ea = fma(ca.x, a, -pa) + ca.y * a;
  precise float pb = cb.x * b;
  precise float eb = fma(cb.x, b, -pb) + cb.y * b;
  return acc_add(acc_add(c0, vec2(pa, ea)), vec2(pb, eb));
}
// The cell and the fraction in [0, 1).
void split(vec2 p, out int cell, out float frac) {
  const float c = floor(p.x);
  float f = (p.x - c) + p.y;
  cell = int(c);
  if (f < 0.0) {
    cell -= 1;
    f += 1.0;
  } else if (f >= 1.0) {
    cell += 1;
    f -= 1.0;
  }
  frac = clamp(f, 0.0, 1.0);
}
#else
double position(double c0, double ca, double cb, double a, double b) { return c0 + ca * a + cb * b; }
void split(double p, out int cell, out double frac) {
  const double c = floor(p);
  cell = int(c);
  frac = p - c;
}
#endif

void main() {
  const uint pixels = uint(pc.width) * uint(pc.height);
  const uint step = gl_NumWorkGroups.x * 256u;
  const int k = pc.k;
  for (uint i = gl_GlobalInvocationID.x; i < pixels; i += step) {
    const int x = int(i % uint(pc.width));
    const int y = int(i / uint(pc.width));
    acc_t sum = acc_zero();
    for (int sy = 0; sy < k; ++sy) {
      for (int sx = 0; sx < k; ++sx) {
        const real a = real(x * k + sx);
        const real b = real(y * k + sy);
        int ix, iy;
        real fx, fy;
        split(position(pc.ax0, pc.axa, pc.axb, a, b), ix, fx);
        split(position(pc.ay0, pc.aya, pc.ayb, a, b), iy, fy);
        const real value = (real(1) - fy) * ((real(1) - fx) * power(ix, iy) + fx * power(ix + 1, iy)) +
                           fy * ((real(1) - fx) * power(ix, iy + 1) + fx * power(ix + 1, iy + 1));
        sum = acc_add_real(sum, value);
      }
    }
    pc.model.v[i] = pc.scale * div_rn(acc_value(sum), real(k * k));
  }
}

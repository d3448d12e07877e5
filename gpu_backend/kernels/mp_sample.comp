#version 460
// The multi-plane model image: per pixel the sum over its k x k subsamples
// of the bilinear |F|^2 at the affine FFT position of the subsample (the
// spectrum periodic, read transposed), times scale / k^2. In FP32 the map
// is a set of float pairs and positions are formed in pair arithmetic, so
// the cell fraction keeps its accuracy far from the grid origin.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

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
        map_split(map_position(pc.ax0, pc.axa, pc.axb, a, b), ix, fx);
        map_split(map_position(pc.ay0, pc.aya, pc.ayb, a, b), iy, fy);
        const real value = (real(1) - fy) * ((real(1) - fx) * power(ix, iy) + fx * power(ix + 1, iy)) +
                           fy * ((real(1) - fx) * power(ix, iy + 1) + fx * power(ix + 1, iy + 1));
        sum = acc_add_real(sum, value);
      }
    }
    pc.model.v[i] = pc.scale * div_rn(acc_value(sum), real(k * k));
  }
}

#version 460
// The adjoint of the bilinear sampling, gathered per spectrum cell of the
// window rows: h = the weight of every subsample whose stencil contains
// the cell or one of its images a period away (in x, y or both); the cell gets
// h conj(F) in the transposed layout. Images one period higher count too:
// a stencil at cell n - 1 reaches cell n, which is cell 0. Candidate subsamples come from the
// inverse map of the cell's diagonal neighbours.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf field;
  RealBuf g;
  ComplexBuf outp;
  map_t ax0;
  map_t axa;
  map_t axb;
  map_t ay0;
  map_t aya;
  map_t ayb;
  float ia0;
  float iax;
  float iay;
  float ib0;
  float ibx;
  float iby;
  int width;
  int height;
  int k;
  int log2n;
  int row0;
  int rows;
} pc;

// Weight of cell coordinate c in the stencil of a subsample at cell i,
// fraction f.
real stencil(int c, int i, real f) {
  if (c == i) return real(1) - f;
  if (c == i + 1) return f;
  return real(0);
}

void main() {
  const int n = 1 << pc.log2n;
  const uint cells = uint(pc.rows) * uint(n);
  const uint step = gl_NumWorkGroups.x * 256u;
  const int amax = pc.k * pc.width - 1;
  const int bmax = pc.k * pc.height - 1;
  for (uint q = gl_GlobalInvocationID.x; q < cells; q += step) {
    const int cx = pc.row0 + int(q / uint(n));
    const int cy = int(q % uint(n));
    acc_t h = acc_zero();
    for (int image = 0; image < 9; ++image) {
      const int x = cx + (image % 3 - 1) * n;
      const int y = cy + (image / 3 - 1) * n;
      float lo_a = 3.4e38, hi_a = -3.4e38, lo_b = 3.4e38, hi_b = -3.4e38;
      for (int d = 0; d < 4; ++d) {
        const float X = float(x + ((d & 1) != 0 ? 1 : -1));
        const float Y = float(y + ((d & 2) != 0 ? 1 : -1));
        const float a = pc.ia0 + pc.iax * X + pc.iay * Y;
        const float b = pc.ib0 + pc.ibx * X + pc.iby * Y;
        lo_a = min(lo_a, a);
        hi_a = max(hi_a, a);
        lo_b = min(lo_b, b);
        hi_b = max(hi_b, b);
      }
      const int a0 = int(clamp(floor(lo_a) - 1.0, 0.0, float(amax)));
      const int a1 = int(clamp(ceil(hi_a) + 1.0, 0.0, float(amax)));
      const int b0 = int(clamp(floor(lo_b) - 1.0, 0.0, float(bmax)));
      const int b1 = int(clamp(ceil(hi_b) + 1.0, 0.0, float(bmax)));
      if (hi_a < 0.0 || lo_a > float(amax) || hi_b < 0.0 || lo_b > float(bmax)) continue;
      for (int b = b0; b <= b1; ++b) {
        for (int a = a0; a <= a1; ++a) {
          const real w = pc.g.v[(b / pc.k) * pc.width + a / pc.k];
          if (w == real(0)) continue;
          int ix, iy;
          real fx, fy;
          map_split(map_position(pc.ax0, pc.axa, pc.axb, real(a), real(b)), ix, fx);
          const real wx = stencil(x, ix, fx);
          if (wx == real(0)) continue;
          map_split(map_position(pc.ay0, pc.aya, pc.ayb, real(a), real(b)), iy, fy);
          const real wy = stencil(y, iy, fy);
          if (wy == real(0)) continue;
          h = acc_add_real(h, w * wx * wy);
        }
      }
    }
    const uint at = (uint(cx) << uint(pc.log2n)) + uint(cy);
    const cplx f = pc.field.v[at];
    const real hv = acc_value(h);
    pc.outp.v[at] = cplx(hv * f.x, -hv * f.y);
  }
}

#version 460
// The OPD gradient: -2 Im(f z) 2 pi / lambda, f the point's pupil field and
// z the backward transform at its grid cell.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf opd;
  RealBuf defocus;
  RealBuf amp;
  IntBuf grid_index;
  ComplexBuf o;
  RealBuf grad;
  real wavelength_nm;
  real two_pi_over_lambda;
  int point_count;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint p = gl_GlobalInvocationID.x; p < uint(pc.point_count); p += step) {
    const real t = div_rn(pc.opd.v[p] + pc.defocus.v[p], pc.wavelength_nm);
    const cplx f = pc.amp.v[p] * cossin_2pi(t);
    const cplx z = pc.o.v[pc.grid_index.v[p]];
    pc.grad.v[p] = real(-2) * (f.x * z.y + f.y * z.x) * pc.two_pi_over_lambda;
  }
}

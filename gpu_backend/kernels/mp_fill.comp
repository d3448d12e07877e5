#version 460
// The multi-plane pupil field: at each point's grid cell its (centring-
// signed) amplitude times the phasor of (OPD + defocus) / wavelength.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf opd;
  RealBuf defocus;
  RealBuf amp;
  IntBuf grid_index;
  ComplexBuf fft;
  real wavelength_nm;
  int point_count;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint p = gl_GlobalInvocationID.x; p < uint(pc.point_count); p += step) {
    const real t = div_rn(pc.opd.v[p] + pc.defocus.v[p], pc.wavelength_nm);
    pc.fft.v[pc.grid_index.v[p]] = pc.amp.v[p] * cossin_2pi(t);
  }
}

#version 460
// The pupil field of one plane: at each pupil sample's grid cell the unit
// phasor of (bilinear wavefront + defocus) / wavelength; a sample without
// a wavefront cell (bx < 0) takes wavefront 0.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf wf;
  IntBuf bx;
  IntBuf by;
  RealBuf bu;
  RealBuf bv;
  RealBuf defocus;
  IntBuf grid_index;
  ComplexBuf fft;
  real wavelength_nm;
  int width;
  int point_count;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint p = gl_GlobalInvocationID.x; p < uint(pc.point_count); p += step) {
    real b = real(0);
    const int x = pc.bx.v[p];
    if (x >= 0) {
      const int y = pc.by.v[p];
      const real u = pc.bu.v[p];
      const real v = pc.bv.v[p];
      const uint i0 = uint(y * pc.width + x);
      const uint i1 = i0 + uint(pc.width);
      b = (real(1) - v) * ((real(1) - u) * pc.wf.v[i0] + u * pc.wf.v[i0 + 1u]) +
          v * ((real(1) - u) * pc.wf.v[i1] + u * pc.wf.v[i1 + 1u]);
    }
    const real turns = div_rn(b + pc.defocus.v[p], pc.wavelength_nm);
    pc.fft.v[pc.grid_index.v[p]] = cossin_2pi(turns);
  }
}

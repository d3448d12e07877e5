#version 460
// Per group: the sum of (intensity / flux - observed)^2 over its pixels;
// 0 when the flux is not positive and finite.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf intensity;
  RealBuf observed;
  AccBuf flux;
  AccBuf partial;
  int count;
} pc;

void main() {
  const real flux = acc_value(pc.flux.v[0]);
  const bool valid = flux > real(0) && is_finite(flux);
  const uint step = gl_NumWorkGroups.x * 256u;
  acc_t sum = acc_zero();
  if (valid) {
    for (uint i = gl_GlobalInvocationID.x; i < uint(pc.count); i += step) {
      const real d = div_rn(pc.intensity.v[i], flux) - pc.observed.v[i];
      sum = acc_add_square(sum, d);
    }
  }
  sum = group_sum(sum);
  if (gl_LocalInvocationIndex == 0u) pc.partial.v[gl_WorkGroupID.x] = sum;
}

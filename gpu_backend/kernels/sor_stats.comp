#version 460
// Per group, over the mask pixels: the sums of w, of w^2 and of delta,
// three accumulators per group; the host adds the groups.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf w;
  RealBuf delta;
  UintBuf mask;
  AccBuf partial;
  int total;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  acc_t s1 = acc_zero(), s2 = acc_zero(), s3 = acc_zero();
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.total); i += step) {
    if (pc.mask.v[i] == 0u) continue;
    const real v = pc.w.v[i];
    s1 = acc_add_real(s1, v);
    s2 = acc_add_square(s2, v);
    s3 = acc_add_real(s3, pc.delta.v[i]);
  }
  s1 = group_sum(s1);
  s2 = group_sum(s2);
  s3 = group_sum(s3);
  if (gl_LocalInvocationIndex == 0u) {
    const uint g = 3u * gl_WorkGroupID.x;
    pc.partial.v[g] = s1;
    pc.partial.v[g + 1u] = s2;
    pc.partial.v[g + 2u] = s3;
  }
}

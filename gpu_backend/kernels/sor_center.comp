#version 460
// Removes the piston: w -= mean at the mask pixels.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf w;
  UintBuf mask;
  real mean;
  int n;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.n); i += step)
    if (pc.mask.v[i] != 0u) pc.w.v[i] -= pc.mean;
}

#version 460
// Adds offset x mode to the wavefront at the active pixels.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf wavefront;
  RealBuf mode;
  IntBuf px;
  IntBuf py;
  real offset;
  int width;
  int count;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint p = gl_GlobalInvocationID.x; p < uint(pc.count); p += step) {
    const uint i = uint(pc.py.v[p] * pc.width + pc.px.v[p]);
    pc.wavefront.v[i] += pc.offset * pc.mode.v[p];
  }
}

#version 460
// n x n transpose in 16 x 16 tiles through a padded shared tile; each
// group walks the tiles with the grid's stride.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf src;
  ComplexBuf dst;
  int n;
} pc;

shared cplx tile[16][17];

void main() {
  const uint n = uint(pc.n);
  const uint tiles = (n + 15u) / 16u;
  const uint lx = gl_LocalInvocationID.x;
  const uint ly = gl_LocalInvocationID.y;
  for (uint ty = gl_WorkGroupID.y; ty < tiles; ty += gl_NumWorkGroups.y) {
    for (uint tx = gl_WorkGroupID.x; tx < tiles; tx += gl_NumWorkGroups.x) {
      const uint x = tx * 16u + lx;
      const uint y = ty * 16u + ly;
      if (x < n && y < n) tile[ly][lx] = pc.src.v[y * n + x];
      barrier();
      const uint ox = ty * 16u + lx;
      const uint oy = tx * 16u + ly;
      if (ox < n && oy < n) pc.dst.v[oy * n + ox] = tile[lx][ly];
      barrier();
    }
  }
}

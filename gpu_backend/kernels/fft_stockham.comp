#version 460
// One radix-2 Stockham pass over all rows: butterfly g of the n*n/2 is
// row g >> (log2n - 1), index j = g mod n/2 within it.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf src;
  ComplexBuf dst;
  ComplexBuf twiddle;
  int n;
  int log2n;
  int ns_log2;
} pc;

void main() {
  const uint n = uint(pc.n);
  const uint half_n = n / 2u;
  const uint total = n * half_n;
  const uint ns = 1u << uint(pc.ns_log2);
  const uint twiddle_stride = n >> uint(pc.ns_log2 + 1);
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint g = gl_GlobalInvocationID.x; g < total; g += step) {
    const uint base = (g >> uint(pc.log2n - 1)) * n;
    const uint j = g & (half_n - 1u);
    const uint k = j & (ns - 1u);
    const cplx a = pc.src.v[base + j];
    const cplx b = cmul(pc.twiddle.v[k * twiddle_stride], pc.src.v[base + j + half_n]);
    const uint p = 2u * (j - k) + k;
    pc.dst.v[base + p] = a + b;
    pc.dst.v[base + p + ns] = a - b;
  }
}

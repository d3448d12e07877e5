#version 460
// Radix-2 decimation-in-time FFT of one row per work group in shared
// memory; the row is loaded in bit-reversed order. Specialised with the
// threads per row (constant 0) and the row length n (constant 1).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(constant_id = 0) const uint THREADS = 1;
layout(constant_id = 1) const uint N = 2;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf src;
  ComplexBuf dst;
  ComplexBuf twiddle;
  int log2n;
  int transpose_out;
  int row0;
  int pad;
} pc;

shared cplx x[N];

void main() {
  const uint row = uint(pc.row0) + gl_WorkGroupID.x;
  const uint t = gl_LocalInvocationID.x;
  const uint log2n = uint(pc.log2n);
  for (uint i = t; i < N; i += THREADS) x[bitfieldReverse(i) >> (32u - log2n)] = pc.src.v[row * N + i];
  barrier();
  for (uint s = 1u; s <= log2n; ++s) {
    const uint h = 1u << (s - 1u);
    const uint stride = N >> s;
    for (uint j = t; j < N / 2u; j += THREADS) {
      const uint k = j % h;
      const uint i0 = (j / h) * 2u * h + k;
      const uint i1 = i0 + h;
      const cplx a = x[i0];
      const cplx b = cmul(pc.twiddle.v[k * stride], x[i1]);
      x[i0] = a + b;
      x[i1] = a - b;
    }
    barrier();
  }
  for (uint i = t; i < N; i += THREADS) {
    if (pc.transpose_out != 0) pc.dst.v[i * N + row] = x[i];
    else pc.dst.v[row * N + i] = x[i];
  }
}

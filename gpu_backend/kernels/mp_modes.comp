#version 460
// Modal operations (mode data as accumulators: doubles, or float pairs in
// FP32): 0 the OPD from the coefficients, 1 accumulate a weighted gradient,
// 2 block sums of accumulator x mode, 3 the block sums per mode, 4 the sum
// of a real array into outp[blocks].
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  AccBuf modes;
  AccBuf coef;
  RealBuf rv;
  AccBuf gacc;
  AccBuf part;
  AccBuf outp;
  real scale;
  int op;
  int n;
  int nmodes;
  int chunk;
  int blocks;
  int pad;
} pc;

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  const uint n = uint(pc.n);
  const uint t = gl_LocalInvocationIndex;
  if (pc.op == 0) {
    for (uint p = gl_GlobalInvocationID.x; p < n; p += step) {
      acc_t sum = acc_zero();
      for (int m = 0; m < pc.nmodes; ++m) {
        const acc_t c = pc.coef.v[m];
        if (acc_value(c) == real(0)) continue;
        sum = acc_add(sum, acc_mul(c, pc.modes.v[uint(m) * n + p]));
      }
      pc.rv.v[p] = pc.scale * acc_value(sum);
    }
  } else if (pc.op == 1) {
    for (uint p = gl_GlobalInvocationID.x; p < n; p += step)
      pc.gacc.v[p] = acc_add(pc.gacc.v[p], acc_mul(acc_from(pc.rv.v[p]), acc_from(pc.scale)));
  } else if (pc.op == 2) {
    const uint m = gl_WorkGroupID.x / uint(pc.blocks);
    const uint b = gl_WorkGroupID.x % uint(pc.blocks);
    const uint begin = b * uint(pc.chunk);
    const uint end = min(n, begin + uint(pc.chunk));
    acc_t sum = acc_zero();
    for (uint p = begin + t; p < end; p += 256u) sum = acc_add(sum, acc_mul(pc.gacc.v[p], pc.modes.v[m * n + p]));
    sum = group_sum(sum);
    if (t == 0u) pc.part.v[m * uint(pc.blocks) + b] = sum;
  } else if (pc.op == 3) {
    for (int m = 0; m < pc.nmodes; ++m) {
      acc_t sum = acc_zero();
      for (uint b = t; b < uint(pc.blocks); b += 256u) sum = acc_add(sum, pc.part.v[uint(m * pc.blocks) + b]);
      sum = group_sum(sum);
      if (t == 0u) pc.outp.v[m] = sum;
    }
  } else if (pc.op == 4) {
    acc_t sum = acc_zero();
    for (uint p = t; p < n; p += 256u) sum = acc_add_real(sum, pc.rv.v[p]);
    sum = group_sum(sum);
    if (t == 0u) pc.outp.v[pc.blocks] = sum;
  }
}

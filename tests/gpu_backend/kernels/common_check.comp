#version 460
// Runs the shared numeric routines of the kernels on given values, one
// routine per operation, for the tests.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  RealBuf inp;
  RealBuf outp;
  int count;
  int op;
} pc;

void main() {
  const uint count = uint(pc.count);
  if (pc.op == 3) {  // one group: sum and sum of squares
    acc_t sum = acc_zero();
    acc_t squares = acc_zero();
    for (uint k = gl_LocalInvocationIndex; k < count; k += 256u) {
      sum = acc_add_real(sum, pc.inp.v[k]);
      squares = acc_add_square(squares, pc.inp.v[k]);
    }
    const acc_t total = group_sum(sum);
    const acc_t total_squares = group_sum(squares);
    if (gl_LocalInvocationIndex == 0u) {
#ifdef FP32
      pc.outp.v[0] = total.x;
      pc.outp.v[1] = total.y;
      pc.outp.v[2] = total_squares.x;
      pc.outp.v[3] = total_squares.y;
#else
      pc.outp.v[0] = total;
      pc.outp.v[1] = 0.0LF;
      pc.outp.v[2] = total_squares;
      pc.outp.v[3] = 0.0LF;
#endif
    }
    return;
  }
  const uint step = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < count; i += step) {
    if (pc.op == 0) {
      const cplx cs = cossin_2pi(pc.inp.v[i]);
      pc.outp.v[2u * i] = cs.x;
      pc.outp.v[2u * i + 1u] = cs.y;
    } else if (pc.op == 1) {
      pc.outp.v[i] = div_rn(pc.inp.v[2u * i], pc.inp.v[2u * i + 1u]);
    } else if (pc.op == 2) {
      pc.outp.v[i] = rcp_rn(pc.inp.v[i]);
    } else if (pc.op == 4) {
      pc.outp.v[i] = real(spectrum_index(i, 3u));
    } else if (pc.op == 5) {
      pc.outp.v[i] = real(spectrum_index_wrapped(int(pc.inp.v[2u * i]), int(pc.inp.v[2u * i + 1u]), 3u));
    } else if (pc.op == 6) {
#ifdef FP32
      const vec2 p = pair_mul(vec2(pc.inp.v[4u * i], pc.inp.v[4u * i + 1u]), vec2(pc.inp.v[4u * i + 2u], pc.inp.v[4u * i + 3u]));
      pc.outp.v[2u * i] = p.x;
      pc.outp.v[2u * i + 1u] = p.y;
#endif
    } else if (pc.op == 7) {
      pc.outp.v[i] = is_finite(pc.inp.v[i]) ? real(1) : real(0);
    }
  }
}

#version 460
// One group adds count partial sums into outp[0]; with check_flux an
// invalid flux (not positive or not finite) gives the marker 1e300
// (FP32: +infinity) instead.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  AccBuf partial;
  AccBuf outp;
  AccBuf flux;
  int count;
  int check_flux;
} pc;

void main() {
  acc_t sum = acc_zero();
  for (uint i = gl_LocalInvocationIndex; i < uint(pc.count); i += 256u) sum = acc_add(sum, pc.partial.v[i]);
  sum = group_sum(sum);
  if (gl_LocalInvocationIndex != 0u) return;
  if (pc.check_flux != 0) {
    const real flux = acc_value(pc.flux.v[0]);
    if (!(flux > real(0) && is_finite(flux))) {
#ifdef FP32
      sum = vec2(uintBitsToFloat(0x7f800000u), 0.0);
#else
      sum = 1e300LF;
#endif
    }
  }
  pc.outp.v[0] = sum;
}

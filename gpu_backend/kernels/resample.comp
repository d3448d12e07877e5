#version 460
// The model image: per pixel the mean over its k2 subsamples of the
// bilinear |F|^2 at four logical spectrum indices (read transposed); each
// group's sum of its pixels goes to partial.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "group_sum.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant, scalar) uniform Push {
  ComplexBuf fft;
  IntBuf off00;
  IntBuf off10;
  IntBuf off01;
  IntBuf off11;
  RealBuf frac_x;
  RealBuf frac_y;
  RealBuf intensity;
  AccBuf partial;
  int count;
  int log2n;
  int k2;
  int pad;
} pc;

real power(int o) {
  const cplx f = pc.fft.v[spectrum_index(uint(o), uint(pc.log2n))];
  return f.x * f.x + f.y * f.y;
}

void main() {
  const uint step = gl_NumWorkGroups.x * 256u;
  const uint k2 = uint(pc.k2);
  acc_t sum = acc_zero();
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.count); i += step) {
    acc_t pixel = acc_zero();
    for (uint j = i * k2; j < (i + 1u) * k2; ++j) {
      const real fx = pc.frac_x.v[j];
      const real fy = pc.frac_y.v[j];
      const real value = (real(1) - fy) * ((real(1) - fx) * power(pc.off00.v[j]) + fx * power(pc.off10.v[j])) +
                         fy * ((real(1) - fx) * power(pc.off01.v[j]) + fx * power(pc.off11.v[j]));
      pixel = acc_add_real(pixel, value);
    }
    const real mean = k2 == 1u ? acc_value(pixel) : div_rn(acc_value(pixel), real(k2));
    pc.intensity.v[i] = mean;
    sum = acc_add_real(sum, mean);
  }
  sum = group_sum(sum);
  if (gl_LocalInvocationIndex == 0u) pc.partial.v[gl_WorkGroupID.x] = sum;
}

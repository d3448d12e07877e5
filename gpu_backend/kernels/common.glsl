// Shared by every kernel: the real and complex types of the two
// precisions (FP32 when compiled with -DFP32), buffer references with
// scalar layout reached through device addresses in push constants, and
// the numeric routines several kernels use.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require

#ifdef FP32
#define real float
#define cplx vec2
#else
#define real double
#define cplx dvec2
#endif

layout(buffer_reference, scalar, buffer_reference_align = 4) buffer ComplexBuf {
  cplx v[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) buffer RealBuf {
  real v[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) buffer IntBuf {
  int v[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) buffer UintBuf {
  uint v[];
};

cplx cmul(cplx a, cplx b) { return cplx(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

bool is_finite(real x) { return !isnan(x) && !isinf(x); }

// Correctly rounded quotient and reciprocal, whatever the device's
// division does: one Newton correction with a fused multiply-add.
real div_rn(real a, real b) {
  precise real q = a / b;
  precise real r = fma(-q, b, a);
  return fma(r, real(1) / b, q);
}

real rcp_rn(real b) {
  precise real q = real(1) / b;
  precise real e = fma(-b, q, real(1));
  return fma(q, e, q);
}

// (cos 2 pi t, sin 2 pi t). The argument is reduced exactly to an eighth
// of a turn, 2 pi is applied as head + tail, and the kernels on
// [-pi/4, pi/4] are fdlibm's (FP64) or Cephes' single-precision ones.
#ifdef FP32
float kernel_sin(float x) {
  const float z = x * x;
  return ((-1.9515295891e-4 * z + 8.3321608736e-3) * z - 1.6666654611e-1) * z * x + x;
}
float kernel_cos(float x) {
  const float z = x * x;
  return ((2.443315711809948e-5 * z - 1.388731625493765e-3) * z + 4.166664568298827e-2) * z * z - 0.5 * z + 1.0;
}
const float kTwoPiHead = 6.2831854820251465;
const float kTwoPiTail = -1.7484555314695172e-07;
#else
double kernel_sin(double x) {
  const double S1 = -1.66666666666666324348e-01LF, S2 = 8.33333333332248946124e-03LF,
               S3 = -1.98412698298579493134e-04LF, S4 = 2.75573137070700676789e-06LF,
               S5 = -2.50507602534068634195e-08LF, S6 = 1.58969099521155010221e-10LF;
  const double z = x * x;
  const double v = z * x;
  const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  return x + v * (S1 + z * r);
}
double kernel_cos(double x) {
  const double C1 = 4.16666666666666019037e-02LF, C2 = -1.38888888888741095749e-03LF,
               C3 = 2.48015872894767294178e-05LF, C4 = -2.75573143513906633035e-07LF,
               C5 = 2.08757232129817482790e-09LF, C6 = -1.13596475577881948265e-11LF;
  const double z = x * x;
  const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
  const double hz = 0.5LF * z;
  precise double w = 1.0LF - hz;
  return w + (((1.0LF - w) - hz) + z * r);
}
const double kTwoPiHead = 6.283185307179586LF;
const double kTwoPiTail = 2.4492935982947064e-16LF;
#endif

cplx cossin_2pi(real t) {
  const real r = t - roundEven(t);
  const real q = roundEven(real(4) * r);
  const real r2 = r - q * real(0.25);
  const real a = fma(r2, kTwoPiHead, r2 * kTwoPiTail);
  const real s = kernel_sin(a);
  const real c = kernel_cos(a);
  const int quadrant = int(q) & 3;
  if (quadrant == 0) return cplx(c, s);
  if (quadrant == 1) return cplx(-s, c);
  if (quadrant == 2) return cplx(-c, -s);
  return cplx(s, -c);
}

// The stored (transposed) position of the DM kernels' logical spectrum
// index o = ky*n + kx, and of the multi-plane kernels' column x, row y
// (both wrapped modulo n).
uint spectrum_index(uint o, uint log2n) {
  const uint n = 1u << log2n;
  return ((o & (n - 1u)) << log2n) + (o >> log2n);
}
uint spectrum_index_wrapped(int x, int y, uint log2n) {
  const int n = 1 << log2n;
  const uint xm = uint(((x % n) + n) % n);
  const uint ym = uint(((y % n) + n) % n);
  return (xm << log2n) + ym;
}

// Accumulators: double in FP64; an error-free float pair (high, low) in
// FP32, which the host adds in double.
#ifdef FP32
#define acc_t vec2
vec2 two_sum(float a, float b) {
  precise float s = a + b;
  precise float bb = s - a;
  precise float e = (a - (s - bb)) + (b - bb);
  return vec2(s, e);
}
vec2 acc_zero() { return vec2(0.0); }
vec2 acc_add(vec2 a, vec2 b) {
  const vec2 s = two_sum(a.x, b.x);
  precise float e2 = s.y + a.y + b.y;
  return two_sum(s.x, e2);
}
vec2 acc_add_real(vec2 a, float x) { return acc_add(a, vec2(x, 0.0)); }
// The square as an exact pair (the product and its rounding error).
vec2 acc_add_square(vec2 a, float x) {
  precise float p = x * x;
  precise float e = fma(x, x, -p);
  return acc_add(a, vec2(p, e));
}
vec2 pair_mul(vec2 a, vec2 b) {
  precise float p = a.x * b.x;
  precise float e = fma(a.x, b.x, -p) + (a.x * b.y + a.y * b.x);
  return two_sum(p, e);
}
#else
#define acc_t double
double acc_zero() { return 0.0LF; }
double acc_add(double a, double b) { return a + b; }
double acc_add_real(double a, double x) { return a + x; }
double acc_add_square(double a, double x) { return a + x * x; }
#endif

layout(buffer_reference, scalar, buffer_reference_align = 4) buffer AccBuf {
  acc_t v[];
};

// An accumulator as one real (high + low in FP32).
#ifdef FP32
float acc_value(vec2 a) { return a.x + a.y; }
#else
double acc_value(double a) { return a; }
#endif

// Products into an accumulator (FP32: error-free pair products).
#ifdef FP32
vec2 acc_mul(vec2 a, vec2 b) { return pair_mul(a, b); }
vec2 acc_from(float x) { return vec2(x, 0.0); }
#else
double acc_mul(double a, double b) { return a * b; }
double acc_from(double x) { return x; }
#endif

// The multi-plane detector map: affine coefficients as reals (FP32: float
// pairs) and the FFT position of a subsample as a cell and a fraction.
#ifdef FP32
#define map_t vec2
vec2 map_position(vec2 c0, vec2 ca, vec2 cb, float a, float b) {
  precise float pa = ca.x * a;
  precise float ea = fma(ca.x, a, -pa) + ca.y * a;
  precise float pb = cb.x * b;
  precise float eb = fma(cb.x, b, -pb) + cb.y * b;
  return acc_add(acc_add(c0, vec2(pa, ea)), vec2(pb, eb));
}
void map_split(vec2 p, out int cell, out float frac) {
  const float c = floor(p.x);
  float f = (p.x - c) + p.y;
  cell = int(c);
  if (f < 0.0) {
    cell -= 1;
    f += 1.0;
  } else if (f >= 1.0) {
    cell += 1;
    f -= 1.0;
  }
  frac = clamp(f, 0.0, 1.0);
}
float map_value(vec2 p) { return p.x + p.y; }
#else
#define map_t double
double map_position(double c0, double ca, double cb, double a, double b) { return c0 + ca * a + cb * b; }
void map_split(double p, out int cell, out double frac) {
  const double c = floor(p);
  cell = int(c);
  frac = p - c;
}
double map_value(double p) { return p; }
#endif

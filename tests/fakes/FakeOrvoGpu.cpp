// A stand-in for the suite's GPU FFT library (og_ interface). Its "FFT"
// writes a marker (7, -7) into every sample, so a test sees whose result
// landed in an image. Variants by compile definition.
#include <cstdint>
#include <cstring>

#ifndef FAKE_OG_ABI
// Each build of this library has one fixed behaviour: compile definitions choose the ABI number,
// the failures and the missing exports. The only state that changes at run time is the count of
// transform calls, which nothing resets.
#define FAKE_OG_ABI 1
#endif

#define OG_API extern "C" __attribute__((visibility("default")))

namespace {
int32_t g_fftCalls = 0;
// Cuts the text to fit and always terminates it: "no device" with size 5 becomes "no d". A null
// buffer or a size of zero or less writes nothing.
void Copy(char* to, const char* from, int32_t size) {
  if (!to || size <= 0) return;
  std::strncpy(to, from, static_cast<size_t>(size) - 1);
  to[size - 1] = '\0';
}
}  // namespace

OG_API int32_t og_abi_version() { return FAKE_OG_ABI; }

#ifndef FAKE_OG_OMIT_SELF_TEST
OG_API int32_t og_self_test(char* buffer, int32_t size, double* value) {
  if (value) *value = 1.0;
#ifdef FAKE_OG_SELF_TEST_FAILS
  (void)buffer;
  (void)size;
  return 0;
#else
  Copy(buffer, "Fake FFT device", size);
  return 1;
#endif
}
#endif

OG_API void og_last_error(char* buffer, int32_t size) {
#if defined(FAKE_OG_SELF_TEST_FAILS)
  // The text depends on the build alone, not on whether a call has failed yet.
  Copy(buffer, "no device", size);
#elif defined(FAKE_OG_FFT_FAILS)
  Copy(buffer, "device lost", size);
#else
  Copy(buffer, "", size);
#endif
}

OG_API int32_t og_fft2d(int32_t width, int32_t height, uint8_t inverse, void* data) {
  (void)inverse;
  // Counted before the outcome is decided, so failing calls count too.
  ++g_fftCalls;
#ifdef FAKE_OG_FFT_FAILS
  (void)width;
  (void)height;
  (void)data;
  return 5;
#else
  double* d = static_cast<double*>(data);
  // The product is taken in 64 bits so that large sides do not overflow. The buffer must hold two
  // doubles per sample.
  for (int64_t i = 0; i < static_cast<int64_t>(width) * height; ++i) {
    d[2 * i] = 7.0;
    d[2 * i + 1] = -7.0;
  }
  return 0;
#endif
}

// A power of two shares no bit with its predecessor: 8 & 7 is 0, so 8 is supported, while 12 & 11
// is 8, so 12 is not.
OG_API int32_t og_fft_supported(int32_t n) { return n > 0 && (n & (n - 1)) == 0 ? 1 : 0; }

#ifndef FAKE_OG_OMIT_PRECISION
// FAKE_OG_PRECISION has no default here, so a build that keeps this export must define it.
OG_API int32_t og_get_precision() { return FAKE_OG_PRECISION; }
#endif

OG_API int32_t og_fft_project(int32_t a, int32_t b, int32_t c, int32_t d, void* p1, void* p2, void* p3, void* p4) {
  (void)p2;
  (void)p3;
  (void)p4;
  // Otherwise the sum of the four integers goes to p1, so arguments 1, 2, 3 and 4 leave 10 there
  // and show that they arrived.
  if (!p1) return 3;
  *static_cast<int32_t*>(p1) = a + b + c + d;
  return 0;
}

OG_API int32_t fake_og_fft_calls() { return g_fftCalls; }

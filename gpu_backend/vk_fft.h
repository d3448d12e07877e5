#pragma once
// The forward two-dimensional FFT of an n x n complex grid (n a power of
// two) on the device. The result is stored transposed: stored position
// kx*n + ky holds X[ky][kx]; not normalised, zero frequency at index 0.
#include <cstdint>
#include <vector>

#include "vk_runtime.h"

namespace rv {

// exp(-2 pi i k/n) for k < n/2 as (re, im) pairs, with exact values at the
// eighths of the circle.
std::vector<double> make_twiddles(int n);

// What a context keeps for its transform: the method, chosen once, and the
// FFT, work and twiddle buffers (n*n and n/2 complex values).
struct FftPlan {
  int n = 0;
  int log2n = 0;
  bool fp32 = false;
  bool shared_rows = false;
  std::uint32_t threads_per_row = 1;
  Buffer fft;
  Buffer work;
  Buffer twiddle;
};

// Fills the method fields: rows in shared memory when one row fits and
// RODDIER_VULKAN_FFT is not "global", else Stockham passes. The
// shared-row pipeline is built here so that the first transform does not
// pay for it.
void choose_fft_method(Device& device, FftPlan& plan);

// Records the transform of plan.fft into the open recording (the input is
// overwritten); returns 0 when the result is in plan.fft, 1 in plan.work.
int record_fft(Stream& stream, const FftPlan& plan);

const Buffer& fft_result(const FftPlan& plan, int which);

// One shared-memory row pass over rows row0 .. row0 + rows - 1 of src into
// dst, optionally transposed (the shared-row method only).
void record_rows(Stream& stream, const FftPlan& plan, const Buffer& src, const Buffer& dst, int row0, int rows,
                 bool transposeOut);

// The self test's error: the largest |delta re| + |delta im| of the 64
// stored values (128 reals) from exp(-2 pi i r/8) in stored row r;
// infinite for a NaN.
double self_test_error(const std::vector<double>& stored);

// The FFT self test: an 8 x 8 impulse on the device; raises -42 when the
// result is off.
void run_self_test(Device& device);

}  // namespace rv

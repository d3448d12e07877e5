#pragma once
// The opaque contexts of the C interface. Each keeps its own copy of the
// last error; the multi-plane module adds its state.
#include <cstdint>
#include <memory>
#include <vector>

#include "interface_errors.h"
#include "vk_fft.h"
#include "vk_runtime.h"

namespace rv {

// The detector map of one plane of a DM pair context.
struct DmPlane {
  Buffer defocus;
  Buffer off00, off10, off01, off11;
  Buffer frac_x, frac_y;
  bool set = false;
};

}  // namespace rv

struct RoddierVkContext {
  rv::ErrorSlot error;

  std::int32_t n = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t pupil_count = 0;
  std::int32_t pixel_count = 0;
  std::int32_t active_count = 0;
  std::int32_t mode_count = 0;
  std::int32_t log2n = 0;
  std::int32_t subsamples = 1;
  double wavelength = 0;
  bool fp32 = false;
  std::uint64_t element = 8;  // bytes of one real

  rv::Device* device = nullptr;
  std::unique_ptr<rv::Stream> stream;
  rv::FftPlan fft;  // FFT, FFT work and twiddle buffers and the method
  rv::Buffer grid_index, bx, by, bu, bv;
  rv::Buffer active_x, active_y;
  rv::Buffer modes;
  rv::Buffer wavefront, trial;
  rv::Buffer intra, extra;
  rv::Buffer intensity;
  rv::Buffer flux;
  rv::Buffer partial;
  rv::Buffer sse;  // readback kind: slots 0 and 1 of the last evaluation
  rv::DmPlane planes[2];

  bool pupil_set = false;
  bool observed_set = false;
  bool active_set = false;
  bool modes_set = false;
  bool wavefront_set = false;

  ~RoddierVkContext();
};

namespace rv {

// One detector plane of a multi-plane context.
struct MpPlane {
  std::int32_t width = 0, height = 0;
  std::int32_t subsamples = 1;
  double geometry[15] = {};
  // Subsample (a, b) -> FFT position X = x0 + xa a + xb b, Y = y0 + ya a + yb b,
  // and its inverse a = i0 + ix X + iy Y, b = j0 + jx X + jy Y.
  double x0 = 0, xa = 0, xb = 0, y0 = 0, ya = 0, yb = 0;
  double i0 = 0, ix = 0, iy = 0, j0 = 0, jx = 0, jy = 0;
  Buffer defocus;
  bool set = false;
};

}  // namespace rv

struct MpContext {
  char error[rv::kErrorTextSize] = {};

  std::unique_ptr<RoddierVkContext> core;  // device, stream, precision and the FFT
  std::int32_t point_count = 0;
  std::int32_t plane_count = 0;
  double wavelength = 0;
  double centre = 0;
  std::int32_t first_row = 0, row_span = 0;
  rv::Buffer pupil, fft_a, fft_b;  // shared-row method only
  rv::Buffer field;                // transposed spectrum of the last forwarded plane
  rv::Buffer grid_index, amplitude, opd, gradient;
  rv::Buffer model, axis_x, axis_y;  // pixel buffers: model (then weights), axis terms
  std::uint64_t pixel_capacity = 0;
  std::int32_t window_start = 0, window_size = 0;  // union of the adjoints' rows
  rv::Buffer axis_sums;
  std::int32_t mode_count = 0, block_count = 0;
  rv::Buffer modes, coefficients, accumulator, block_sums, mode_gradient;
  std::vector<rv::MpPlane> planes;
  std::int32_t last_forwarded = -1;
  bool opd_set = false;

  ~MpContext();
};

namespace rv {

// Doubles uploaded as the context's reals (FP32 narrowed).
void upload_real(RoddierVkContext& ctx, const Buffer& buffer, const double* values, std::size_t count,
                 const char* label);

// Raises the first readiness error of an evaluation (-1 .. -5).
void require_ready(const RoddierVkContext* ctx);

// Both planes for the current wavefront, or for wavefront + offset x mode
// when mode >= 0; raises -11 for an invalid plane value.
void evaluate_pair(RoddierVkContext& ctx, std::int32_t mode, double offset, double& intra, double& extra);
void apply_mode(RoddierVkContext& ctx, std::int32_t mode, double offset);

}  // namespace rv

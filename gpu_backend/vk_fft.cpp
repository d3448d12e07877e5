/*
 * Transforms an n x n complex grid on the GPU by one of two routes: two shared-memory row passes,
 * or Stockham passes, a transpose and Stockham passes again. choose_fft_method settles the route
 * in the plan, record_fft records it into a stream the caller has begun, and fft_result turns its
 * return value into the buffer to read after submission. The twiddle table must be uploaded before
 * that submission. The self test sends an 8 x 8 impulse through the same recording path.
 */
#include "vk_fft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "environment.h"

namespace rv {
namespace {

// Push-constant blocks of the three FFT kernels (scalar layout).
struct RowsPush {
  std::uint64_t src, dst, twiddle;
  std::int32_t log2n, transpose_out, row0, pad;
};
struct StockhamPush {
  std::uint64_t src, dst, twiddle;
  std::int32_t n, log2n, ns_log2;
};
struct TransposePush {
  std::uint64_t src, dst;
  std::int32_t n;
};

// Gives the smallest l with 2^l >= n, which is the exact logarithm for powers of two alone: 8
// gives 3, and so would 6.
int log2_of(int n) {
  int l = 0;
  while ((1 << l) < n) ++l;
  return l;
}

bool global_fft_forced() {
  return read_environment().global_fft;
}

std::uint64_t element_bytes(bool fp32) { return fp32 ? 8 : 16; }

// Frees the self test's buffers on every path.
struct SelfTestBuffers {
  Device& device;
  FftPlan& plan;
  ~SelfTestBuffers() {
    destroy_buffer(device, plan.fft);
    destroy_buffer(device, plan.work);
    destroy_buffer(device, plan.twiddle);
  }
};

void upload_complex(Stream& stream, const Buffer& buffer, const std::vector<double>& values, const char* label) {
  if (!stream.fp32()) {
    stream.upload(buffer, values.data(), values.size() * sizeof(double), label);
    return;
  }
  const std::vector<float> narrow(values.begin(), values.end());
  stream.upload(buffer, narrow.data(), narrow.size() * sizeof(float), label);
}

std::vector<double> download_complex(Stream& stream, const Buffer& buffer, std::size_t reals, const char* label) {
  std::vector<double> values(reals);
  if (!stream.fp32()) {
    stream.download(values.data(), buffer, reals * sizeof(double), label);
    return values;
  }
  std::vector<float> narrow(reals);
  stream.download(narrow.data(), buffer, reals * sizeof(float), label);
  std::copy(narrow.begin(), narrow.end(), values.begin());
  return values;
}

}  // namespace

std::vector<double> make_twiddles(int n) {
  constexpr double kHalfRoot = 0.7071067811865476;
  std::vector<double> table(static_cast<std::size_t>(n));
  // The eighth rules hold only where n/8 and 3n/8 are whole: for n = 2 and
  // 4, integer division would make k = n/8 match k = 0 (and 3n/8 = n/4 at 4).
  const bool eighths = n % 8 == 0;
  const bool quarter = n % 4 == 0;
  for (int k = 0; k < n / 2; ++k) {
    double re, im;
    if (eighths && k == n / 8) {
      re = kHalfRoot;
      im = -kHalfRoot;
    } else if (quarter && k == n / 4) {
      re = 0.0;
      im = -1.0;
    } else if (eighths && k == 3 * n / 8) {
      re = -kHalfRoot;
      im = -kHalfRoot;
    } else if (4 * k > n) {
      // Past a quarter turn the value is mirrored from n/2 - k, which keeps the angle below pi/2
      // and makes the two entries agree exactly. With n = 16, k = 5 uses the angle of k = 3 and
      // negates the cosine.
      const double u = 2.0 * std::numbers::pi * (n / 2 - k) / n;
      re = -std::cos(u);
      im = -std::sin(u);
    } else {
      const double t = 2.0 * std::numbers::pi * k / n;
      re = std::cos(t);
      im = -std::sin(t);
    }
    table[2 * static_cast<std::size_t>(k)] = re;
    table[2 * static_cast<std::size_t>(k) + 1] = im;
  }
  return table;
}

void choose_fft_method(Device& device, FftPlan& plan) {
  plan.log2n = log2_of(plan.n);
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(plan.n) * element_bytes(plan.fp32);
  plan.shared_rows = device.shared_memory_limit >= rowBytes && !global_fft_forced();
  plan.threads_per_row = std::min<std::uint32_t>(static_cast<std::uint32_t>(plan.n / 2), device.thread_limit);
  // Both values must equal those record_rows passes, or its dispatch misses the cached pipeline
  // and builds another.
  if (plan.shared_rows)
    device.pipeline(Kernel::fft_rows_shared, plan.fp32, plan.threads_per_row, static_cast<std::uint32_t>(plan.n));
}

const Buffer& fft_result(const FftPlan& plan, int which) { return which ? plan.work : plan.fft; }

void record_rows(Stream& stream, const FftPlan& plan, const Buffer& src, const Buffer& dst, int row0, int rows,
                 bool transposeOut) {
  const std::uint32_t n = static_cast<std::uint32_t>(plan.n);
  RowsPush push{src.address, dst.address, plan.twiddle.address, plan.log2n, transposeOut ? 1 : 0, row0, 0};
  stream.dispatch_raw(Kernel::fft_rows_shared, &push, sizeof push, static_cast<std::uint32_t>(rows), 1,
                      plan.threads_per_row, n);
  // Lets the next pass read dst; record_fft chains two calls without a barrier of its own.
  stream.barrier();
}

int record_fft(Stream& stream, const FftPlan& plan) {
  const std::uint32_t n = static_cast<std::uint32_t>(plan.n);
  if (plan.shared_rows) {
    // The first pass transposes, so it needs a separate target: in place it would overwrite rows
    // not yet read. The second leaves rows where they are and can work within plan.work. The
    // single transpose is why the result stays transposed.
    record_rows(stream, plan, plan.fft, plan.work, 0, plan.n, true);
    record_rows(stream, plan, plan.work, plan.work, 0, plan.n, false);
    return 1;
  }
  const Buffer* buffers[2] = {&plan.fft, &plan.work};
  int current = 0;
  // A Stockham pass covers n rows of n/2 butterflies, shared out 256 to a group and rounded up: n
  // = 512 gives 131072 butterflies and 512 groups, n = 8 gives 32 and one group.
  const std::uint64_t butterflies = static_cast<std::uint64_t>(n) * (n / 2);
  const std::uint32_t groups = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>((butterflies + 255) / 256, 1), stream.device().group_limit));
  auto passes = [&] {
    for (int s = 0; s < plan.log2n; ++s) {
      StockhamPush push{buffers[current]->address, buffers[1 - current]->address, plan.twiddle.address,
                        plan.n, plan.log2n, s};
      stream.dispatch_raw(Kernel::fft_stockham, &push, sizeof push, groups, 1);
      stream.barrier();
      current = 1 - current;
    }
  };
  passes();
  // One group per 16 x 16 tile, at least one per side: n = 512 gives 32 x 32 groups.
  const std::uint32_t tiles = std::min<std::uint32_t>(std::max<std::uint32_t>(n / 16, 1), 65535);
  TransposePush transpose{buffers[current]->address, buffers[1 - current]->address, plan.n};
  stream.dispatch_raw(Kernel::transpose, &transpose, sizeof transpose, tiles, tiles);
  stream.barrier();
  current = 1 - current;
  passes();
  // The buffers swap 2 * log2n + 1 times, an odd number, so this route also ends in plan.work: n =
  // 8 swaps 7 times.
  return current;
}

double self_test_error(const std::vector<double>& stored) {
  // Stored transposed: every element of stored row r is exp(-2 pi i r/8).
  double error = 0;
  for (int r = 0; r < 8; ++r) {
    const double t = 2.0 * std::numbers::pi * r / 8.0;
    for (int c = 0; c < 8; ++c) {
      const std::size_t i = 2 * static_cast<std::size_t>(r * 8 + c);
      const double e = std::abs(stored[i] - std::cos(t)) + std::abs(stored[i + 1] + std::sin(t));
      // std::max(error, NaN) would return error and hide the NaN; infinity survives the later
      // maxima.
      error = std::isnan(e) ? INFINITY : std::max(error, e);
    }
  }
  return error;
}

void run_self_test(Device& device) {
  FftPlan plan;
  plan.n = 8;
  plan.log2n = 3;
  // The device decides here, not the requested precision.
  plan.fp32 = !device.fp64;
  // The memory limit is not consulted: a row takes at most 8 * 16 = 128 bytes, far below the 16384
  // Vulkan requires of a device.
  plan.shared_rows = !global_fft_forced();
  plan.threads_per_row = std::min<std::uint32_t>(4, device.thread_limit);
  Stream stream(device, plan.fp32);
  // Set up before the first allocation, so a throw from a later create_buffer still frees the
  // buffers already made.
  SelfTestBuffers release{device, plan};
  plan.fft = create_buffer(device, 1024, MemKind::device, "Self-test allocation");
  plan.work = create_buffer(device, 1024, MemKind::device, "Self-test allocation");
  plan.twiddle = create_buffer(device, 64, MemKind::device, "Self-test allocation");

  std::vector<double> twiddles(8);
  for (int k = 0; k < 4; ++k) {
    const double t = 2.0 * std::numbers::pi * k / 8.0;
    twiddles[2 * k] = std::cos(t);
    twiddles[2 * k + 1] = -std::sin(t);
  }
  std::vector<double> input(128, 0.0);
  // Off the origin, the impulse gives an output that changes along one axis alone, so a missing
  // transpose shows up as wrong values.
  input[2] = 1.0;  // row 0, column 1
  upload_complex(stream, plan.twiddle, twiddles, "Self-test upload");
  upload_complex(stream, plan.fft, input, "Self-test upload");

  stream.begin();
  const int which = record_fft(stream, plan);
  stream.submit_and_wait("Self-test FFT");
  const std::vector<double> out = download_complex(stream, fft_result(plan, which), 128, "Self-test download");

  const double error = self_test_error(out);
  if (!(error < (plan.fp32 ? 1e-5 : 1e-12))) throw Error(-42, "Vulkan FFT self-test produced wrong results");
}

}  // namespace rv

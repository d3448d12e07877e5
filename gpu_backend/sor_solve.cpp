// roddier_sor_solve: the Poisson equation with reflecting edges over a
// masked grid by red-black SOR on the device, piston removed. Reports by
// message only; each call has its own stream and buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "interface_errors.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"
#include "vk_runtime.h"

namespace rv {
namespace {

// The kernel receives these bytes as they lie, so member order and R are part of its interface.
// Both forms take 56 bytes, but width sits at offset 36 with float and at 40 with double, so the
// struct must match the shader's precision.
template <class R>
struct SweepPush {
  std::uint64_t w, b, mask, delta;
  R omega;
  std::int32_t width, height, color, check;
};
struct StatsPush {
  std::uint64_t w, delta, mask, partial;
  std::int32_t total;
};
template <class R>
struct CenterPush {
  std::uint64_t w, mask;
  R mean;
  std::int32_t n;
};

// Caps the iterations recorded before a submit, which bounds the work in one submission. A check
// interval of 300 runs as 1-128, 129-256 and 257-300, with statistics only after the last part.
constexpr std::int32_t kSweepsPerSubmission = 128;

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

// All mask pixels reachable from the first one over 4-neighbours.
bool connected(std::int32_t w, std::int32_t h, const std::vector<std::uint32_t>& mask, std::size_t first,
               std::int64_t count) {
  std::vector<char> seen(mask.size(), 0);
  std::deque<std::size_t> queue{first};
  seen[first] = 1;
  std::int64_t reached = 0;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    ++reached;
    const std::int32_t x = static_cast<std::int32_t>(i % static_cast<std::size_t>(w));
    const std::int32_t y = static_cast<std::int32_t>(i / static_cast<std::size_t>(w));
    auto visit = [&](std::int32_t nx, std::int32_t ny) {
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
      const std::size_t j = static_cast<std::size_t>(ny) * static_cast<std::size_t>(w) + static_cast<std::size_t>(nx);
      if (!mask[j] || seen[j]) return;
      seen[j] = 1;
      queue.push_back(j);
    };
    visit(x - 1, y);
    visit(x + 1, y);
    visit(x, y - 1);
    visit(x, y + 1);
  }
  return reached == count;
}

struct SorBuffers {
  Device& device;
  Buffer field, rhs, change, mask, reductions;
  ~SorBuffers() {
    for (Buffer* b : {&field, &rhs, &change, &mask, &reductions}) destroy_buffer(device, *b);
  }
};

struct Outcome {
  std::int32_t iterations = 0;
  double change = 0;
  bool fp32 = false;
};

// One solve: the host's source and mask, the device buffers and the
// dispatches of the red-black sweeps.
class SorRun {
 public:
  SorRun(std::int32_t w, std::int32_t h, double omega)
      : w_(w),
        h_(h),
        total_(static_cast<std::int64_t>(w) * h),
        cells_(static_cast<std::size_t>(total_)),
        omega_(omega),
        device_(rv::device()),
        buffers_{device_, {}, {}, {}, {}, {}} {}

  // The source scaled onto the mask; refuses what the sweeps cannot solve.
  void prepare(const double* source, const std::uint8_t* maskIn, double scale);
  void upload_inputs();
  Outcome iterate(std::int32_t maxIterations, std::int32_t interval, double tolerance);
  void remove_piston();
  void download_field(double* output);

 private:
  void center(double mean);
  void sweep(std::int32_t color, bool check);
  // The G triples as the host adds them (FP32 pairs as high + low).
  void statistics(double& s1, double& s2, double& s3) const;
  // Mean, and the last sweep's change relative to the spread of the field.
  double check_statistics();

  const std::int32_t w_, h_;
  const std::int64_t total_;
  const std::size_t cells_;
  const double omega_;
  Device& device_;

  std::vector<double> b_;
  std::vector<std::uint32_t> mask_;
  std::int64_t count_ = 0;

  bool fp32_ = false;
  std::uint32_t groups_ = 0;
  std::unique_ptr<Stream> stream_;
  SorBuffers buffers_;
  double mean_ = 0;
};

// Runs once per object, because count_ adds up from zero and is not reset. Source values outside
// the mask are not read; inside it the scaled value is tested, which also catches an overflow from
// scale. The precision and group count fixed here are what the later steps depend on.
void SorRun::prepare(const double* source, const std::uint8_t* maskIn, double scale) {
  b_.assign(cells_, 0.0);
  mask_.assign(cells_, 0);
  std::size_t first = 0;
  for (std::size_t i = 0; i < cells_; ++i) {
    if (!maskIn[i]) continue;
    mask_[i] = 1;
    b_[i] = source[i] * scale;
    if (!std::isfinite(b_[i])) refuse("Non-finite source");
    if (count_++ == 0) first = i;
  }
  if (count_ == 0) refuse("Empty mask");
  // With reflecting edges each separate island would keep a free constant of its own, while the
  // solve removes just one mean.
  if (!connected(w_, h_, mask_, first, count_)) refuse("Disconnected mask: use CPU SOR");

  fp32_ = effective_precision(device_) == kFP32;
  if (!fp32_ && !device_.fp64) refuse("GPU without FP64 shader support (shaderFloat64): use FP32");
  // One group per 256 cells, rounded up and capped at 256: 1000 cells give 4 groups, 100000 give
  // 256 rather than 391. The count also sizes the reductions buffer, so the dispatches and the
  // host sum must use the same value.
  groups_ = static_cast<std::uint32_t>(std::min<std::int64_t>((total_ + 255) / 256, 256));
}

void SorRun::upload_inputs() {
  const std::uint64_t e = fp32_ ? 4 : 8;
  stream_ = std::make_unique<Stream>(device_, fp32_);
  Stream& stream = *stream_;
  buffers_.field = create_buffer(device_, cells_ * e, MemKind::device, "Allocate wavefront");
  buffers_.rhs = create_buffer(device_, cells_ * e, MemKind::device, "Allocate RHS");
  buffers_.change = create_buffer(device_, cells_ * e, MemKind::device, "Allocate change");
  buffers_.mask = create_buffer(device_, cells_ * 4, MemKind::device, "Allocate mask");
  // Each group gets three 8-byte slots, one double or one float pair each, hence 24 bytes in both
  // precisions. It is readback memory because statistics reads it through its mapping.
  buffers_.reductions = create_buffer(device_, groups_ * 24u, MemKind::readback, "Allocate reductions");
  if (fp32_) {
    const std::vector<float> narrow(b_.begin(), b_.end());
    stream.upload(buffers_.rhs, narrow.data(), cells_ * 4, "Upload source");
  } else {
    stream.upload(buffers_.rhs, b_.data(), cells_ * 8, "Upload source");
  }
  stream.upload(buffers_.mask, mask_.data(), cells_ * 4, "Upload mask");
  stream.begin();
  stream.fill_zero(buffers_.field);
  stream.fill_zero(buffers_.change);
  stream.submit_and_wait("Initialize wavefront");
}

// Only records the dispatch: the caller must have begun the stream and must add the barrier or the
// submit.
void SorRun::center(double mean) {
  if (fp32_) {
    CenterPush<float> push{buffers_.field.address, buffers_.mask.address, static_cast<float>(mean),
                           static_cast<std::int32_t>(total_)};
    stream_->dispatch_raw(Kernel::sor_center, &push, sizeof push, groups_, 1);
  } else {
    CenterPush<double> push{buffers_.field.address, buffers_.mask.address, mean, static_cast<std::int32_t>(total_)};
    stream_->dispatch_raw(Kernel::sor_center, &push, sizeof push, groups_, 1);
  }
}

void SorRun::sweep(std::int32_t color, bool check) {
  // A row holds at most (w + 1) / 2 cells of one colour, taken 32 per group, with 8 rows per
  // group. A 1000 by 1000 grid gives 500 cells per row, so 16 by 125 groups.
  const std::uint32_t sweepX = static_cast<std::uint32_t>(((w_ + 1) / 2 + 31) / 32);
  const std::uint32_t sweepY = static_cast<std::uint32_t>((h_ + 7) / 8);
  if (fp32_) {
    SweepPush<float> push{buffers_.field.address,
                          buffers_.rhs.address,
                          buffers_.mask.address,
                          buffers_.change.address,
                          static_cast<float>(omega_),
                          w_,
                          h_,
                          color,
                          check ? 1 : 0};
    stream_->dispatch_raw(Kernel::sor_sweep, &push, sizeof push, sweepX, sweepY);
  } else {
    SweepPush<double> push{buffers_.field.address,
                           buffers_.rhs.address,
                           buffers_.mask.address,
                           buffers_.change.address,
                           omega_,
                           w_,
                           h_,
                           color,
                           check ? 1 : 0};
    stream_->dispatch_raw(Kernel::sor_sweep, &push, sizeof push, sweepX, sweepY);
  }
}

// Slot k of group g starts at byte (3g + k) * 8, so the second sum of group 2 is at byte 56. The
// values are valid only after the stats dispatch has finished. Adding an FP32 pair in double keeps
// the low part that a float sum would lose.
void SorRun::statistics(double& s1, double& s2, double& s3) const {
  s1 = s2 = s3 = 0;
  const auto* bytes = static_cast<const unsigned char*>(buffers_.reductions.mapped);
  for (std::uint32_t g = 0; g < groups_; ++g)
    for (int k = 0; k < 3; ++k) {
      double v;
      const unsigned char* at = bytes + (3 * g + static_cast<std::uint32_t>(k)) * 8;
      if (fp32_) {
        float pair[2];
        std::memcpy(pair, at, sizeof pair);
        v = static_cast<double>(pair[0]) + static_cast<double>(pair[1]);
      } else {
        std::memcpy(&v, at, sizeof v);
      }
      (k == 0 ? s1 : k == 1 ? s2 : s3) += v;
    }
}

// Closes the submission that iterate began, so that the host can read the sums. With n = 4, s1 =
// 8, s2 = 20 and s3 = 0.04, the mean is 2, the variance 5 - 4 = 1 and the mean squared change
// 0.01, so r = 0.1.
double SorRun::check_statistics() {
  StatsPush push{buffers_.field.address, buffers_.change.address, buffers_.mask.address, buffers_.reductions.address,
                 static_cast<std::int32_t>(total_)};
  stream_->dispatch_raw(Kernel::sor_stats, &push, sizeof push, groups_, 1);
  stream_->submit_and_wait("Synchronize SOR");
  double s1, s2, s3;
  statistics(s1, s2, s3);
  if (!std::isfinite(s1) || !std::isfinite(s2) || !std::isfinite(s3)) refuse("Non-finite SOR statistics");
  const double n = static_cast<double>(count_);
  mean_ = s1 / n;
  const double variance = s2 / n - mean_ * mean_;
  // A flat field, or rounding, can make the variance zero or negative; r is then 0, which iterate
  // counts as below a positive tolerance.
  const double r = variance > 0 ? std::sqrt((s3 / n) / variance) : 0.0;
  if (!std::isfinite(r)) refuse("Invalid relative change");
  return r;
}

// Each pass of the loop records one submission, ending at the next multiple of interval, at
// maxIterations or after 128 iterations, whichever comes first. Statistics run only when one of
// the first two is reached, so the last iteration is always checked and mean_ is current on
// return. The counter is 64-bit because k steps past maxIterations, which may be the int32
// maximum.
Outcome SorRun::iterate(std::int32_t maxIterations, std::int32_t interval, double tolerance) {
  Stream& stream = *stream_;
  Outcome out;
  out.fp32 = fp32_;
  bool centre = false;
  std::int32_t below = 0;
  for (std::int64_t k = 1; k <= maxIterations;) {
    const std::int64_t c = (k + interval - 1) / interval * interval;
    const std::int64_t end = std::min<std::int64_t>(c, maxIterations);
    const std::int64_t last = std::min<std::int64_t>(k + kSweepsPerSubmission - 1, end);
    stream.begin();
    // The mean of the previous check is taken out before sweeping goes on. After the final check
    // this is left pending, and remove_piston does it.
    if (centre) {
      center(mean_);
      stream.barrier();
      centre = false;
    }
    for (std::int64_t i = k; i <= last; ++i) {
      // Both colours get the check flag only in the iteration whose change the statistics will
      // read. The barrier between them makes the second colour see the first colour's new values.
      sweep(0, i == end);
      stream.barrier();
      sweep(1, i == end);
      stream.barrier();
    }
    if (last == end) {
      const double r = check_statistics();
      out.iterations = static_cast<std::int32_t>(end);
      out.change = r;
      centre = true;
      // A tolerance of 0 turns early stopping off. Two checks in a row must be below: ratios of
      // 0.9, 1.2, 0.8 and 0.7 times the tolerance stop at the fourth.
      if (tolerance > 0 && c < maxIterations) {
        below = r < tolerance ? below + 1 : 0;
        if (below == 2) break;
      }
    } else {
      stream.submit_and_wait("SOR sweeps");
    }
    k = last + 1;
  }
  return out;
}

void SorRun::remove_piston() {
  stream_->begin();
  center(mean_);
  stream_->submit_and_wait("Piston removal");
}

void SorRun::download_field(double* output) {
  std::vector<double> field(cells_);
  if (fp32_) {
    std::vector<float> narrow(cells_);
    stream_->download(narrow.data(), buffers_.field, cells_ * 4, "Download wavefront");
    std::copy(narrow.begin(), narrow.end(), field.begin());
  } else {
    stream_->download(field.data(), buffers_.field, cells_ * 8, "Download wavefront");
  }
  // Tested before the copy, so a refused result leaves the caller's array untouched.
  for (double v : field)
    if (!std::isfinite(v)) refuse("Non-finite wavefront");
  std::copy(field.begin(), field.end(), output);
}

Outcome solve(std::int32_t w, std::int32_t h, const double* source, const std::uint8_t* maskIn,
              std::int32_t maxIterations, std::int32_t interval, double scale, double omega, double tolerance,
              double* output) {
  const std::int64_t total = static_cast<std::int64_t>(w) * h;
  if (w <= 0 || h <= 0 || !source || !maskIn || !output || total > 2147483391)
    refuse("Invalid dimensions or null pointer");
  // Must come before the clamp, which would let a NaN omega through. A finite omega outside the
  // range is adjusted rather than refused: 2.5 becomes 1.95.
  if (!std::isfinite(scale) || !std::isfinite(omega) || !std::isfinite(tolerance) || tolerance < 0 || interval < 1)
    refuse("Invalid SOR parameters");
  omega = std::clamp(omega, 1.0, 1.95);
  if (maxIterations < 1) maxIterations = 1;

  SorRun run(w, h, omega);
  run.prepare(source, maskIn, scale);
  run.upload_inputs();
  const Outcome out = run.iterate(maxIterations, interval, tolerance);
  run.remove_piston();
  run.download_field(output);
  return out;
}

}  // namespace
}  // namespace rv

// Exceptions must not cross the C interface, so each one becomes a message and a return of 0. The
// results are zeroed first and filled only on success; null result pointers are tested inside the
// try so that they too are reported by message.
extern "C" int32_t roddier_sor_solve(int32_t width, int32_t height, const double* source, const uint8_t* mask,
                                     int32_t maxIterations, int32_t checkInterval, double scale, double omega,
                                     double tolerance, double* output, int32_t* iterations, double* relativeChange,
                                     char* message, int32_t messageSize) {
  if (iterations) *iterations = 0;
  if (relativeChange) *relativeChange = 0;
  rv::copy_text(message, messageSize, "");
  try {
    if (!iterations || !relativeChange) throw std::runtime_error("Invalid dimensions or null pointer");
    const rv::Outcome out = rv::solve(width, height, source, mask, maxIterations, checkInterval, scale, omega,
                                      tolerance, output);
    *iterations = out.iterations;
    *relativeChange = out.change;
    rv::copy_text(message, messageSize, out.fp32 ? "Vulkan Red-Black SOR FP32" : "Vulkan Red-Black SOR");
    return 1;
  } catch (const std::exception& e) {
    rv::copy_text(message, messageSize, e.what());
  } catch (...) {
    rv::copy_text(message, messageSize, "Unknown SOR exception");
  }
  return 0;
}

// roddier_sor_solve: the Poisson equation with reflecting edges over a
// masked grid by red-black SOR on the device, piston removed. Reports by
// message only; each call has its own stream and buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "interface_errors.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"
#include "vk_runtime.h"

namespace rv {
namespace {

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

Outcome solve(std::int32_t w, std::int32_t h, const double* source, const std::uint8_t* maskIn,
              std::int32_t maxIterations, std::int32_t interval, double scale, double omega, double tolerance,
              double* output) {
  const std::int64_t total = static_cast<std::int64_t>(w) * h;
  if (w <= 0 || h <= 0 || !source || !maskIn || !output || total > 2147483391)
    refuse("Invalid dimensions or null pointer");
  if (!std::isfinite(scale) || !std::isfinite(omega) || !std::isfinite(tolerance) || tolerance < 0 || interval < 1)
    refuse("Invalid SOR parameters");
  omega = std::clamp(omega, 1.0, 1.95);
  if (maxIterations < 1) maxIterations = 1;
  Device& device = rv::device();

  const std::size_t cells = static_cast<std::size_t>(total);
  std::vector<double> b(cells, 0.0);
  std::vector<std::uint32_t> mask(cells, 0);
  std::int64_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    if (!maskIn[i]) continue;
    mask[i] = 1;
    b[i] = source[i] * scale;
    if (!std::isfinite(b[i])) refuse("Non-finite source");
    if (count++ == 0) first = i;
  }
  if (count == 0) refuse("Empty mask");
  if (!connected(w, h, mask, first, count)) refuse("Disconnected mask: use CPU SOR");

  const bool fp32 = effective_precision(device) == kFP32;
  if (!fp32 && !device.fp64) refuse("GPU without FP64 shader support (shaderFloat64): use FP32");
  const std::uint64_t e = fp32 ? 4 : 8;
  const std::uint32_t groups =
      static_cast<std::uint32_t>(std::min<std::int64_t>((total + 255) / 256, 256));

  Stream stream(device, fp32);
  SorBuffers buffers{device, {}, {}, {}, {}, {}};
  buffers.field = create_buffer(device, cells * e, MemKind::device, "Allocate wavefront");
  buffers.rhs = create_buffer(device, cells * e, MemKind::device, "Allocate RHS");
  buffers.change = create_buffer(device, cells * e, MemKind::device, "Allocate change");
  buffers.mask = create_buffer(device, cells * 4, MemKind::device, "Allocate mask");
  buffers.reductions = create_buffer(device, groups * 24u, MemKind::readback, "Allocate reductions");
  if (fp32) {
    const std::vector<float> narrow(b.begin(), b.end());
    stream.upload(buffers.rhs, narrow.data(), cells * 4, "Upload source");
  } else {
    stream.upload(buffers.rhs, b.data(), cells * 8, "Upload source");
  }
  stream.upload(buffers.mask, mask.data(), cells * 4, "Upload mask");
  stream.begin();
  stream.fill_zero(buffers.field);
  stream.fill_zero(buffers.change);
  stream.submit_and_wait("Initialize wavefront");

  auto center = [&](double mean) {
    if (fp32) {
      CenterPush<float> push{buffers.field.address, buffers.mask.address, static_cast<float>(mean),
                             static_cast<std::int32_t>(total)};
      stream.dispatch_raw(Kernel::sor_center, &push, sizeof push, groups, 1);
    } else {
      CenterPush<double> push{buffers.field.address, buffers.mask.address, mean, static_cast<std::int32_t>(total)};
      stream.dispatch_raw(Kernel::sor_center, &push, sizeof push, groups, 1);
    }
  };
  const std::uint32_t sweepX = static_cast<std::uint32_t>(((w + 1) / 2 + 31) / 32);
  const std::uint32_t sweepY = static_cast<std::uint32_t>((h + 7) / 8);
  auto sweep = [&](std::int32_t color, bool check) {
    if (fp32) {
      SweepPush<float> push{buffers.field.address, buffers.rhs.address, buffers.mask.address, buffers.change.address,
                            static_cast<float>(omega), w, h, color, check ? 1 : 0};
      stream.dispatch_raw(Kernel::sor_sweep, &push, sizeof push, sweepX, sweepY);
    } else {
      SweepPush<double> push{buffers.field.address, buffers.rhs.address, buffers.mask.address, buffers.change.address,
                             omega, w, h, color, check ? 1 : 0};
      stream.dispatch_raw(Kernel::sor_sweep, &push, sizeof push, sweepX, sweepY);
    }
  };
  // The G triples as the host adds them (FP32 pairs as high + low).
  auto statistics = [&](double& s1, double& s2, double& s3) {
    s1 = s2 = s3 = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffers.reductions.mapped);
    for (std::uint32_t g = 0; g < groups; ++g)
      for (int k = 0; k < 3; ++k) {
        double v;
        const unsigned char* at = bytes + (3 * g + static_cast<std::uint32_t>(k)) * 8;
        if (fp32) {
          float pair[2];
          std::memcpy(pair, at, sizeof pair);
          v = static_cast<double>(pair[0]) + static_cast<double>(pair[1]);
        } else {
          std::memcpy(&v, at, sizeof v);
        }
        (k == 0 ? s1 : k == 1 ? s2 : s3) += v;
      }
  };

  Outcome out;
  out.fp32 = fp32;
  double mean = 0;
  bool centre = false;
  std::int32_t below = 0;
  const double n = static_cast<double>(count);
  for (std::int64_t k = 1; k <= maxIterations;) {
    const std::int64_t c = (k + interval - 1) / interval * interval;
    const std::int64_t end = std::min<std::int64_t>(c, maxIterations);
    const std::int64_t last = std::min<std::int64_t>(k + kSweepsPerSubmission - 1, end);
    stream.begin();
    if (centre) {
      center(mean);
      stream.barrier();
      centre = false;
    }
    for (std::int64_t i = k; i <= last; ++i) {
      sweep(0, i == end);
      stream.barrier();
      sweep(1, i == end);
      stream.barrier();
    }
    if (last == end) {
      StatsPush push{buffers.field.address, buffers.change.address, buffers.mask.address, buffers.reductions.address,
                     static_cast<std::int32_t>(total)};
      stream.dispatch_raw(Kernel::sor_stats, &push, sizeof push, groups, 1);
      stream.submit_and_wait("Synchronize SOR");
      double s1, s2, s3;
      statistics(s1, s2, s3);
      if (!std::isfinite(s1) || !std::isfinite(s2) || !std::isfinite(s3)) refuse("Non-finite SOR statistics");
      mean = s1 / n;
      const double variance = s2 / n - mean * mean;
      const double r = variance > 0 ? std::sqrt((s3 / n) / variance) : 0.0;
      if (!std::isfinite(r)) refuse("Invalid relative change");
      out.iterations = static_cast<std::int32_t>(end);
      out.change = r;
      centre = true;
      if (tolerance > 0 && c < maxIterations) {
        below = r < tolerance ? below + 1 : 0;
        if (below == 2) break;
      }
    } else {
      stream.submit_and_wait("SOR sweeps");
    }
    k = last + 1;
  }
  stream.begin();
  center(mean);
  stream.submit_and_wait("Piston removal");

  std::vector<double> field(cells);
  if (fp32) {
    std::vector<float> narrow(cells);
    stream.download(narrow.data(), buffers.field, cells * 4, "Download wavefront");
    std::copy(narrow.begin(), narrow.end(), field.begin());
  } else {
    stream.download(field.data(), buffers.field, cells * 8, "Download wavefront");
  }
  for (double v : field)
    if (!std::isfinite(v)) refuse("Non-finite wavefront");
  std::copy(field.begin(), field.end(), output);
  return out;
}

}  // namespace
}  // namespace rv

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

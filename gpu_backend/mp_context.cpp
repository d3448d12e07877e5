// The multi-plane context: one pupil of points on an n x n grid, any
// number of detector planes with affine maps, and the forward model with
// the pruned FFT (only pupil rows, then only the footprint's rows).
#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "contexts.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"

namespace rv {
namespace {

template <class R>
struct FillPush {
  std::uint64_t opd, defocus, amp, grid_index, fft;
  R wavelength_nm;
  std::int32_t point_count;
};
#pragma pack(push, 4)
struct SamplePush64 {
  std::uint64_t field, model;
  double ax0, axa, axb, ay0, aya, ayb, scale;
  std::int32_t width, height, k, log2n;
};
struct SamplePush32 {
  std::uint64_t field, model;
  float ax0[2], axa[2], axb[2], ay0[2], aya[2], ayb[2];
  float scale;
  std::int32_t width, height, k, log2n;
};
#pragma pack(pop)

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

void pair_of(double v, float out[2]) {
  out[0] = static_cast<float>(v);
  out[1] = static_cast<float>(v - static_cast<double>(out[0]));
}

Buffer allocate(MpContext& ctx, std::uint64_t bytes, const char* label) {
  return create_buffer(*ctx.core->device, bytes, MemKind::device, label);
}

// Runs an export on a context: success empties the context's text.
template <class F>
std::int32_t on_mp(MpContext* ctx, F&& body) noexcept {
  return mp_guarded<std::int32_t>(ctx, 0, [&] {
    body();
    if (ctx) ctx->error[0] = '\0';
    return 1;
  });
}

// The FFT rows (spectrum columns X) the plane's footprint needs: start and
// count, or all n rows.
void plane_window(const MpContext& ctx, const MpPlane& p, std::int32_t& start, std::int32_t& count) {
  const double amax = static_cast<double>(p.subsamples) * p.width - 1;
  const double bmax = static_cast<double>(p.subsamples) * p.height - 1;
  double lo = 1e300, hi = -1e300;
  for (const double a : {0.0, amax})
    for (const double b : {0.0, bmax}) {
      const double x = std::clamp(p.x0 + p.xa * a + p.xb * b, -1e300, 1e300);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  const std::int32_t n = ctx.core->n;
  if (lo > -1e299 && hi < 1e299 && hi - lo <= n && std::floor(lo) > 1 && std::floor(hi) + 3 < n) {
    start = static_cast<std::int32_t>(std::floor(lo)) - 2;
    count = static_cast<std::int32_t>(std::floor(hi) - std::floor(lo)) + 6;
    return;
  }
  start = 0;
  count = n;
}

void build_map(MpContext& ctx, MpPlane& p) {
  const double* g = p.geometry;
  const double k = p.subsamples;
  const double h = g[8];
  const double fx = g[6] != 0 ? -1.0 : 1.0, fy = g[7] != 0 ? -1.0 : 1.0;
  const double c = g[10] != 0 ? g[4] : 1.0, s = g[10] != 0 ? g[5] : 0.0;
  const double half = ctx.core->n / 2.0;
  const double u0 = 0.5 / k - 0.5;
  const double P = fx * g[2] * (u0 - g[0]), Q = fy * g[3] * (u0 - g[1]);
  p.x0 = half - (c * P - s * Q) / h;
  p.y0 = half - (s * P + c * Q) / h;
  p.xa = -c * fx * g[2] / (k * h);
  p.xb = s * fy * g[3] / (k * h);
  p.ya = -s * fx * g[2] / (k * h);
  p.yb = -c * fy * g[3] / (k * h);
  const double det = p.xa * p.yb - p.xb * p.ya;
  p.ix = p.yb / det;
  p.iy = -p.xb / det;
  p.jx = -p.ya / det;
  p.jy = p.xa / det;
  if (!std::isfinite(p.ix) || !std::isfinite(p.jy)) refuse("mp_set_plane: singular detector map");
  p.i0 = -(p.ix * p.x0 + p.iy * p.y0);
  p.j0 = -(p.jx * p.x0 + p.jy * p.y0);
}

void forward(MpContext& ctx, std::int32_t index, double* image) {
  RoddierVkContext& core = *ctx.core;
  Device& device = *core.device;
  Stream& s = *core.stream;
  MpPlane& p = ctx.planes[static_cast<std::size_t>(index)];
  const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
  if (ctx.pixel_capacity < pixels) {
    destroy_buffer(device, ctx.model);
    ctx.pixel_capacity = 0;
    ctx.model = allocate(ctx, pixels * core.element, "Allocate pixel buffer");
    ctx.pixel_capacity = pixels;
  }
  const bool pruned = core.fft.shared_rows;
  const Buffer& target = pruned ? ctx.pupil : core.fft.fft;
  s.begin();
  if (!pruned) {
    s.fill_zero(target);
    s.barrier();
  }
  const std::uint32_t fillGroups = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>((static_cast<std::uint64_t>(ctx.point_count) + 255) / 256, 1), device.group_limit));
  if (core.fp32) {
    FillPush<float> push{ctx.opd.address, p.defocus.address, ctx.amplitude.address, ctx.grid_index.address,
                         target.address, static_cast<float>(ctx.wavelength), ctx.point_count};
    s.dispatch_raw(Kernel::mp_fill, &push, sizeof push, fillGroups, 1);
  } else {
    FillPush<double> push{ctx.opd.address, p.defocus.address, ctx.amplitude.address, ctx.grid_index.address,
                          target.address, ctx.wavelength, ctx.point_count};
    s.dispatch_raw(Kernel::mp_fill, &push, sizeof push, fillGroups, 1);
  }
  s.barrier();
  if (pruned) {
    std::int32_t start = 0, count = 0;
    plane_window(ctx, p, start, count);
    record_rows(s, core.fft, ctx.pupil, ctx.fft_a, ctx.first_row, ctx.row_span, true);
    record_rows(s, core.fft, ctx.fft_a, ctx.field, start, count, false);
  } else {
    const Buffer& result = fft_result(core.fft, record_fft(s, core.fft));
    s.copy(result, 0, ctx.field, 0, ctx.field.size);
    s.barrier();
  }
  const std::uint32_t groups = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>((pixels + 255) / 256, 1), device.group_limit));
  if (core.fp32) {
    SamplePush32 push{};
    push.field = ctx.field.address;
    push.model = ctx.model.address;
    pair_of(p.x0, push.ax0);
    pair_of(p.xa, push.axa);
    pair_of(p.xb, push.axb);
    pair_of(p.y0, push.ay0);
    pair_of(p.ya, push.aya);
    pair_of(p.yb, push.ayb);
    push.scale = static_cast<float>(p.geometry[9]);
    push.width = p.width;
    push.height = p.height;
    push.k = p.subsamples;
    push.log2n = core.log2n;
    s.dispatch_raw(Kernel::mp_sample, &push, sizeof push, groups, 1);
  } else {
    SamplePush64 push{ctx.field.address, ctx.model.address, p.x0, p.xa, p.xb, p.y0, p.ya, p.yb, p.geometry[9],
                      p.width, p.height, p.subsamples, core.log2n};
    s.dispatch_raw(Kernel::mp_sample, &push, sizeof push, groups, 1);
  }
  s.submit_and_wait("Multi-plane forward");
  if (core.fp32) {
    std::vector<float> narrow(pixels);
    s.download(narrow.data(), ctx.model, pixels * 4, "Multi-plane forward");
    std::copy(narrow.begin(), narrow.end(), image);
  } else {
    s.download(image, ctx.model, pixels * 8, "Multi-plane forward");
  }
  ctx.last_forwarded = index;
}

}  // namespace
}  // namespace rv

MpContext::~MpContext() {
  if (!core || !core->device) return;
  rv::Device& d = *core->device;
  for (rv::Buffer* b : {&pupil, &fft_a, &fft_b, &field, &grid_index, &amplitude, &opd, &gradient, &model})
    rv::destroy_buffer(d, *b);
  for (rv::MpPlane& p : planes) rv::destroy_buffer(d, p.defocus);
}

using namespace rv;

extern "C" {

MpContext* mp_create(int32_t n, int32_t points, const int32_t* index, const double* amplitude, int32_t planes,
                     double wavelengthNm) {
  thread_mp_error()[0] = '\0';
  MpContext* ctx = nullptr;
  try {
    if (n < 2 || points < 1 || !index || !amplitude || !(wavelengthNm > 0) || planes < 1)
      refuse("mp_create: invalid arguments");
    if ((n & (n - 1)) != 0) refuse("mp_create: Vulkan backend supports power-of-two FFT grids only");
    ctx = new (std::nothrow) MpContext;
    if (!ctx) refuse("mp_create: host allocation failed");
    Device& device = rv::device();
    const std::int32_t precision = effective_precision(device);
    if (precision == kFP64 && !device.fp64) refuse("GPU without FP64 shader support (shaderFloat64): use FP32");
    ctx->core = std::make_unique<RoddierVkContext>();
    RoddierVkContext& core = *ctx->core;
    core.n = n;
    while ((1 << core.log2n) < n) ++core.log2n;
    core.wavelength = wavelengthNm;
    core.fp32 = precision == kFP32;
    core.element = core.fp32 ? 4 : 8;
    core.stream = std::make_unique<Stream>(device, core.fp32);
    core.device = &device;
    core.fft.n = n;
    core.fft.fp32 = core.fp32;
    choose_fft_method(device, core.fft);
    const std::uint64_t e = core.element;
    const std::uint64_t cells = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n);
    const std::uint64_t count = static_cast<std::uint64_t>(points);
    core.fft.fft = allocate(*ctx, cells * 2 * e, "Allocate FFT buffer");
    core.fft.work = allocate(*ctx, cells * 2 * e, "Allocate FFT work buffer");
    core.fft.twiddle = allocate(*ctx, static_cast<std::uint64_t>(n / 2) * 2 * e, "Allocate twiddles");
    ctx->field = allocate(*ctx, cells * 2 * e, "Allocate field");
    ctx->grid_index = allocate(*ctx, count * 4, "Allocate grid index");
    ctx->amplitude = allocate(*ctx, count * e, "Allocate amplitude");
    ctx->opd = allocate(*ctx, count * e, "Allocate wavefront");
    ctx->gradient = allocate(*ctx, count * e, "Allocate gradient");
    // A duplicate would be written twice in the fill and counted twice in
    // the gradient.
    std::set<std::int32_t> seen;
    for (std::int32_t p = 0; p < points; ++p) {
      if (index[p] < 0 || static_cast<std::uint64_t>(index[p]) >= cells) refuse("mp_create: grid index out of range");
      if (!seen.insert(index[p]).second) refuse("mp_create: duplicate grid index");
    }
    const std::vector<double> twiddles = make_twiddles(n);
    upload_real(core, core.fft.twiddle, twiddles.data(), twiddles.size(), "Upload twiddles");
    core.stream->upload(ctx->grid_index, index, count * 4, "Upload grid index");
    ctx->centre = n / 2.0;
    std::vector<double> signed_amplitude(amplitude, amplitude + points);
    std::int32_t lo = n, hi = -1;
    for (std::int32_t p = 0; p < points; ++p) {
      const std::int32_t row = index[p] / n, column = index[p] % n;
      if ((row + column) % 2 != 0) signed_amplitude[static_cast<std::size_t>(p)] = -signed_amplitude[static_cast<std::size_t>(p)];
      lo = std::min(lo, row);
      hi = std::max(hi, row);
    }
    ctx->first_row = lo;
    ctx->row_span = hi - lo + 1;
    upload_real(core, ctx->amplitude, signed_amplitude.data(), count, "Upload amplitude");
    if (core.fft.shared_rows) {
      ctx->pupil = allocate(*ctx, cells * 2 * e, "Allocate pupil buffer");
      ctx->fft_a = allocate(*ctx, cells * 2 * e, "Allocate FFT buffer");
      ctx->fft_b = allocate(*ctx, cells * 2 * e, "Allocate FFT buffer");
      core.stream->begin();
      core.stream->fill_zero(ctx->pupil);
      core.stream->fill_zero(ctx->fft_a);
      core.stream->fill_zero(ctx->fft_b);
      core.stream->submit_and_wait("Clear buffers");
    }
    ctx->point_count = points;
    ctx->plane_count = planes;
    ctx->wavelength = wavelengthNm;
    ctx->planes.resize(static_cast<std::size_t>(planes));
    ctx->last_forwarded = -1;
    return ctx;
  } catch (...) {
    mp_fail_current(nullptr);
  }
  delete ctx;
  return nullptr;
}

void mp_destroy(MpContext* ctx) {
  try {
    delete ctx;
  } catch (...) {
  }
}

int32_t mp_set_plane(MpContext* ctx, int32_t plane, int32_t width, int32_t height, int32_t subsamples,
                     const double* geometry, const double* defocus) {
  return on_mp(ctx, [&] {
    if (plane < 0 || !ctx || !geometry || subsamples < 1 || subsamples > 32 || width < 1 || height < 1 ||
        plane >= ctx->plane_count)
      refuse("mp_set_plane: invalid arguments");
    for (int i = 0; i < VANTOR_MP_GEOMETRY_COUNT; ++i)
      if (!std::isfinite(geometry[i])) refuse("mp_set_plane: non-finite geometry");
    if (!(geometry[8] > 0)) refuse("mp_set_plane: invalid FFT step");
    RoddierVkContext& core = *ctx->core;
    MpPlane& p = ctx->planes[static_cast<std::size_t>(plane)];
    if (defocus) {
      const std::size_t count = static_cast<std::size_t>(ctx->point_count);
      if (!p.defocus.buffer) p.defocus = allocate(*ctx, count * core.element, "Allocate defocus");
      if (core.fp32) {
        // Whole waves dropped before narrowing keep the phase exact in floats.
        std::vector<double> reduced(defocus, defocus + count);
        for (double& d : reduced) d -= ctx->wavelength * std::floor(d / ctx->wavelength + 0.5);
        upload_real(core, p.defocus, reduced.data(), count, "Upload defocus");
      } else {
        upload_real(core, p.defocus, defocus, count, "Upload defocus");
      }
    } else if (!p.defocus.buffer) {
      refuse("mp_set_plane: defocus missing");
    }
    p.set = false;
    p.width = width;
    p.height = height;
    p.subsamples = subsamples;
    std::copy(geometry, geometry + VANTOR_MP_GEOMETRY_COUNT, p.geometry);
    build_map(*ctx, p);
    p.set = true;
    if (ctx->last_forwarded == plane) ctx->last_forwarded = -1;
  });
}

int32_t mp_set_opd(MpContext* ctx, const double* opd) {
  return on_mp(ctx, [&] {
    if (!ctx || !opd) refuse("mp_set_opd: invalid arguments");
    ctx->opd_set = false;
    upload_real(*ctx->core, ctx->opd, opd, static_cast<std::size_t>(ctx->point_count), "Upload wavefront");
    ctx->opd_set = true;
    ctx->last_forwarded = -1;
  });
}

int32_t mp_forward(MpContext* ctx, int32_t plane, double* image) {
  return on_mp(ctx, [&] {
    if (plane < 0 || !ctx || !image || plane >= ctx->plane_count) refuse("mp_forward: invalid arguments");
    if (!ctx->planes[static_cast<std::size_t>(plane)].set || !ctx->opd_set)
      refuse("mp_forward: plane or wavefront not set");
    forward(*ctx, plane, image);
  });
}

int32_t mp_get_precision(MpContext* ctx) {
  if (!ctx) return -1;
  return ctx->core->fp32 ? 1 : 0;
}

}  // extern "C"

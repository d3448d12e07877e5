// The DM pair context: one INTRA/EXTRA pair's diffraction model on the
// device (pupil fill, FFT, detector resampling, plane errors) and the
// cuda_ exports that set it up and evaluate it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "contexts.h"
#include "environment.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"

namespace rv {
namespace {

// Push-constant blocks (scalar layout; R is the kernel's real).
template <class R>
struct TrialPush {
  // The 8-byte addresses lead, so no gap falls between fields for either real type. Both versions
  // are 56 bytes, the float one with 4 bytes of tail padding.
  std::uint64_t trial, wavefront, mode, px, py;
  R offset;
  std::int32_t width, count;
};
// There is one wavefront address where TrialPush has a target and a source, because the apply
// kernel changes that buffer in place.
template <class R>
struct ApplyPush {
  std::uint64_t wavefront, mode, px, py;
  R offset;
  std::int32_t width, count;
};
template <class R>
struct FillPush {
  std::uint64_t wf, bx, by, bu, bv, defocus, grid_index, fft;
  R wavelength_nm;
  std::int32_t width, point_count;
};
// k2 receives the square of the subsample count. With pad the four integers fill 16 bytes, so the
// 88 bytes sent have no unset tail.
struct ResamplePush {
  std::uint64_t fft, off00, off10, off01, off11, frac_x, frac_y, intensity, partial;
  std::int32_t count, log2n, k2, pad;
};
struct SsePush {
  std::uint64_t intensity, observed, flux, partial;
  std::int32_t count;
};
// Serves two passes of record_plane: the flux sum and the error total. count is the number of
// partial sums, which equals the group count of the pass before, not the number of pixels.
struct ReducePush {
  std::uint64_t partial, outp, flux;
  std::int32_t count, check_flux;
};

// The partial buffer of allocate_all has 1024 bytes, which is 128 sums of 8 bytes, one for each
// group. A higher cap needs a larger buffer.
constexpr std::uint32_t kMaxSumGroups = 128;

[[noreturn]] void raise(std::int32_t code, const char* text) { throw Error(code, text); }

bool is_finite(double v) { return std::isfinite(v); }
// The range is half open: a fraction of 1.0 is refused, as it belongs to the next cell with
// fraction 0. NaN is refused too.
bool unit_fraction(double v) { return std::isfinite(v) && v >= 0.0 && v < 1.0; }

// One group per 256 items, rounded up, at least one and at most the device's limit: 1000 items
// give 1255 / 256 = 4 groups.
std::uint32_t capped_groups(const Device& device, std::uint64_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>((count + 255) / 256, 1), device.group_limit));
}

// Same rounding as capped_groups but with the cap set by the partial buffer: 40000 pixels would
// need 157 groups and get 128.
std::uint32_t sum_groups(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>((count + 255) / 256, 1),
                                                            kMaxSumGroups));
}

Buffer allocate(RoddierVkContext& ctx, std::uint64_t bytes, const char* label, MemKind kind = MemKind::device) {
  return create_buffer(*ctx.device, bytes, kind, label);
}

// cuda_set_active_pixels and cuda_upload_modes call this on their first use too, before those
// buffers have been allocated, so an empty Buffer must stay acceptable here.
void release(RoddierVkContext& ctx, Buffer& buffer) {
  if (ctx.device) destroy_buffer(*ctx.device, buffer);
}

}  // namespace

// count is in reals, and the target must have been sized with ctx.element: 8 bytes per value in
// FP64, 4 in FP32, where the doubles are rounded to floats on the host first.
void upload_real(RoddierVkContext& ctx, const Buffer& buffer, const double* values, std::size_t count,
                 const char* label) {
  if (!ctx.fp32) {
    ctx.stream->upload(buffer, values, count * sizeof(double), label);
    return;
  }
  const std::vector<float> narrow(values, values + count);
  ctx.stream->upload(buffer, narrow.data(), count * sizeof(float), label);
}

namespace {

void upload_int(RoddierVkContext& ctx, const Buffer& buffer, const std::int32_t* values, std::size_t count,
                const char* label) {
  ctx.stream->upload(buffer, values, count * sizeof(std::int32_t), label);
}

// The length of each detector map, and so of the offset and fraction arrays given to
// cuda_set_plane_params: 10000 pixels with 2 subsamples per side give 40000.
std::uint64_t subsample_count(const RoddierVkContext& ctx) {
  return static_cast<std::uint64_t>(ctx.pixel_count) * static_cast<std::uint64_t>(ctx.subsamples * ctx.subsamples);
}

// Each subsample takes four 4-byte offsets and two reals, that is 32 bytes per plane in FP64 and
// 24 in FP32. The sizes follow ctx.subsamples, which must be set before the call.
void allocate_detector_maps(RoddierVkContext& ctx, DmPlane& plane) {
  const std::uint64_t count = subsample_count(ctx);
  plane.off00 = allocate(ctx, count * 4, "Allocate off00");
  plane.off10 = allocate(ctx, count * 4, "Allocate off10");
  plane.off01 = allocate(ctx, count * 4, "Allocate off01");
  plane.off11 = allocate(ctx, count * 4, "Allocate off11");
  plane.frac_x = allocate(ctx, count * ctx.element, "Allocate fracX");
  plane.frac_y = allocate(ctx, count * ctx.element, "Allocate fracY");
}

// defocus is left alone: its length depends on the pupil count, so it survives a change of the
// subsample count.
void release_detector_maps(RoddierVkContext& ctx, DmPlane& plane) {
  for (Buffer* b : {&plane.off00, &plane.off10, &plane.off01, &plane.off11, &plane.frac_x, &plane.frac_y})
    release(ctx, *b);
}

// Allocates what the creation arguments determine; the active pixel and mode buffers wait for
// their own calls. When one allocation throws, the earlier ones are freed by the destructor, which
// cuda_create_context triggers. For n = 1024 in FP64 the FFT and work buffers take 16 MiB each.
void allocate_all(RoddierVkContext& ctx) {
  const std::uint64_t e = ctx.element;
  const std::uint64_t cells = static_cast<std::uint64_t>(ctx.n) * static_cast<std::uint64_t>(ctx.n);
  const std::uint64_t pupil = static_cast<std::uint64_t>(ctx.pupil_count);
  const std::uint64_t pixels = static_cast<std::uint64_t>(ctx.pixel_count);
  ctx.fft.fft = allocate(ctx, cells * 2 * e, "Allocate FFT buffer");
  ctx.fft.work = allocate(ctx, cells * 2 * e, "Allocate FFT work buffer");
  ctx.fft.twiddle = allocate(ctx, static_cast<std::uint64_t>(ctx.n / 2) * 2 * e, "Allocate twiddles");
  ctx.grid_index = allocate(ctx, pupil * 4, "Allocate grid index");
  ctx.bx = allocate(ctx, pupil * 4, "Allocate BX");
  ctx.by = allocate(ctx, pupil * 4, "Allocate BY");
  ctx.bu = allocate(ctx, pupil * e, "Allocate BU");
  ctx.bv = allocate(ctx, pupil * e, "Allocate BV");
  ctx.wavefront = allocate(ctx, pixels * e, "Allocate wavefront");
  ctx.trial = allocate(ctx, pixels * e, "Allocate trial");
  ctx.intra = allocate(ctx, pixels * e, "Allocate intra image");
  ctx.extra = allocate(ctx, pixels * e, "Allocate extra image");
  ctx.intensity = allocate(ctx, pixels * e, "Allocate intensity");
  // Reduced values take 8 bytes in both precisions, so this size does not depend on ctx.element.
  ctx.flux = allocate(ctx, 8, "Allocate flux");
  ctx.partial = allocate(ctx, 1024, "Allocate partial sums");
  ctx.sse = allocate(ctx, 16, "Allocate SSE pair", MemKind::readback);
  for (DmPlane& plane : ctx.planes) {
    plane.defocus = allocate(ctx, pupil * e, "Allocate defocus");
    allocate_detector_maps(ctx, plane);
  }
}

// Records the model of one plane for the wavefront in source and its
// error into SSE slot `slot`, with a barrier after every step.
void record_plane(RoddierVkContext& ctx, int plane, const Buffer& source, int slot) {
  Stream& s = *ctx.stream;
  const DmPlane& p = ctx.planes[plane];
  const std::uint32_t pixels = static_cast<std::uint32_t>(ctx.pixel_count);
  // The fill step addresses only the cells listed in grid_index, so whatever the previous
  // transform left in the other cells has to be cleared first.
  s.fill_zero(ctx.fft.fft);
  s.barrier();
  const std::uint32_t fillGroups = capped_groups(*ctx.device, static_cast<std::uint64_t>(ctx.pupil_count));
  // The push type has to match the precision the stream was created with, because the real in the
  // middle shifts the fields after it.
  if (ctx.fp32) {
    FillPush<float> push{source.address, ctx.bx.address, ctx.by.address, ctx.bu.address, ctx.bv.address,
                         p.defocus.address, ctx.grid_index.address, ctx.fft.fft.address,
                         static_cast<float>(ctx.wavelength), ctx.width, ctx.pupil_count};
    s.dispatch_raw(Kernel::fill_pupil, &push, sizeof push, fillGroups, 1);
  } else {
    FillPush<double> push{source.address, ctx.bx.address, ctx.by.address, ctx.bu.address, ctx.bv.address,
                          p.defocus.address, ctx.grid_index.address, ctx.fft.fft.address, ctx.wavelength,
                          ctx.width, ctx.pupil_count};
    s.dispatch_raw(Kernel::fill_pupil, &push, sizeof push, fillGroups, 1);
  }
  s.barrier();
  // Which buffer holds the spectrum depends on what record_fft returns, so the resample step takes
  // its address from here instead of assuming ctx.fft.fft.
  const Buffer& spectrum = fft_result(ctx.fft, record_fft(s, ctx.fft));
  // Resampling and the error pass both use this group count, and each reduce pass is told to add
  // up exactly that many partial sums. Changing it in one place alone would drop sums or read
  // stale ones.
  const std::uint32_t groups = sum_groups(pixels);
  ResamplePush resample{spectrum.address, p.off00.address, p.off10.address, p.off01.address, p.off11.address,
                        p.frac_x.address, p.frac_y.address, ctx.intensity.address, ctx.partial.address,
                        ctx.pixel_count, ctx.log2n, ctx.subsamples * ctx.subsamples, 0};
  s.dispatch_raw(Kernel::resample, &resample, sizeof resample, groups, 1);
  s.barrier();
  // This pass produces the flux, so check_flux is 0 and the flux address merely repeats the
  // output.
  ReducePush flux{ctx.partial.address, ctx.flux.address, ctx.flux.address, static_cast<std::int32_t>(groups), 0};
  s.dispatch_raw(Kernel::reduce, &flux, sizeof flux, 1, 1);
  s.barrier();
  // The partial buffer is reused here, which works only because the flux has already been reduced
  // from it behind a barrier. The flux must exist by now, as this kernel reads it.
  SsePush sse{ctx.intensity.address, (plane == 0 ? ctx.intra : ctx.extra).address, ctx.flux.address,
              ctx.partial.address, ctx.pixel_count};
  s.dispatch_raw(Kernel::sse_partial, &sse, sizeof sse, groups, 1);
  s.barrier();
  // Slot 1 starts 8 bytes into the readback buffer. With check_flux set to 1, the pass also looks
  // at the flux that the first reduce stored.
  ReducePush total{ctx.partial.address, ctx.sse.address + 8u * static_cast<std::uint64_t>(slot), ctx.flux.address,
                   static_cast<std::int32_t>(groups), 1};
  s.dispatch_raw(Kernel::reduce, &total, sizeof total, 1, 1);
  s.barrier();
}

// A slot of the SSE pair as the host sees it (FP32: high + low in double),
// checked.
double read_slot(const RoddierVkContext& ctx, int slot) {
  // Valid only after submit_and_wait has returned. The bytes are copied out with memcpy, so the
  // mapped memory is not read through a pointer of another type.
  const auto* bytes = static_cast<const unsigned char*>(ctx.sse.mapped) + 8 * slot;
  double value;
  if (ctx.fp32) {
    float pair[2];
    std::memcpy(pair, bytes, sizeof pair);
    value = static_cast<double>(pair[0]) + static_cast<double>(pair[1]);
  } else {
    std::memcpy(&value, bytes, sizeof value);
  }
  // Two floats add up to less than 1e39, so in FP32 only the finiteness test can fire; the 1e300
  // bound matters for FP64.
  if (!std::isfinite(value) || value >= 1e300) raise(-11, "Invalid flux or non-finite model error");
  return value;
}

void record_mode_kernel(RoddierVkContext& ctx, Kernel kernel, const Buffer& target, std::int32_t mode,
                        double offset) {
  // Modes lie one after another, each with active_count values. Mode 3 with 5000 active pixels in
  // FP32 starts 3 * 5000 * 4 = 60000 bytes into the buffer.
  const std::uint64_t modeAddress = ctx.modes.address + static_cast<std::uint64_t>(mode) *
                                                            static_cast<std::uint64_t>(ctx.active_count) * ctx.element;
  const std::uint32_t groups = capped_groups(*ctx.device, static_cast<std::uint64_t>(ctx.active_count));
  // The argument carries only its type: 0.0f makes R float and 0.0 makes it double, so one body
  // fills both layouts.
  auto dispatch = [&](auto r) {
    using R = decltype(r);
    if (kernel == Kernel::make_trial) {
      TrialPush<R> push{target.address, ctx.wavefront.address, modeAddress, ctx.active_x.address,
                        ctx.active_y.address, static_cast<R>(offset), ctx.width, ctx.active_count};
      ctx.stream->dispatch_raw(kernel, &push, sizeof push, groups, 1);
    } else {
      ApplyPush<R> push{target.address, modeAddress, ctx.active_x.address, ctx.active_y.address,
                        static_cast<R>(offset), ctx.width, ctx.active_count};
      ctx.stream->dispatch_raw(kernel, &push, sizeof push, groups, 1);
    }
  };
  if (ctx.fp32)
    dispatch(0.0f);
  else
    dispatch(0.0);
}

bool phase_reduction_off() {
  return read_environment().no_phase_reduce;
}

RoddierVkContext& require_context(RoddierVkContext* ctx, std::int32_t code, const char* text) {
  if (!ctx) raise(code, text);
  return *ctx;
}

// Runs a context export: success clears both errors, failure stores them.
template <class F>
std::int32_t on_context(RoddierVkContext* ctx, F&& body) noexcept {
  // A body that throws skips clear_errors, so its error stays readable. Each body rejects a null
  // context itself, which means clear_errors gets a valid one.
  return guarded<std::int32_t>(ctx, 0, [&] {
    body();
    clear_errors(ctx);
    return 1;
  });
}

}  // namespace

// The first unmet condition decides the code, and the null test has to come first because the
// others read the context. Active pixels and modes are not tested, since only trials and mode
// changes need them.
void require_ready(const RoddierVkContext* ctx) {
  if (!ctx) raise(-1, "Null CUDA context");
  if (!ctx->pupil_set) raise(-2, "Pupil geometry is not initialized");
  if (!ctx->planes[0].set || !ctx->planes[1].set) raise(-3, "Plane parameters are not initialized");
  if (!ctx->observed_set) raise(-4, "Observed images are not initialized");
  if (!ctx->wavefront_set) raise(-5, "Wavefront is not initialized");
}

// Both planes go into one submission although they share the FFT, intensity and partial buffers;
// the barriers in record_plane keep them apart. intra is assigned before slot 1 is checked, so it
// may already have changed when the second plane raises an error.
void evaluate_pair(RoddierVkContext& ctx, std::int32_t mode, double offset, double& intra, double& extra) {
  Stream& s = *ctx.stream;
  s.begin();
  const Buffer* source = &ctx.wavefront;
  if (mode >= 0) {
    // The mode kernel gets only the active pixels, so the rest of the trial must come from the
    // current wavefront. The copy also removes the offset of the previous trial.
    s.copy(ctx.wavefront, 0, ctx.trial, 0, static_cast<std::uint64_t>(ctx.pixel_count) * ctx.element);
    s.barrier();
    record_mode_kernel(ctx, Kernel::make_trial, ctx.trial, mode, offset);
    s.barrier();
    source = &ctx.trial;
  }
  record_plane(ctx, 0, *source, 0);
  record_plane(ctx, 1, *source, 1);
  s.submit_and_wait(mode >= 0 ? "Evaluate trial" : "Evaluate objective pair");
  intra = read_slot(ctx, 0);
  extra = read_slot(ctx, 1);
}

// Changes the stored wavefront itself and evaluates nothing. The mode index is not checked here,
// so callers must do that, as cuda_apply_mode_offset does.
void apply_mode(RoddierVkContext& ctx, std::int32_t mode, double offset) {
  ctx.stream->begin();
  record_mode_kernel(ctx, Kernel::apply_mode, ctx.wavefront, mode, offset);
  ctx.stream->submit_and_wait("Apply mode");
}

}  // namespace rv

RoddierVkContext::~RoddierVkContext() {
  // cuda_create_context sets the device just before the first allocation, so a null device means
  // that there are no buffers to free.
  if (!device) return;
  rv::Device& d = *device;
  // Buffers are released through these lists, so a buffer added to the context or to DmPlane needs
  // an entry here.
  for (rv::Buffer* b : {&fft.fft, &fft.work, &fft.twiddle, &grid_index, &bx, &by, &bu, &bv, &active_x, &active_y,
                        &modes, &wavefront, &trial, &intra, &extra, &intensity, &flux, &partial, &sse})
    rv::destroy_buffer(d, *b);
  for (rv::DmPlane& plane : planes)
    for (rv::Buffer* b : {&plane.defocus, &plane.off00, &plane.off10, &plane.off01, &plane.off11, &plane.frac_x,
                          &plane.frac_y})
      rv::destroy_buffer(d, *b);
  stream.reset();
}

using namespace rv;

extern "C" {

RoddierVkContext* cuda_create_context(int32_t n, int32_t width, int32_t height, int32_t pupilCount,
                                      double wavelengthNm) {
  clear_thread_error();
  RoddierVkContext* ctx = nullptr;
  try {
    // The negated form also refuses a NaN wavelength.
    if (n < 2 || width <= 0 || height <= 0 || pupilCount <= 0 || !(std::isfinite(wavelengthNm) && wavelengthNm > 0))
      raise(-50, "Invalid context dimensions or wavelength");
    // Pixel and cell counts must fit in 32-bit signed integers. Among powers of two, n = 32768
    // passes with 2^30 cells and 65536 does not.
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    if (static_cast<std::int64_t>(width) * height >= kLimit || static_cast<std::int64_t>(n) * n >= kLimit)
      raise(-51, "Context size overflow");
    // A power of two has a single bit set, so clearing the lowest one leaves zero: 16 & 15 = 0,
    // but 12 & 11 = 8.
    if ((n & (n - 1)) != 0) raise(-53, "Vulkan backend supports power-of-two FFT grids only");
    ctx = new (std::nothrow) RoddierVkContext;
    if (!ctx) raise(-52, "Host context allocation failed");
    ctx->n = n;
    ctx->width = width;
    ctx->height = height;
    ctx->pupil_count = pupilCount;
    ctx->pixel_count = width * height;
    ctx->wavelength = wavelengthNm;
    while ((1 << ctx->log2n) < n) ++ctx->log2n;

    Device& device = rv::device();
    // The precision is read once and kept in the context, so a later cuda_set_precision affects
    // only contexts created after it.
    const std::int32_t precision = effective_precision(device);
    if (precision == kFP64 && !device.fp64) raise(-54, "GPU without FP64 shader support (shaderFloat64): use FP32");
    ctx->fp32 = precision == kFP32;
    ctx->element = ctx->fp32 ? 4 : 8;
    ctx->stream = std::make_unique<Stream>(device, ctx->fp32);
    ctx->device = &device;
    // The plan gets its size and precision before choose_fft_method is handed it.
    ctx->fft.n = n;
    ctx->fft.fp32 = ctx->fp32;
    choose_fft_method(device, ctx->fft);
    allocate_all(*ctx);
    const std::vector<double> twiddles = make_twiddles(n);
    upload_real(*ctx, ctx->fft.twiddle, twiddles.data(), twiddles.size(), "Upload twiddles");
    clear_errors(ctx);
    return ctx;
  } catch (...) {
    // The error has to be recorded while the exception is current and before the context is
    // deleted. The caller gets null back, so it asks cuda_get_last_error with a null context.
    fail_current(ctx);
  }
  delete ctx;
  return nullptr;
}

void cuda_destroy_context(RoddierVkContext* ctx) {
  try {
    delete ctx;
  } catch (...) {
  }
}

int32_t cuda_set_pixel_subsamples(RoddierVkContext* ctx, int32_t subsamples) {
  return on_context(ctx, [&] {
    RoddierVkContext& c = require_context(ctx, -1, "Null CUDA context");
    if (subsamples < 1 || subsamples > 8) raise(-140, "Invalid pixel subsample count");
    // An unchanged count keeps the detector maps and their ready flags.
    if (subsamples == c.subsamples) return;
    // The map length must fit in a 32-bit integer: with 8 subsamples per side, at most 33554431
    // pixels pass.
    if (static_cast<std::int64_t>(c.pixel_count) * subsamples * subsamples > INT_MAX)
      raise(-141, "Subsample array too large");
    // The old maps of both planes are freed before new ones are allocated, so the two sets never
    // occupy memory together. Both planes must then be set again through cuda_set_plane_params;
    // until that is done, evaluations raise -3.
    for (DmPlane& plane : c.planes) {
      release_detector_maps(c, plane);
      plane.set = false;
    }
    c.subsamples = subsamples;
    for (DmPlane& plane : c.planes) allocate_detector_maps(c, plane);
  });
}

int32_t cuda_set_pupil_geometry(RoddierVkContext* ctx, const int32_t* g, const int32_t* bx, const int32_t* by,
                                const double* bu, const double* bv) {
  return on_context(ctx, [&] {
    if (!ctx || !g || !bx || !by || !bu || !bv) raise(-60, "Invalid pupil geometry pointers");
    RoddierVkContext& c = *ctx;
    const std::int64_t cells = static_cast<std::int64_t>(c.n) * c.n;
    // One mark per FFT cell finds repeated indices, so no two pupil points write the same cell.
    std::vector<char> used(static_cast<std::size_t>(cells), 0);
    for (std::int32_t p = 0; p < c.pupil_count; ++p) {
      if (g[p] < 0 || g[p] >= cells || used[static_cast<std::size_t>(g[p])])
        raise(-61, "Invalid or duplicate FFT grid index");
      used[static_cast<std::size_t>(g[p])] = 1;
      // A negative bx skips this test, by included. Otherwise the neighbours bx + 1 and by + 1
      // must exist, so in an image 100 pixels wide bx ends at 98. The fractions are checked in
      // either case.
      if (bx[p] >= 0 && (bx[p] >= c.width - 1 || by[p] < 0 || by[p] >= c.height - 1))
        raise(-62, "Wavefront interpolation index is out of range");
      if (!unit_fraction(bu[p]) || !unit_fraction(bv[p])) raise(-63, "Invalid wavefront interpolation fraction");
    }
    const std::size_t count = static_cast<std::size_t>(c.pupil_count);
    // All input has been checked by now, so rejected arrays leave the earlier geometry usable.
    // With the flag down during the uploads, a failed one leaves the context not ready instead of
    // half updated.
    c.pupil_set = false;
    upload_int(c, c.grid_index, g, count, "Upload grid index");
    upload_int(c, c.bx, bx, count, "Upload BX");
    upload_int(c, c.by, by, count, "Upload BY");
    upload_real(c, c.bu, bu, count, "Upload BU");
    upload_real(c, c.bv, bv, count, "Upload BV");
    c.pupil_set = true;
  });
}

int32_t cuda_set_plane_params(RoddierVkContext* ctx, int32_t plane, const double* defocus, const int32_t* off00,
                              const int32_t* off10, const int32_t* off01, const int32_t* off11, const double* fracX,
                              const double* fracY) {
  return on_context(ctx, [&] {
    if (!ctx || !defocus || !off00 || !off10 || !off01 || !off11 || !fracX || !fracY ||
        static_cast<std::uint32_t>(plane) > 1u)
      raise(-70, "Invalid plane parameters");
    RoddierVkContext& c = *ctx;
    // The offset and fraction arrays must have this many entries for the current subsample
    // setting, whereas defocus has one per pupil point.
    const std::size_t count = subsample_count(c);
    const std::int64_t cells = static_cast<std::int64_t>(c.n) * c.n;
    for (std::size_t i = 0; i < count; ++i) {
      for (const int32_t* off : {off00, off10, off01, off11})
        if (off[i] < 0 || off[i] >= cells) raise(-71, "Plane FFT offset is out of range");
      if (!unit_fraction(fracX[i]) || !unit_fraction(fracY[i])) raise(-72, "Invalid detector interpolation fraction");
    }
    const std::size_t pupil = static_cast<std::size_t>(c.pupil_count);
    for (std::size_t p = 0; p < pupil; ++p)
      if (!is_finite(defocus[p])) raise(-73, "Non-finite defocus term");
    DmPlane& target = c.planes[plane];
    target.set = false;
    if (c.fp32 && !phase_reduction_off()) {
      // Whole waves dropped before narrowing keep the phase exact in floats.
      std::vector<double> reduced(defocus, defocus + pupil);
      // Subtracts the nearest whole number of waves. With a wavelength of 500, a defocus of 1300
      // gives floor(3.1) = 3 waves and leaves -200, so results lie within half a wave of zero.
      for (double& d : reduced) d -= c.wavelength * std::floor(d / c.wavelength + 0.5);
      upload_real(c, target.defocus, reduced.data(), pupil, "Upload defocus");
    } else {
      upload_real(c, target.defocus, defocus, pupil, "Upload defocus");
    }
    upload_int(c, target.off00, off00, count, "Upload off00");
    upload_int(c, target.off10, off10, count, "Upload off10");
    upload_int(c, target.off01, off01, count, "Upload off01");
    upload_int(c, target.off11, off11, count, "Upload off11");
    upload_real(c, target.frac_x, fracX, count, "Upload fracX");
    upload_real(c, target.frac_y, fracY, count, "Upload fracY");
    target.set = true;
  });
}

int32_t cuda_set_observed_images(RoddierVkContext* ctx, const double* intra, const double* extra) {
  return on_context(ctx, [&] {
    if (!ctx || !intra || !extra) raise(-80, "Invalid observed images");
    RoddierVkContext& c = *ctx;
    const std::size_t count = static_cast<std::size_t>(c.pixel_count);
    // Each test covers both images before the next begins, so a non-finite value anywhere gives
    // -80 even if a negative one comes earlier.
    for (const double* image : {intra, extra})
      for (std::size_t i = 0; i < count; ++i)
        if (!is_finite(image[i])) raise(-80, "Invalid observed images");
    for (const double* image : {intra, extra})
      for (std::size_t i = 0; i < count; ++i)
        if (image[i] < 0) raise(-81, "Observed intensity is negative");
    for (const double* image : {intra, extra}) {
      double sum = 0;
      for (std::size_t i = 0; i < count; ++i) sum += image[i];
      if (!(sum > 0)) raise(-82, "Observed image has zero flux");
    }
    // One flag covers both images, so a failure in either upload makes the pair unusable until it
    // is set again.
    c.observed_set = false;
    upload_real(c, c.intra, intra, count, "Upload intra image");
    upload_real(c, c.extra, extra, count, "Upload extra image");
    c.observed_set = true;
  });
}

int32_t cuda_set_active_pixels(RoddierVkContext* ctx, int32_t count, const int32_t* x, const int32_t* y) {
  return on_context(ctx, [&] {
    RoddierVkContext& c = require_context(ctx, -1, "Null CUDA context");
    if (!x || !y || count <= 0) raise(-90, "Invalid active pixels");
    std::vector<char> seen(static_cast<std::size_t>(c.pixel_count), 0);
    for (std::int32_t p = 0; p < count; ++p) {
      if (x[p] < 0 || x[p] >= c.width || y[p] < 0 || y[p] >= c.height) raise(-91, "Active pixel is out of range");
      // Row-major index: x = 3, y = 2 in a width of 100 marks entry 203. A repeated pixel would
      // have two mode values competing for one wavefront pixel.
      char& s = seen[static_cast<std::size_t>(y[p]) * c.width + x[p]];
      if (s) raise(-92, "Duplicate active pixel");
      s = 1;
    }
    release(c, c.active_x);
    release(c, c.active_y);
    // Modes are stored per active pixel, so a new pixel list makes them meaningless;
    // cuda_upload_modes has to follow this call.
    release(c, c.modes);
    c.mode_count = 0;
    c.modes_set = false;
    c.active_set = false;
    c.active_count = 0;
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * 4;
    c.active_x = allocate(c, bytes, "Allocate active X");
    c.active_y = allocate(c, bytes, "Allocate active Y");
    upload_int(c, c.active_x, x, static_cast<std::size_t>(count), "Upload active X");
    upload_int(c, c.active_y, y, static_cast<std::size_t>(count), "Upload active Y");
    c.active_count = count;
    c.active_set = true;
  });
}

int32_t cuda_upload_modes(RoddierVkContext* ctx, int32_t modeCount, const double* values) {
  return on_context(ctx, [&] {
    RoddierVkContext& c = require_context(ctx, -1, "Null CUDA context");
    // Active pixels must be set first because their count fixes how many values are read per mode.
    if (!values || modeCount <= 0 || !c.active_set) raise(-100, "Invalid mode data");
    const std::uint64_t total = static_cast<std::uint64_t>(modeCount) * static_cast<std::uint64_t>(c.active_count);
    // Below 2^61 values the byte count still fits in 64 bits at 8 bytes each.
    if (total >= (std::uint64_t{1} << 61)) raise(-101, "Mode data size overflow or non-finite value");
    for (std::uint64_t i = 0; i < total; ++i)
      if (!is_finite(values[i])) raise(-101, "Mode data size overflow or non-finite value");
    release(c, c.modes);
    c.modes_set = false;
    c.mode_count = 0;
    c.modes = allocate(c, total * c.element, "Allocate modes");
    upload_real(c, c.modes, values, static_cast<std::size_t>(total), "Upload modes");
    c.mode_count = modeCount;
    c.modes_set = true;
  });
}

int32_t cuda_set_wavefront(RoddierVkContext* ctx, const double* values) {
  return on_context(ctx, [&] {
    if (!ctx || !values) raise(-110, "Invalid wavefront");
    RoddierVkContext& c = *ctx;
    const std::size_t count = static_cast<std::size_t>(c.pixel_count);
    for (std::size_t i = 0; i < count; ++i)
      if (!is_finite(values[i])) raise(-110, "Invalid wavefront");
    c.wavefront_set = false;
    upload_real(c, c.wavefront, values, count, "Upload wavefront");
    upload_real(c, c.trial, values, count, "Initialize trial wavefront");
    c.wavefront_set = true;
  });
}

int32_t cuda_get_wavefront(RoddierVkContext* ctx, double* output) {
  return on_context(ctx, [&] {
    // Reads the device copy, so offsets added by cuda_apply_mode_offset since the last upload are
    // included.
    if (!ctx || !output || !ctx->wavefront_set) raise(-111, "Invalid wavefront output");
    RoddierVkContext& c = *ctx;
    const std::size_t count = static_cast<std::size_t>(c.pixel_count);
    if (!c.fp32) {
      c.stream->download(output, c.wavefront, count * sizeof(double), "Read wavefront");
      return;
    }
    // FP32 data arrives as floats and is widened on the host, so the caller's array holds doubles
    // in either precision.
    std::vector<float> narrow(count);
    c.stream->download(narrow.data(), c.wavefront, count * sizeof(float), "Read wavefront");
    std::copy(narrow.begin(), narrow.end(), output);
  });
}

int32_t cuda_evaluate_plane_error(RoddierVkContext* ctx, int32_t plane, double* sse) {
  return on_context(ctx, [&] {
    require_ready(ctx);
    if (!sse) raise(-12, "Null objective output");
    if (static_cast<std::uint32_t>(plane) > 1u) raise(-10, "Invalid plane evaluation arguments");
    RoddierVkContext& c = *ctx;
    c.stream->begin();
    // Either plane reports through slot 0 here, unlike evaluate_pair, where the EXTRA plane uses
    // slot 1.
    record_plane(c, plane, c.wavefront, 0);
    c.stream->submit_and_wait("Evaluate plane");
    *sse = read_slot(c, 0);
  });
}

int32_t cuda_evaluate_current(RoddierVkContext* ctx, double* sseIntra, double* sseExtra) {
  return on_context(ctx, [&] {
    require_ready(ctx);
    if (!sseIntra || !sseExtra) raise(-12, "Null objective output");
    // A mode of -1 evaluates the wavefront as it is, without building a trial.
    evaluate_pair(*ctx, -1, 0.0, *sseIntra, *sseExtra);
  });
}

int32_t cuda_evaluate_trial_offset(RoddierVkContext* ctx, int32_t mode, double* sseIntra, double* sseExtra,
                                   double offset) {
  return on_context(ctx, [&] {
    require_ready(ctx);
    RoddierVkContext& c = *ctx;
    if (!c.active_set || !c.modes_set) raise(-20, "Active pixels or modes are not initialized");
    if (mode < 0 || mode >= c.mode_count || !sseIntra || !sseExtra || !is_finite(offset))
      raise(-21, "Invalid trial arguments");
    // The stored wavefront stays as it was; to keep a trial, the caller passes the same mode and
    // offset to cuda_apply_mode_offset.
    evaluate_pair(c, mode, offset, *sseIntra, *sseExtra);
  });
}

int32_t cuda_apply_mode_offset(RoddierVkContext* ctx, int32_t mode, double offset) {
  return on_context(ctx, [&] {
    // No plane, pupil or image is needed here, because nothing is evaluated.
    if (!ctx || !ctx->wavefront_set || !ctx->active_set || !ctx->modes_set)
      raise(-30, "Context is not ready to apply a mode");
    if (mode < 0 || mode >= ctx->mode_count || !is_finite(offset)) raise(-31, "Invalid mode offset");
    apply_mode(*ctx, mode, offset);
  });
}

int32_t cuda_get_context_memory(RoddierVkContext* ctx, double* contextMiB, double* fftMiB) {
  return on_context(ctx, [&] {
    if (!ctx || !contextMiB || !fftMiB) raise(-151, "Invalid context memory pointers");
    const RoddierVkContext& c = *ctx;
    const double e = static_cast<double>(c.element);
    const double n = c.n, pixels = c.pixel_count, pupil = c.pupil_count;
    const double s2 = static_cast<double>(c.subsamples) * c.subsamples;
    const double a = c.active_count, m = c.mode_count;
    // Adds up the sizes requested elsewhere and must follow any change to them: two complex grids,
    // twiddles, pupil arrays, five pixel images, two sets of detector maps, active pixels with
    // their modes, then 1024 for partial sums and 24 for flux and error slots. The second output
    // counts one complex grid only.
    const double bytes = 2 * n * n * 2 * e + n * e + (4 * e + 12) * pupil + 5 * e * pixels +
                         2 * pixels * s2 * (16 + 2 * e) + a * (m * e + 8) + 1024 + 24;
    *contextMiB = bytes / 1048576.0;
    *fftMiB = n * n * 2 * e / 1048576.0;
  });
}

}  // extern "C"

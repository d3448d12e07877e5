// The multi-plane context: one pupil of points on an n x n grid, any
// number of detector planes with affine maps, and the forward model with
// the pruned FFT (only pupil rows, then only the footprint's rows).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <set>
#include <stdexcept>
#include <vector>

#include "contexts.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"

namespace rv {
namespace {

// Sent byte for byte as the push data of mp_fill, so order and field sizes must agree with the
// shader. The buffers are passed as addresses: one must not be replaced between recording and the
// end of the submission.
template <class R>
struct FillPush {
  std::uint64_t opd, defocus, amp, grid_index, fft;
  R wavelength_nm;
  std::int32_t point_count;
};
#pragma pack(push, 4)
// Two addresses, seven doubles and four integers: 88 bytes without gaps.
struct SamplePush64 {
  std::uint64_t field, model;
  double ax0, axa, axb, ay0, aya, ayb, scale;
  std::int32_t width, height, k, log2n;
};
// The map coefficients are float pairs, see pair_of. Packing to 4 bytes keeps the struct at 84
// bytes; natural alignment of the addresses would round it up to 88.
struct SamplePush32 {
  std::uint64_t field, model;
  float ax0[2], axa[2], axb[2], ay0[2], aya[2], ayb[2];
  float scale;
  std::int32_t width, height, k, log2n;
};
#pragma pack(pop)

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

// Splits a double into its nearest float and the rest that the float lost. 16777217 gives 16777216
// and 1, where one float would drop the 1; the shader gets both parts and so keeps the fraction of
// large grid coordinates.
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
  // The export returns 1 when body finishes and 0 when it throws. body also runs for a null ctx
  // and has to refuse it itself before using it. Success leaves the thread's text alone.
  return mp_guarded<std::int32_t>(ctx, 0, [&] {
    body();
    if (ctx) ctx->error[0] = '\0';
    return 1;
  });
}

// The FFT rows (spectrum columns X) the plane's footprint needs: start and
// count, or all n rows.
void plane_window(const MpContext& ctx, const MpPlane& p, std::int32_t& start, std::int32_t& count) {
  // Subsample indices run from 0 to subsamples * size - 1, so 2 subsamples on 100 pixels give 199.
  // The map is affine, so its extremes over the detector lie at the four corners and no other
  // point needs testing.
  const double amax = static_cast<double>(p.subsamples) * p.width - 1;
  const double bmax = static_cast<double>(p.subsamples) * p.height - 1;
  double lo = 1e300, hi = -1e300;
  for (const double a : {0.0, amax})
    for (const double b : {0.0, bmax}) {
      // Clamping turns an infinite coordinate into a finite one that the 1e299 tests below still
      // reject.
      const double x = std::clamp(p.x0 + p.xa * a + p.xb * b, -1e300, 1e300);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  const std::int32_t n = ctx.core->n;
  // The window reaches two rows below floor(lo) and three above floor(hi), and is used only if all
  // of it lies inside the grid. With n = 1024, lo = 100.4 and hi = 180.7 it starts at 98 and has
  // 86 rows, 98 to 183. A footprint that touches the edge or leaves the grid takes all rows.
  if (lo > -1e299 && hi < 1e299 && hi - lo <= n && std::floor(lo) > 1 && std::floor(hi) + 3 < n) {
    start = static_cast<std::int32_t>(std::floor(lo)) - 2;
    count = static_cast<std::int32_t>(std::floor(hi) - std::floor(lo)) + 6;
    return;
  }
  start = 0;
  count = n;
}

// Builds the affine map from subsample (a, b) to grid position, x = x0 + xa * a + xb * b and
// likewise y, and then its inverse. Non-zero g[6] and g[7] mirror an axis; g[4] and g[5] count as
// the rotation only if g[10] is non-zero.
void build_map(MpContext& ctx, MpPlane& p) {
  const double* g = p.geometry;
  const double k = p.subsamples;
  const double h = g[8];
  const double fx = g[6] != 0 ? -1.0 : 1.0, fy = g[7] != 0 ? -1.0 : 1.0;
  const double c = g[10] != 0 ? g[4] : 1.0, s = g[10] != 0 ? g[5] : 0.0;
  const double half = ctx.core->n / 2.0;
  // Centre of the first subsample in pixel units, with pixel 0 centred on 0. For k = 2 it is -0.25
  // and the next one lies 1 / k further, at 0.25.
  const double u0 = 0.5 / k - 0.5;
  const double P = fx * g[2] * (u0 - g[0]), Q = fy * g[3] * (u0 - g[1]);
  // Division by h turns lengths into grid cells. The origin is n / 2 because mp_create's
  // alternating amplitude signs move the zero frequency there.
  p.x0 = half - (c * P - s * Q) / h;
  p.y0 = half - (s * P + c * Q) / h;
  p.xa = -c * fx * g[2] / (k * h);
  p.xb = s * fy * g[3] / (k * h);
  p.ya = -s * fx * g[2] / (k * h);
  p.yb = -c * fy * g[3] / (k * h);
  // The inverse is for the adjoint, which goes from grid cells back to subsamples. A zero
  // determinant makes ix infinite or NaN, and the finite test below refuses it.
  const double det = p.xa * p.yb - p.xb * p.ya;
  p.ix = p.yb / det;
  p.iy = -p.xb / det;
  p.jx = -p.ya / det;
  p.jy = p.xa / det;
  if (!std::isfinite(p.ix) || !std::isfinite(p.jy)) refuse("mp_set_plane: singular detector map");
  // Chosen so that (x0, y0) maps back to subsample (0, 0).
  p.i0 = -(p.ix * p.x0 + p.iy * p.y0);
  p.j0 = -(p.jx * p.x0 + p.jy * p.y0);
}

// The three buffers serve all planes and only grow. Their contents are lost on growth, so this
// must come before uploads into them and before their addresses are put into push data.
void grow_pixels(MpContext& ctx, std::uint64_t pixels) {
  if (ctx.pixel_capacity >= pixels) return;
  Device& device = *ctx.core->device;
  for (Buffer* b : {&ctx.model, &ctx.axis_x, &ctx.axis_y}) destroy_buffer(device, *b);
  // Zero until all three exist again: if an allocation throws, the next call starts over instead
  // of trusting the old capacity.
  ctx.pixel_capacity = 0;
  for (Buffer* b : {&ctx.model, &ctx.axis_x, &ctx.axis_y})
    *b = allocate(ctx, pixels * ctx.core->element, "Allocate pixel buffer");
  ctx.pixel_capacity = pixels;
}

// Records one submission: wavefront and defocus into the complex pupil, the transform into
// ctx.field, then the sampling of field into ctx.model, which is downloaded as the image. Barriers
// separate the steps because each reads what the one before wrote.
void forward(MpContext& ctx, std::int32_t index, double* image) {
  RoddierVkContext& core = *ctx.core;
  Device& device = *core.device;
  Stream& s = *core.stream;
  MpPlane& p = ctx.planes[static_cast<std::size_t>(index)];
  const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
  grow_pixels(ctx, pixels);
  // The pruned path fills ctx.pupil, which was zeroed once at creation and is written at the same
  // grid points each time. The other path fills the FFT's own buffer, which the transform and the
  // adjoint overwrite, so it has to be zeroed on every call.
  const bool pruned = core.fft.shared_rows;
  const Buffer& target = pruned ? ctx.pupil : core.fft.fft;
  s.begin();
  if (!pruned) {
    s.fill_zero(target);
    s.barrier();
  }
  // One group per 256 points, rounded up: 1000 points give 4 groups. The count is at least 1 and
  // never above the device's limit.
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
    // The first pass takes only the rows that hold pupil points, since a zero row transforms to
    // zero. The second makes only the rows this plane samples, so field is good for this plane's
    // window and not for another's.
    record_rows(s, core.fft, ctx.pupil, ctx.fft_a, ctx.first_row, ctx.row_span, true);
    record_rows(s, core.fft, ctx.fft_a, ctx.field, start, count, false);
  } else {
    // The result can lie in either FFT buffer, so record_fft's return value decides. It is copied
    // out because the adjoint reads field while it writes into the FFT buffers.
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
    // In FP32 model holds 4-byte floats, which cannot be downloaded straight into the caller's
    // doubles.
    std::vector<float> narrow(pixels);
    s.download(narrow.data(), ctx.model, pixels * 4, "Multi-plane forward");
    std::copy(narrow.begin(), narrow.end(), image);
  } else {
    s.download(image, ctx.model, pixels * 8, "Multi-plane forward");
  }
  // Notes whose spectrum field now holds; both adjoint exports refuse any other plane.
  ctx.last_forwarded = index;
}


#pragma pack(push, 4)
// With doubles this takes exactly 128 bytes, the push constant size that Vulkan guarantees on
// every device. Another field would go past what can be relied on.
template <class M, class R>
struct AxisPush {
  std::uint64_t field, g, ax, ay;
  M ax0, axa, axb, ay0, aya, ayb;
  R dfx_dax, dfy_dax, dfx_day, dfy_day;
  std::int32_t width, height, k, log2n;
};
// The inverse map stays in float even in FP64: the struct is 120 bytes, and six doubles would make
// it 144.
template <class M>
struct GatherPush {
  std::uint64_t field, g, outp;
  M ax0, axa, axb, ay0, aya, ayb;
  float ia0, iax, iay, ib0, ibx, iby;
  std::int32_t width, height, k, log2n, row0, rows;
};
// With doubles it is 68 bytes; without the packing it would be padded to 72.
template <class R>
struct GradPush {
  std::uint64_t opd, defocus, amp, grid_index, o, grad;
  R wavelength_nm, two_pi_over_lambda;
  std::int32_t point_count;
};
// One shader does several jobs, chosen by op: 0 builds the wavefront from the coefficients, 1 adds
// a weighted gradient to the accumulator, 2 forms sums per block and mode, 3 joins the blocks, 4
// sums one axis buffer. For op 4 blocks is the output slot.
template <class R>
struct ModesPush {
  std::uint64_t modes, coef, rv, gacc, part, outp;
  R scale;
  std::int32_t op, n, nmodes, chunk, blocks, pad;
};
// Must stay 8 bytes, the size of a double, since mode buffers and push structs swap one for the
// other.
struct Pair32 {
  float hi, lo;
};
#pragma pack(pop)

constexpr std::int32_t kModeChunk = 4096;
constexpr std::int32_t kMaxModes = 4096;

Pair32 pair32(double v) {
  Pair32 p;
  p.hi = static_cast<float>(v);
  p.lo = static_cast<float>(v - static_cast<double>(p.hi));
  return p;
}

// Values of 8 bytes each: doubles, or float pairs in FP32.
std::vector<unsigned char> mode_values(const MpContext& ctx, const double* values, std::size_t count) {
  // Both precisions use 8 bytes a value, so the mode buffers are sized with 8 and not with
  // core.element. memcpy is used because the byte vector holds no objects of either type.
  std::vector<unsigned char> bytes(count * 8);
  for (std::size_t i = 0; i < count; ++i) {
    if (ctx.core->fp32) {
      const Pair32 p = pair32(values[i]);
      std::memcpy(bytes.data() + 8 * i, &p, 8);
    } else {
      std::memcpy(bytes.data() + 8 * i, &values[i], 8);
    }
  }
  return bytes;
}

// Only for buffers in the 8-byte form, such as axis_sums and mode_gradient. ctx.gradient has plain
// 4-byte floats in FP32 and must not be read with it.
std::vector<double> read_values(MpContext& ctx, const Buffer& buffer, std::size_t count, const char* label) {
  std::vector<unsigned char> bytes(count * 8);
  ctx.core->stream->download(bytes.data(), buffer, bytes.size(), label);
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (ctx.core->fp32) {
      Pair32 p;
      std::memcpy(&p, bytes.data() + 8 * i, 8);
      // Adding in double brings back the digits that the high float alone lacks.
      values[i] = static_cast<double>(p.hi) + static_cast<double>(p.lo);
    } else {
      std::memcpy(&values[i], bytes.data() + 8 * i, 8);
    }
  }
  return values;
}

// All addresses are sent whatever op is. mp_adjoint can run before mp_set_modes, when the mode
// buffers do not exist yet, so op 4 must not depend on them.
template <class R>
void dispatch_modes(MpContext& ctx, std::int32_t op, const Buffer& rv, double scale, std::int32_t n,
                    std::int32_t blocks, const Buffer& outp, std::uint32_t groups) {
  ModesPush<R> push{ctx.modes.address, ctx.coefficients.address, rv.address, ctx.accumulator.address,
                    ctx.block_sums.address, outp.address, static_cast<R>(scale), op, n, ctx.mode_count,
                    kModeChunk, blocks, 0};
  ctx.core->stream->dispatch_raw(Kernel::mp_modes, &push, sizeof push, groups, 1);
}

// Only records the dispatch: the stream must have been begun, and the caller places the barriers
// between operations that use each other's results.
void modes_op(MpContext& ctx, std::int32_t op, const Buffer& rv, double scale, std::int32_t n, std::int32_t blocks,
              const Buffer& outp, std::uint32_t groups) {
  if (ctx.core->fp32)
    dispatch_modes<float>(ctx, op, rv, scale, n, blocks, outp, groups);
  else
    dispatch_modes<double>(ctx, op, rv, scale, n, blocks, outp, groups);
}

std::uint32_t point_groups(const MpContext& ctx) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>((static_cast<std::uint64_t>(ctx.point_count) + 255) / 256, 1),
      ctx.core->device->group_limit));
}

template <class M>
void set_map(const MpPlane& p, M& x0, M& xa, M& xb, M& y0, M& ya, M& yb) {
  if constexpr (std::is_same_v<M, double>) {
    x0 = p.x0, xa = p.xa, xb = p.xb, y0 = p.y0, ya = p.ya, yb = p.yb;
  } else {
    x0 = pair32(p.x0), xa = pair32(p.xa), xb = pair32(p.xb), y0 = pair32(p.y0), ya = pair32(p.ya), yb = pair32(p.yb);
  }
}

// The adjoint of the last forwarded plane for the pixel derivatives dI:
// the OPD gradient into ctx.gradient (and weight x it into the
// accumulator when accumulate), the two axis sums into axis.
void adjoint(MpContext& ctx, std::int32_t index, const double* dI, bool accumulate, double weight, double* axis) {
  // The steps of forward in reverse: weighted pixels go into model, mp_axis fills the axis
  // buffers, mp_gather spreads the pixels onto the grid, the transform takes them back to the
  // pupil and mp_grad forms the gradient. The image in model is lost, but field is only read, so
  // the same plane can be run again without a new forward.
  RoddierVkContext& core = *ctx.core;
  Device& device = *core.device;
  Stream& s = *core.stream;
  const MpPlane& p = ctx.planes[static_cast<std::size_t>(index)];
  const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
  grow_pixels(ctx, pixels);
  // Two values of 8 bytes, made on first use and kept.
  if (!ctx.axis_sums.buffer) ctx.axis_sums = allocate(ctx, 16, "Allocate axis sums");
  // Gives each subsample its share of the pixel: with scale 2 and 4 subsamples a side the factor
  // is 2 / 16 = 0.125.
  const double factor = p.geometry[9] / (static_cast<double>(p.subsamples) * p.subsamples);
  std::vector<double> w(dI, dI + pixels);
  for (double& v : w) v *= factor;
  upload_real(core, ctx.model, w.data(), w.size(), "Upload pixel weights");

  s.begin();
  const std::uint32_t pixelGroups = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>((pixels + 255) / 256, 1), device.group_limit));
  // The arguments are dummies; only their types matter, choosing pairs with floats or plain
  // doubles for the struct.
  auto axisPush = [&](auto m, auto r) {
    AxisPush<decltype(m), decltype(r)> push{};
    push.field = ctx.field.address;
    push.g = ctx.model.address;
    push.ax = ctx.axis_x.address;
    push.ay = ctx.axis_y.address;
    set_map(p, push.ax0, push.axa, push.axb, push.ay0, push.aya, push.ayb);
    push.dfx_dax = static_cast<decltype(r)>(p.geometry[11]);
    push.dfy_dax = static_cast<decltype(r)>(p.geometry[12]);
    push.dfx_day = static_cast<decltype(r)>(p.geometry[13]);
    push.dfy_day = static_cast<decltype(r)>(p.geometry[14]);
    push.width = p.width;
    push.height = p.height;
    push.k = p.subsamples;
    push.log2n = core.log2n;
    s.dispatch_raw(Kernel::mp_axis, &push, sizeof push, pixelGroups, 1);
  };
  if (core.fp32)
    axisPush(Pair32{}, 0.0f);
  else
    axisPush(0.0, 0.0);
  s.barrier();

  const bool pruned = core.fft.shared_rows;
  std::int32_t start = 0, count = core.n;
  if (pruned) {
    plane_window(ctx, p, start, count);
    // fft_b keeps columns written by earlier adjoints, and the second pass would read them. The
    // window is therefore joined with the previous one, so that old columns are rewritten.
    // Previous rows 98 to 183 and new rows 150 to 209 give start 98 and count 112. The joined
    // window is stored, so it never shrinks here.
    if (ctx.window_size > 0) {
      const std::int32_t end = std::max(start + count, ctx.window_start + ctx.window_size);
      start = std::min(start, ctx.window_start);
      count = end - start;
    }
    ctx.window_start = start;
    ctx.window_size = count;
  }
  const std::uint64_t cells = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(core.n);
  const std::uint32_t gatherGroups = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>((cells + 255) / 256, 1), device.group_limit));
  auto gatherPush = [&](auto m) {
    GatherPush<decltype(m)> push{};
    push.field = ctx.field.address;
    push.g = ctx.model.address;
    push.outp = core.fft.fft.address;
    set_map(p, push.ax0, push.axa, push.axb, push.ay0, push.aya, push.ayb);
    push.ia0 = static_cast<float>(p.i0);
    push.iax = static_cast<float>(p.ix);
    push.iay = static_cast<float>(p.iy);
    push.ib0 = static_cast<float>(p.j0);
    push.ibx = static_cast<float>(p.jx);
    push.iby = static_cast<float>(p.jy);
    push.width = p.width;
    push.height = p.height;
    push.k = p.subsamples;
    push.log2n = core.log2n;
    push.row0 = start;
    push.rows = count;
    s.dispatch_raw(Kernel::mp_gather, &push, sizeof push, gatherGroups, 1);
  };
  if (core.fp32)
    gatherPush(Pair32{});
  else
    gatherPush(0.0);
  // The transform below reads what mp_gather wrote into the FFT buffer.
  s.barrier();

  const Buffer* transformed;
  if (pruned) {
    // The windows change places against forward: the footprint's rows come first, then only the
    // pupil's rows, because mp_grad reads no cell outside the pupil points. No inverse transform
    // is needed, as the DFT matrix is its own transpose.
    record_rows(s, core.fft, core.fft.fft, ctx.fft_b, start, count, true);
    record_rows(s, core.fft, ctx.fft_b, core.fft.work, ctx.first_row, ctx.row_span, false);
    transformed = &core.fft.work;
  } else {
    transformed = &fft_result(core.fft, record_fft(s, core.fft));
  }
  auto gradPush = [&](auto r) {
    using R = decltype(r);
    GradPush<R> push{ctx.opd.address, p.defocus.address, ctx.amplitude.address, ctx.grid_index.address,
                     transformed->address, ctx.gradient.address, static_cast<R>(ctx.wavelength),
                     static_cast<R>(2.0 * M_PI / ctx.wavelength), ctx.point_count};
    s.dispatch_raw(Kernel::mp_grad, &push, sizeof push, point_groups(ctx), 1);
  };
  if (core.fp32)
    gradPush(0.0f);
  else
    gradPush(0.0);
  s.barrier();
  if (accumulate) {
    // Has to follow the barrier, since it reads the gradient just made. The target is
    // ctx.accumulator; axis_sums merely fills the unused output argument.
    modes_op(ctx, 1, ctx.gradient, weight, ctx.point_count, 0, ctx.axis_sums, point_groups(ctx));
    s.barrier();
  }
  // One group sums a whole axis. The two calls write different slots, 0 and 1, and so need no
  // barrier between them.
  modes_op(ctx, 4, ctx.axis_x, 1.0, static_cast<std::int32_t>(pixels), 0, ctx.axis_sums, 1);
  modes_op(ctx, 4, ctx.axis_y, 1.0, static_cast<std::int32_t>(pixels), 1, ctx.axis_sums, 1);
  s.submit_and_wait("Multi-plane adjoint");
  const std::vector<double> sums = read_values(ctx, ctx.axis_sums, 2, "Multi-plane adjoint");
  axis[0] = sums[0];
  axis[1] = sums[1];
}

}  // namespace
}  // namespace rv

// Runs before the members are destroyed, so core and its device are still there. mp_create sets
// the device before its first allocation: without a device there is nothing to free. Buffers that
// were never allocated are passed on too.
MpContext::~MpContext() {
  if (!core || !core->device) return;
  rv::Device& d = *core->device;
  for (rv::Buffer* b : {&pupil, &fft_a, &fft_b, &field, &grid_index, &amplitude, &opd, &gradient, &model, &axis_x,
                        &axis_y, &axis_sums, &modes, &coefficients, &accumulator, &block_sums, &mode_gradient})
    rv::destroy_buffer(d, *b);
  for (rv::MpPlane& p : planes) rv::destroy_buffer(d, p.defocus);
}

using namespace rv;

extern "C" {

// Does not use on_mp, because a failure must also free the half-built context. With no context to
// hold the message, it is left in the thread's text, which is emptied first.
MpContext* mp_create(int32_t n, int32_t points, const int32_t* index, const double* amplitude, int32_t planes,
                     double wavelengthNm) {
  thread_mp_error()[0] = '\0';
  MpContext* ctx = nullptr;
  try {
    // Written as !(x > 0) so that a NaN wavelength is refused as well.
    if (n < 2 || points < 1 || !index || !amplitude || !(wavelengthNm > 0) || planes < 1)
      refuse("mp_create: invalid arguments");
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, but 1000 & 999 is 992.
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
    // Must precede the first allocate, which reaches the device through core.
    core.device = &device;
    core.fft.n = n;
    core.fft.fp32 = core.fp32;
    // Needs n and fp32 set above. Its choice, shared_rows, decides later whether the pruned
    // buffers are made.
    choose_fft_method(device, core.fft);
    const std::uint64_t e = core.element;
    const std::uint64_t cells = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n);
    const std::uint64_t count = static_cast<std::uint64_t>(points);
    // Two reals per complex cell: for n = 1024 this is 16 MiB in FP64 and 8 MiB in FP32.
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
      // Changing the sign where row + column is odd shifts the spectrum by n / 2 on both axes,
      // which build_map counts on. On a 4 x 4 grid index 5 (row 1, column 1) keeps its sign and
      // index 6 (column 2) loses it. Done once here, it holds for forward and adjoint alike.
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
      // New device memory has undefined contents. The pruned passes write only parts of these
      // buffers but read whole rows, so the rest must be zero from the start.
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
    // The context is about to be deleted, so the text goes to the thread only.
    mp_fail_current(nullptr);
  }
  // Also right for null; otherwise the destructor frees whatever had been allocated.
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
    // The null test has to come before plane_count is read through ctx; the conditions are
    // evaluated left to right.
    if (plane < 0 || !ctx || !geometry || subsamples < 1 || subsamples > 32 || width < 1 || height < 1 ||
        plane >= ctx->plane_count)
      refuse("mp_set_plane: invalid arguments");
    for (int i = 0; i < VANTOR_MP_GEOMETRY_COUNT; ++i)
      if (!std::isfinite(geometry[i])) refuse("mp_set_plane: non-finite geometry");
    if (!(geometry[8] > 0)) refuse("mp_set_plane: invalid FFT step");
    RoddierVkContext& core = *ctx->core;
    MpPlane& p = ctx->planes[static_cast<std::size_t>(plane)];
    // A null defocus keeps the one uploaded earlier, so geometry can be changed alone; only the
    // first call for a plane must bring it.
    if (defocus) {
      const std::size_t count = static_cast<std::size_t>(ctx->point_count);
      if (!p.defocus.buffer) p.defocus = allocate(*ctx, count * core.element, "Allocate defocus");
      if (core.fp32) {
        // Whole waves dropped before narrowing keep the phase exact in floats.
        std::vector<double> reduced(defocus, defocus + count);
        // Leaves the rest in [-wavelength / 2, wavelength / 2): for wavelength 500 a defocus of
        // 1300 loses 3 waves and becomes -200.
        for (double& d : reduced) d -= ctx->wavelength * std::floor(d / ctx->wavelength + 0.5);
        upload_real(core, p.defocus, reduced.data(), count, "Upload defocus");
      } else {
        upload_real(core, p.defocus, defocus, count, "Upload defocus");
      }
    } else if (!p.defocus.buffer) {
      refuse("mp_set_plane: defocus missing");
    }
    // Stays false if build_map refuses the geometry, so mp_forward will not use a half-written
    // plane.
    p.set = false;
    p.width = width;
    p.height = height;
    p.subsamples = subsamples;
    std::copy(geometry, geometry + VANTOR_MP_GEOMETRY_COUNT, p.geometry);
    build_map(*ctx, p);
    p.set = true;
    // Only this plane's spectrum is outdated; the forward of another plane does not depend on it
    // and stays usable.
    if (ctx->last_forwarded == plane) ctx->last_forwarded = -1;
  });
}

int32_t mp_set_opd(MpContext* ctx, const double* opd) {
  return on_mp(ctx, [&] {
    if (!ctx || !opd) refuse("mp_set_opd: invalid arguments");
    // If the upload throws, the flag stays false and mp_forward refuses until a wavefront has
    // arrived whole.
    ctx->opd_set = false;
    upload_real(*ctx->core, ctx->opd, opd, static_cast<std::size_t>(ctx->point_count), "Upload wavefront");
    ctx->opd_set = true;
    // The wavefront enters every plane, so no earlier forward is valid for an adjoint now.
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

int32_t mp_adjoint(MpContext* ctx, int32_t plane, const double* dI, double* gradient, double* axis) {
  return on_mp(ctx, [&] {
    if (plane < 0 || !ctx || !dI || !gradient || !axis || plane >= ctx->plane_count)
      refuse("mp_adjoint: invalid arguments");
    if (ctx->last_forwarded != plane) refuse("mp_adjoint: the plane was not propagated last");
    // Local until the gradient download has succeeded, so a failure leaves the caller's gradient
    // and axis as they were.
    double sums[2];
    adjoint(*ctx, plane, dI, false, 0.0, sums);
    std::vector<double> g(static_cast<std::size_t>(ctx->point_count));
    if (ctx->core->fp32) {
      std::vector<float> narrow(g.size());
      ctx->core->stream->download(narrow.data(), ctx->gradient, narrow.size() * 4, "Multi-plane adjoint");
      std::copy(narrow.begin(), narrow.end(), g.begin());
    } else {
      ctx->core->stream->download(g.data(), ctx->gradient, g.size() * 8, "Multi-plane adjoint");
    }
    // Adds to the caller's array, so gradients of several planes can be summed; the caller must
    // zero it first. axis is overwritten instead.
    for (std::size_t i = 0; i < g.size(); ++i) gradient[i] += g[i];
    axis[0] = sums[0];
    axis[1] = sums[1];
  });
}

int32_t mp_adjoint_acc(MpContext* ctx, int32_t plane, const double* dI, double* axis, double weight) {
  return on_mp(ctx, [&] {
    // Without modes there is no accumulator buffer to add to.
    if (plane < 0 || !ctx || !dI || !axis || plane >= ctx->plane_count || ctx->mode_count == 0)
      refuse("mp_adjoint_acc: invalid arguments or no modes");
    if (ctx->last_forwarded != plane) refuse("mp_adjoint: the plane was not propagated last");
    double sums[2];
    // The gradient stays on the device; only the two axis sums come back. Weighted gradients pile
    // up over calls until mp_project reads them out.
    adjoint(*ctx, plane, dI, true, weight, sums);
    axis[0] = sums[0];
    axis[1] = sums[1];
  });
}

int32_t mp_set_modes(MpContext* ctx, int32_t modes, const double* basis) {
  return on_mp(ctx, [&] {
    if (!ctx || !basis || modes < 1 || modes > kMaxModes) refuse("mp_set_modes: invalid arguments");
    MpContext& c = *ctx;
    Device& device = *c.core->device;
    for (Buffer* b : {&c.modes, &c.coefficients, &c.accumulator, &c.block_sums, &c.mode_gradient})
      destroy_buffer(device, *b);
    // Set to zero before allocating and to modes only at the end: if a step throws, the exports
    // that need modes refuse instead of using missing buffers.
    c.mode_count = 0;
    const std::uint64_t points = static_cast<std::uint64_t>(c.point_count);
    // Rounds up, so 10000 points make 3 blocks, the last one partly filled.
    c.block_count = static_cast<std::int32_t>((points + kModeChunk - 1) / kModeChunk);
    const std::uint64_t m = static_cast<std::uint64_t>(modes);
    c.modes = allocate(c, 8 * points * m, "Allocate modes");
    c.coefficients = allocate(c, 8 * m, "Allocate coefficients");
    c.accumulator = allocate(c, 8 * points, "Allocate gradient accumulator");
    c.block_sums = allocate(c, 8 * static_cast<std::uint64_t>(c.block_count) * m, "Allocate block sums");
    c.mode_gradient = allocate(c, 8 * m, "Allocate mode gradient");
    const std::vector<unsigned char> bytes = mode_values(c, basis, points * m);
    c.core->stream->upload(c.modes, bytes.data(), bytes.size(), "Upload modes");
    c.core->stream->begin();
    // Op 1 adds to the accumulator, so it needs a defined start. Setting new modes also drops
    // gradients gathered before.
    c.core->stream->fill_zero(c.accumulator);
    c.core->stream->submit_and_wait("Clear gradient accumulator");
    c.mode_count = modes;
  });
}

int32_t mp_set_coefficients(MpContext* ctx, const double* coefficients, double scale) {
  return on_mp(ctx, [&] {
    if (!ctx || !coefficients || ctx->mode_count == 0) refuse("mp_set_coefficients: invalid arguments or no modes");
    MpContext& c = *ctx;
    // An alternative to mp_set_opd that computes the wavefront on the device, with the same flags:
    // unset while it is being replaced, and earlier forwards void afterwards.
    c.opd_set = false;
    const std::vector<unsigned char> bytes = mode_values(c, coefficients, static_cast<std::size_t>(c.mode_count));
    c.core->stream->upload(c.coefficients, bytes.data(), bytes.size(), "Upload coefficients");
    c.core->stream->begin();
    // For op 0 the buffer argument is the output: scale times the sum of the modes lands in c.opd.
    modes_op(c, 0, c.opd, scale, c.point_count, c.block_count, c.mode_gradient, point_groups(c));
    c.core->stream->submit_and_wait("Wavefront from the modes");
    c.opd_set = true;
    c.last_forwarded = -1;
  });
}

int32_t mp_project(MpContext* ctx, double* values) {
  return on_mp(ctx, [&] {
    if (!ctx || !values || ctx->mode_count == 0) refuse("mp_project: invalid arguments or no modes");
    MpContext& c = *ctx;
    Stream& s = *c.core->stream;
    s.begin();
    // One group per pair of block and mode: 3 blocks and 50 modes give 150 groups. Op 3 then joins
    // the blocks of each mode and must wait for these sums.
    modes_op(c, 2, c.gradient, 1.0, c.point_count, c.block_count, c.mode_gradient,
             static_cast<std::uint32_t>(c.block_count * c.mode_count));
    s.barrier();
    modes_op(c, 3, c.gradient, 1.0, c.point_count, c.block_count, c.mode_gradient, 1);
    s.barrier();
    // Cleared in the same submission, after the barrier, so the next round starts from zero. A
    // second call without new mp_adjoint_acc calls therefore projects an empty accumulator.
    s.fill_zero(c.accumulator);
    s.submit_and_wait("Mode gradient");
    const std::vector<double> out =
        read_values(c, c.mode_gradient, static_cast<std::size_t>(c.mode_count), "Mode gradient");
    std::copy(out.begin(), out.end(), values);
  });
}

// Returns 1 for FP32, 0 for FP64 and -1 for a null context, and leaves the error texts untouched.
int32_t mp_get_precision(MpContext* ctx) {
  if (!ctx) return -1;
  return ctx->core->fp32 ? 1 : 0;
}

}  // extern "C"

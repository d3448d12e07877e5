// The DM pair context and its optimiser on lavapipe against the CPU pair
// model (the same TSimContext uploaded), and every error code of the
// context's exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GpuTestSupport.h"
#include "PairSimulator.h"
#include "RoddierAdvancedModel.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "contexts.h"
#include "vantor_kestrel_abi.h"

namespace {

// A 32 x 32 pair with a disc of 10 px on a 64 grid, the observed images
// made from another wavefront than the one evaluated.
struct TPair {
  // Plane 0 of this context is the INTRA image and plane 1 the EXTRA image; the images below and
  // the GPU calls use the same order.
  TSimContext sim;
  TDoubleImage intra, extra;  // unit flux
  TDoubleImage wavefront;     // evaluated
  TByteMask mask;
  // Column and row of the masked pixels, filled in step in row order. FlattenModes and
  // cuda_set_active_pixels both take these two lists, so the mode values stay matched to their
  // pixels as long as neither list is reordered.
  TIntArray x, y;
  TModes modes;
};

// Divides by the sum of the pixels, so the result sums to 1. The sum must not be 0: there is no
// guard, and an all-zero image would turn into NaN.
TDoubleImage UnitFlux(const TDoubleImage& image) {
  double sum = 0;
  for (double v : image) sum += v;
  TDoubleImage out = image;
  for (double& v : out) v /= sum;
  return out;
}

// The unit-flux image of one plane of the CPU model.
TDoubleImage CpuImage(TSimContext& sim, int plane, const TDoubleImage& wavefront) {
  // SimulatePlane leaves its image in the context's Scratch buffer, which the next simulation
  // reuses. The image is therefore copied out before it is scaled.
  SimulatePlane(sim, plane, wavefront);
  TDoubleImage image(sim.Width, sim.Height, 0.0);
  std::copy(sim.Scratch.begin(), sim.Scratch.end(), image.begin());
  return UnitFlux(image);
}

// 200 mm f/5 with 0.376 mm defocus: a disc of 10 px radius; the pupil
// sampled every 5 mm (40 samples across) on a 64 grid, 2.2 FFT samples
// per pixel.
TPair MakePair(int subsamples, std::vector<TPairZernikeTerm> observed = {{4, 0, 30.0}, {2, 2, 15.0}}) {
  const TRoddierInstrument instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.376};
  const int w = 32, h = 32;
  // The 10 px follow from the numbers above: 0.376 mm at f/5 gives a blur of 0.0752 mm, which is
  // 20 pixels of 3.76 um across.
  const double radius = SimulatedDiscRadiusPx(instrument);
  TPair out;
  out.mask = MakeAnnularMask(w, h, (w - 1) / 2.0, (h - 1) / 2.0, radius, 0.0);
  TRoddierCalibration calibration;
  std::string message;
  // A throw here ends the running test as a failure with the calibration's message, so no test
  // goes on with a half-built pair.
  if (!CalculateRoddierCalibration(instrument, 1, radius, MaskPixelArea(out.mask), 0.0, calibration, message))
    throw std::runtime_error(message);
  TAdvancedOptions options = DefaultAdvancedOptions();
  // The subsample count goes in through a global and has to be set ahead of BuildSimContext.
  // TearDown calls DMPixelSubsamplesInit, so one test's count does not reach the next.
  DMPixelSubsamples = subsamples;
  BuildSimContext(out.sim, w, h, out.mask, calibration, instrument, 5.0, 64, 1, options, true);
  const TDoubleImage truth = ZernikeTermsMap(observed, w, h, radius);
  out.intra = CpuImage(out.sim, 0, truth);
  out.extra = CpuImage(out.sim, 1, truth);
  // Differs from the observed terms on purpose: at the true wavefront the errors would be close to
  // 0, and a relative comparison of GPU and CPU would mean little.
  out.wavefront = ZernikeTermsMap({{4, 0, 20.0}, {3, 1, -25.0}}, w, h, radius);
  // The scan by rows fixes the pixel order shared by BuildDMBasis, the active pixels and the
  // flattened modes.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      if (out.mask[r][c]) {
        out.x.push_back(c);
        out.y.push_back(r);
      }
  BuildDMBasis(out.modes, out.mask, 2, false, out.x, out.y);  // Z(2,-2), Z(2,2)
  return out;
}

// With a null context this reads the error kept for the calling thread, which is the only place a
// failed creation can leave one. The result is the code, a space and the text, so "0 " with its
// trailing space means no error.
std::string ContextError(RoddierVkContext* ctx, int32_t* code = nullptr) {
  char text[512] = {};
  const int32_t c = cuda_get_last_error(ctx, text, sizeof text);
  if (code) *code = c;
  return std::to_string(c) + " " + text;
}

// Creates the context and uploads everything of the pair; null on failure.
RoddierVkContext* Upload(const TPair& p, const TDoubleImage& start) {
  // The calls run in an order the context demands: subsamples before planes, because a changed
  // count clears the planes, and active pixels before modes, because the modes are sized by them.
  // Once a call fails, ok skips the later ones, so the reported error is that of the first
  // failure.
  const TSimContext& s = p.sim;
  RoddierVkContext* ctx = cuda_create_context(s.Grid, s.Width, s.Height, s.SampleCount, s.WavelengthNm);
  if (!ctx) {
    ADD_FAILURE() << ContextError(nullptr);
    return nullptr;
  }
  // A count of 1 needs no call, as a new context already takes planes with one sample per pixel.
  bool ok = s.Subsamples < 2 || cuda_set_pixel_subsamples(ctx, s.Subsamples);
  ok = ok && cuda_set_pupil_geometry(ctx, s.GridIndex.data(), s.MapX0.data(), s.MapY0.data(), s.MapFracX.data(),
                                     s.MapFracY.data());
  for (int k = 0; k < 2 && ok; ++k) {
    const TSimPlane& q = s.Planes[k];
    ok = cuda_set_plane_params(ctx, k, q.DefocusOpdNm.data(), q.Corner00.data(), q.Corner10.data(), q.Corner01.data(),
                               q.Corner11.data(), q.FracX.data(), q.FracY.data());
  }
  ok = ok && cuda_set_observed_images(ctx, p.intra.Data(), p.extra.Data());
  ok = ok && cuda_set_active_pixels(ctx, static_cast<int32_t>(p.x.size()), p.x.data(), p.y.data());
  TDoubleVector values;
  // Lays the modes out over the masked pixels alone, in the order of p.x and p.y that was just
  // given as the active pixels.
  FlattenModes(p.modes, p.x, p.y, values);
  ok = ok && cuda_upload_modes(ctx, static_cast<int32_t>(p.modes.size()), values.data());
  // The start is a parameter and not p.wavefront, so the optimiser tests can begin from zero while
  // the observed images hold another wavefront.
  ok = ok && cuda_set_wavefront(ctx, start.Data());
  if (!ok) {
    ADD_FAILURE() << ContextError(ctx);
    // The context is destroyed here because the caller gets null and has nothing left to free. The
    // error text has to be read before that.
    cuda_destroy_context(ctx);
    return nullptr;
  }
  return ctx;
}

// The floor of 1e-300 keeps the division defined for a reference of 0: two zeros give 0, while any
// real difference gives a huge number and fails the tolerance.
double Relative(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

// The mean over the mask of wavefront x mode: the mode's coefficient in nm.
double Coefficient(const TPair& p, const TDoubleVector& w, int mode) {
  // For w = 40 x mode the mean is 40 times the mean square of the mode, so the result is the
  // coefficient in nm only because the modes have a mean square of 1 over these pixels. The other
  // mode drops out as far as the two are orthogonal there.
  double sum = 0;
  for (std::size_t i = 0; i < p.x.size(); ++i)
    sum += w[static_cast<std::size_t>(p.y[i]) * p.sim.Width + p.x[i]] * p.modes[mode].Values[p.y[i]][p.x[i]];
  return sum / static_cast<double>(p.x.size());
}

// Fixture for the tests that need a device: they are skipped where lavapipe is missing. The
// precision is chosen through the environment by the tests themselves, before they create a
// context.
class DmContext : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    // The defocus test leaves this variable set after its last round, so it is cleared here to
    // give the next test the default reduction.
    unsetenv("RODDIER_GPU_FP32_NO_PHASE_REDUCE");
  }
  void TearDown() override { DMPixelSubsamplesInit(); }
};

TEST_F(DmContext, PlaneErrorsEqualTheCpuModel) {
  // The tolerances follow the number format: FP64 has to agree to 1e-10 and FP32 to 1e-5, both
  // relative to the CPU's FP64 error. Counts above 1 also cover the path with several samples per
  // pixel.
  struct TCase {
    const char* precision;
    int subsamples;
    double tolerance;
  } cases[] = {{"fp64", 1, 1e-10}, {"fp64", 2, 1e-10}, {"fp32", 1, 1e-5}, {"fp32", 3, 1e-5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.precision) + " subsamples " + std::to_string(c.subsamples));
    setenv("RODDIER_GPU_PRECISION", c.precision, 1);
    TPair p = MakePair(c.subsamples);
    const double cpuIntra = PlaneError(p.sim, 0, p.wavefront, p.intra);
    const double cpuExtra = PlaneError(p.sim, 1, p.wavefront, p.extra);
    RoddierVkContext* ctx = Upload(p, p.wavefront);
    ASSERT_NE(ctx, nullptr);
    // Confirms that the environment really selected the precision. Otherwise an FP64 run could
    // pass the loose FP32 limit unnoticed.
    EXPECT_EQ(ctx->fp32, std::strcmp(c.precision, "fp32") == 0);
    double a = 0, b = 0, single = 0;
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a, &b)) << ContextError(ctx);
    EXPECT_LT(Relative(a, cpuIntra), c.tolerance) << a << " " << cpuIntra;
    EXPECT_LT(Relative(b, cpuExtra), c.tolerance) << b << " " << cpuExtra;
    ASSERT_TRUE(cuda_evaluate_plane_error(ctx, 1, &single)) << ContextError(ctx);
    // Exact equality, not a tolerance: evaluating one plane must give the same bits as evaluating
    // both. Plane 1 comes first, so a result that depended on the order of the planes would show.
    EXPECT_EQ(single, b);
    ASSERT_TRUE(cuda_evaluate_plane_error(ctx, 0, &single));
    EXPECT_EQ(single, a);
    // Successful calls must leave no error behind, neither code nor text.
    EXPECT_EQ(ContextError(ctx), "0 ");
    cuda_destroy_context(ctx);
  }
}

TEST_F(DmContext, TrialEqualsApplyThenEvaluate) {
  for (const char* precision : {"fp64", "fp32"}) {
    SCOPED_TRACE(precision);
    setenv("RODDIER_GPU_PRECISION", precision, 1);
    TPair p = MakePair(1);
    RoddierVkContext* ctx = Upload(p, p.wavefront);
    ASSERT_NE(ctx, nullptr);
    // Suffix 0 is before the trial, the t values are the trial itself, suffix 1 is after it, and
    // the plain a and b follow the applied offset.
    double a0 = 0, b0 = 0, ta = 0, tb = 0, a1 = 0, b1 = 0, a = 0, b = 0;
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a0, &b0));
    ASSERT_TRUE(cuda_evaluate_trial_offset(ctx, 1, &ta, &tb, 12.5)) << ContextError(ctx);
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a1, &b1));
    EXPECT_EQ(a1, a0);  // a trial leaves the wavefront alone
    EXPECT_EQ(b1, b0);
    ASSERT_TRUE(cuda_apply_mode_offset(ctx, 1, 12.5)) << ContextError(ctx);
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a, &b));
    // The trial has to predict the applied move bit for bit. An optimiser that accepts a step on
    // its trial value could otherwise end with an objective that does not belong to its wavefront.
    EXPECT_EQ(a, ta);
    EXPECT_EQ(b, tb);
    // Guards against an empty pass: if the offset did nothing, the equalities above would hold as
    // well.
    EXPECT_NE(a, a0);

    // The same move is made on the CPU, first to compare the wavefront pixel by pixel and then to
    // compare both plane errors at the moved wavefront.
    TDoubleImage moved = p.wavefront;
    AddScaledMode(moved, p.modes[1].Values, p.x, p.y, 12.5);
    TDoubleVector got(moved.Size());
    ASSERT_TRUE(cuda_get_wavefront(ctx, got.data()));
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - moved.Data()[i]));
    // Floats near 100 lie about 8e-6 apart, so the FP32 limit of 1e-3 leaves room for several
    // roundings and still catches a wrong pixel or a wrong scale.
    EXPECT_LT(worst, std::strcmp(precision, "fp32") == 0 ? 1e-3 : 1e-12);  // values of some 100 nm
    const double tolerance = std::strcmp(precision, "fp32") == 0 ? 1e-5 : 1e-10;
    EXPECT_LT(Relative(a, PlaneError(p.sim, 0, moved, p.intra)), tolerance);
    EXPECT_LT(Relative(b, PlaneError(p.sim, 1, moved, p.extra)), tolerance);
    cuda_destroy_context(ctx);
  }
}

// The defocus as uploaded (FP32 floats widened).
std::vector<double> UploadedDefocus(RoddierVkContext* ctx, int plane) {
  // Reads the plane's device buffer as floats, one per pupil sample, so it may be used with an
  // FP32 context only. In FP64 the same bytes would be halves of doubles.
  std::vector<float> narrow(static_cast<std::size_t>(ctx->pupil_count));
  ctx->stream->download(narrow.data(), ctx->planes[plane].defocus, narrow.size() * sizeof(float), "Read defocus");
  // Iterators do not convert to double, so the braces pick the range constructor, which widens the
  // floats one by one.
  return {narrow.begin(), narrow.end()};
}

TEST_F(DmContext, Fp32DropsWholeWavesOfDefocusUnlessAskedNotTo) {
  setenv("RODDIER_GPU_PRECISION", "fp32", 1);
  TPair p = MakePair(1);
  const double lambda = p.sim.WavelengthNm;
  // 10.4 and -3.7 waves on top of the model's own defocus; the model must
  // not change by whole waves.
  std::vector<double> shifted[2];
  // The first two pupil samples of both planes are replaced. A whole wave is a phase of 2 pi and
  // leaves the image as it is, so the parts that count are 0.4 and 0.3 of a wave.
  for (int k = 0; k < 2; ++k) {
    shifted[k] = p.sim.Planes[k].DefocusOpdNm;
    shifted[k][0] = 10.4 * lambda;
    shifted[k][1] = -3.7 * lambda;
  }
  for (const bool reduce : {true, false}) {
    SCOPED_TRACE(reduce ? "reduced" : "as given");
    if (reduce)
      unsetenv("RODDIER_GPU_FP32_NO_PHASE_REDUCE");
    else
      setenv("RODDIER_GPU_FP32_NO_PHASE_REDUCE", "1", 1);
    // The CPU reference keeps the full, unreduced defocus, so the error check below shows that the
    // upload changed the numbers but not the model.
    TPair q = p;
    q.sim.Planes[0].DefocusOpdNm = shifted[0];
    q.sim.Planes[1].DefocusOpdNm = shifted[1];
    RoddierVkContext* ctx = Upload(q, q.wavefront);
    ASSERT_NE(ctx, nullptr);
    const std::vector<double> up = UploadedDefocus(ctx, 0);
    // At 550 nm, 10.4 waves are 5720 nm and become 220 nm after 10 waves are taken off.
    EXPECT_FLOAT_EQ(up[0], static_cast<float>(reduce ? 0.4 * lambda : 10.4 * lambda));
    // A negative value also has to land at +0.3 and not at -0.7: -3.7 waves lose -4 whole waves,
    // so -2035 nm becomes 165 nm at 550 nm.
    EXPECT_FLOAT_EQ(up[1], static_cast<float>(reduce ? 0.3 * lambda : -3.7 * lambda));
    double a = 0, b = 0;
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a, &b));
    EXPECT_LT(Relative(a, PlaneError(q.sim, 0, q.wavefront, q.intra)), 1e-5);
    cuda_destroy_context(ctx);
  }
}

// ---- Error codes -------------------------------------------------------------

// A call's code and text in the context and the thread.
std::string Failure(int32_t result, RoddierVkContext* ctx) {
  // The call under test is an argument, so it has already run and its error is in place. A
  // mismatch between context and thread returns both texts, which cannot equal the expected one;
  // each comparison thus checks the two records together.
  if (result != 0) return "succeeded";
  const std::string thread = ContextError(nullptr);
  if (ctx && ContextError(ctx) != thread) return "context " + ContextError(ctx) + ", thread " + thread;
  return thread;
}

TEST(DmContextCreation, ArgumentsAreCheckedBeforeTheDevice) {
  // With no driver, anything that touches the device fails with -40. A code in the fifties
  // therefore proves that the arguments were checked first.
  UseNoDriver();
  // The cases sit on the limits: 65536 x 32768 is 2^31, one more than a signed 32-bit count can
  // hold, and a grid of 65536 squared is 2^32. NaN has to be refused like a wavelength of 0.
  struct TCase {
    int n, w, h, pupil;
    double lambda;
    const char* error;
  } cases[] = {
      {1, 8, 8, 4, 550.0, "-50 Invalid context dimensions or wavelength"},
      {8, 0, 8, 4, 550.0, "-50 Invalid context dimensions or wavelength"},
      {8, 8, 8, 0, 550.0, "-50 Invalid context dimensions or wavelength"},
      {8, 8, 8, 4, 0.0, "-50 Invalid context dimensions or wavelength"},
      {8, 8, 8, 4, NAN, "-50 Invalid context dimensions or wavelength"},
      {8, 65536, 32768, 4, 550.0, "-51 Context size overflow"},
      {65536, 8, 8, 4, 550.0, "-51 Context size overflow"},
      {3, 8, 8, 4, 550.0, "-53 Vulkan backend supports power-of-two FFT grids only"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(cuda_create_context(c.n, c.w, c.h, c.pupil, c.lambda), nullptr);
    EXPECT_EQ(ContextError(nullptr), c.error) << c.n << " " << c.w;
  }
  // Valid arguments reach the device, which is missing here.
  EXPECT_EQ(cuda_create_context(8, 8, 8, 4, 550.0), nullptr);
  // Just the code is compared here, and the wording is left open.
  int32_t code = 0;
  ContextError(nullptr, &code);
  EXPECT_EQ(code, -40);
}

TEST_F(DmContext, Fp64OnADeviceWithoutItIsRefused) {
  setenv("RODDIER_VULKAN_NO_FP64", "1", 1);
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  EXPECT_EQ(cuda_create_context(8, 8, 8, 4, 550.0), nullptr);
  EXPECT_EQ(ContextError(nullptr), "-54 GPU without FP64 shader support (shaderFloat64): use FP32");
  // With no precision asked for, the same device has to yield an FP32 context instead of the
  // refusal.
  unsetenv("RODDIER_GPU_PRECISION");
  RoddierVkContext* ctx = cuda_create_context(8, 8, 8, 4, 550.0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->fp32);
  cuda_destroy_context(ctx);
}

// A 4 x 4 window on an 8 grid with two pupil samples whose phases differ
// by half a wave: the zero-frequency intensity is exactly 0.
struct TTiny {
  // Two samples at grid indices 0 and 1. The second has bx = -1, which marks it as having no place
  // in the wavefront window.
  std::vector<int32_t> g{0, 1}, bx{0, -1}, by{0, 7}, zero4{0, 0};
  std::vector<double> bu{0.5, 0.0}, bv{0.25, 0.0};
  // 275 nm is half of the 550 nm the contexts are made with, so the two samples count as +1 and -1
  // and cancel at zero frequency.
  std::vector<double> defocus{0.0, 275.0};
  // With offset 0 for all corners, each of the 16 pixels reads the zero-frequency bin, so the
  // whole model image has no flux.
  std::vector<int32_t> off = std::vector<int32_t>(16, 0);
  std::vector<double> frac = std::vector<double>(16, 0.0);
  std::vector<double> image = std::vector<double>(16, 1.0 / 16);
  std::vector<double> wavefront = std::vector<double>(16, 0.0);
  // Pixels (0,0), (1,0) and (2,3), which are the indices 0, 1 and 14 of the 4 x 4 window.
  std::vector<int32_t> ax{0, 1, 2}, ay{0, 0, 3};
  // Two modes of three pixels, all 1, so an offset adds its own value to the active pixels.
  std::vector<double> modes = std::vector<double>(6, 1.0);
};

TEST_F(DmContext, EveryErrorCodeOfTheExports) {
  // The test fills one context step by step and asks for the errors that belong to each stage. The
  // order of the blocks matters: most expectations hold only in the state left by the calls before
  // them.
  TTiny t;
  RoddierVkContext* ctx = cuda_create_context(8, 4, 4, 2, 550.0);
  ASSERT_NE(ctx, nullptr) << ContextError(nullptr);
  double a = 0, b = 0;
  // The three evaluating calls have to report the same missing piece. The code moves from -2 to -5
  // as the pupil, the planes, the images and the wavefront are supplied.
  auto readiness = [&](const char* error) {
    EXPECT_EQ(Failure(cuda_evaluate_current(ctx, &a, &b), ctx), error);
    EXPECT_EQ(Failure(cuda_evaluate_plane_error(ctx, 0, &a), ctx), error);
    EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, &a, &b, 1.0), ctx), error);
  };
  EXPECT_EQ(Failure(cuda_evaluate_current(nullptr, &a, &b), nullptr), "-1 Null CUDA context");
  readiness("-2 Pupil geometry is not initialized");

  // The vectors come by value so that a case can write its one bad list in braces; the copies live
  // until the call returns.
  auto pupil = [&](std::vector<int32_t> g, std::vector<int32_t> bx, std::vector<int32_t> by, std::vector<double> bu,
                   std::vector<double> bv) {
    return Failure(cuda_set_pupil_geometry(ctx, g.data(), bx.data(), by.data(), bu.data(), bv.data()), ctx);
  };
  EXPECT_EQ(Failure(cuda_set_pupil_geometry(ctx, nullptr, t.bx.data(), t.by.data(), t.bu.data(), t.bv.data()), ctx),
            "-60 Invalid pupil geometry pointers");
  EXPECT_EQ(pupil({0, 0}, t.bx, t.by, t.bu, t.bv), "-61 Invalid or duplicate FFT grid index");
  // The 8 x 8 grid has indices 0 to 63, so 64 is the first one outside.
  EXPECT_EQ(pupil({0, 64}, t.bx, t.by, t.bu, t.bv), "-61 Invalid or duplicate FFT grid index");
  // Column 3 exists in the window but is refused as a left neighbour, since interpolation would
  // need column 4 as well.
  EXPECT_EQ(pupil(t.g, {3, -1}, t.by, t.bu, t.bv), "-62 Wavefront interpolation index is out of range");
  EXPECT_EQ(pupil(t.g, t.bx, {3, 0}, t.bu, t.bv), "-62 Wavefront interpolation index is out of range");
  // Fractions run from 0 up to but not including 1.
  EXPECT_EQ(pupil(t.g, t.bx, t.by, t.bu, {0.0, 1.0}), "-63 Invalid wavefront interpolation fraction");
  EXPECT_EQ(pupil(t.g, t.bx, t.by, {0.0, NAN}, t.bv), "-63 Invalid wavefront interpolation fraction");
  // The refused calls must not leave the geometry marked as set.
  EXPECT_FALSE(ctx->pupil_set);
  EXPECT_EQ(pupil(t.g, t.bx, t.by, t.bu, t.bv), "succeeded");  // bx = -1 may carry any by
  readiness("-3 Plane parameters are not initialized");

  auto plane = [&](int k, std::vector<double> d, std::vector<int32_t> off, std::vector<double> fx) {
    return Failure(cuda_set_plane_params(ctx, k, d.data(), off.data(), t.off.data(), t.off.data(), t.off.data(),
                                         fx.data(), t.frac.data()),
                   ctx);
  };
  std::vector<int32_t> far = t.off;
  // The bad offset is the last of the 16 entries, so a check that stops early would let it
  // through.
  far[15] = 64;
  std::vector<double> badFrac = t.frac;
  badFrac[3] = -0.25;
  EXPECT_EQ(plane(2, t.defocus, t.off, t.frac), "-70 Invalid plane parameters");
  EXPECT_EQ(plane(-1, t.defocus, t.off, t.frac), "-70 Invalid plane parameters");
  EXPECT_EQ(Failure(cuda_set_plane_params(ctx, 0, t.defocus.data(), t.off.data(), nullptr, t.off.data(), t.off.data(),
                                          t.frac.data(), t.frac.data()),
                    ctx),
            "-70 Invalid plane parameters");
  EXPECT_EQ(plane(0, t.defocus, far, t.frac), "-71 Plane FFT offset is out of range");
  EXPECT_EQ(plane(0, t.defocus, t.off, badFrac), "-72 Invalid detector interpolation fraction");
  EXPECT_EQ(plane(0, {0.0, INFINITY}, t.off, t.frac), "-73 Non-finite defocus term");
  EXPECT_EQ(plane(0, t.defocus, t.off, t.frac), "succeeded");
  // One plane is not enough, not even for evaluating plane 0 alone.
  readiness("-3 Plane parameters are not initialized");
  EXPECT_EQ(plane(1, t.defocus, t.off, t.frac), "succeeded");
  readiness("-4 Observed images are not initialized");

  // The bad pixel goes into the second image, while the first stays valid, so the check has to
  // cover both.
  auto observed = [&](double value) {
    std::vector<double> bad = t.image;
    bad[5] = value;
    return Failure(cuda_set_observed_images(ctx, t.image.data(), bad.data()), ctx);
  };
  EXPECT_EQ(Failure(cuda_set_observed_images(ctx, nullptr, t.image.data()), ctx), "-80 Invalid observed images");
  EXPECT_EQ(observed(NAN), "-80 Invalid observed images");
  EXPECT_EQ(observed(-0.5), "-81 Observed intensity is negative");
  std::vector<double> zeros(16, 0.0);
  EXPECT_EQ(Failure(cuda_set_observed_images(ctx, zeros.data(), t.image.data()), ctx), "-82 Observed image has zero flux");
  // The flux need not be 1: this image sums to 15/16 + 1/4 = 1.1875 and is accepted.
  EXPECT_EQ(observed(0.25), "succeeded");
  readiness("-5 Wavefront is not initialized");

  // The output pointer is fine here; the refusal comes from there being no wavefront to read yet.
  EXPECT_EQ(Failure(cuda_get_wavefront(ctx, t.wavefront.data()), ctx), "-111 Invalid wavefront output");
  std::vector<double> badWave = t.wavefront;
  badWave[2] = NAN;
  EXPECT_EQ(Failure(cuda_set_wavefront(ctx, badWave.data()), ctx), "-110 Invalid wavefront");
  EXPECT_EQ(Failure(cuda_set_wavefront(ctx, nullptr), ctx), "-110 Invalid wavefront");
  EXPECT_EQ(Failure(cuda_set_wavefront(ctx, t.wavefront.data()), ctx), "succeeded");
  EXPECT_EQ(Failure(cuda_get_wavefront(ctx, nullptr), ctx), "-111 Invalid wavefront output");

  // Evaluable now; the model's sampled intensity is exactly 0.
  EXPECT_EQ(Failure(cuda_evaluate_current(ctx, &a, nullptr), ctx), "-12 Null objective output");
  EXPECT_EQ(Failure(cuda_evaluate_plane_error(ctx, 0, nullptr), ctx), "-12 Null objective output");
  EXPECT_EQ(Failure(cuda_evaluate_plane_error(ctx, 2, &a), ctx), "-10 Invalid plane evaluation arguments");
  EXPECT_EQ(Failure(cuda_evaluate_current(ctx, &a, &b), ctx), "-11 Invalid flux or non-finite model error");
  EXPECT_EQ(Failure(cuda_evaluate_plane_error(ctx, 1, &a), ctx), "-11 Invalid flux or non-finite model error");
  // The missing modes are reported ahead of the model's zero flux, which would give -11.
  EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, &a, &b, 1.0), ctx),
            "-20 Active pixels or modes are not initialized");
  EXPECT_EQ(Failure(cuda_apply_mode_offset(ctx, 0, 1.0), ctx), "-30 Context is not ready to apply a mode");
  EXPECT_EQ(Failure(cuda_apply_mode_offset(nullptr, 0, 1.0), nullptr), "-30 Context is not ready to apply a mode");

  // Refused although the data is valid: without active pixels the length of a mode is unknown.
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, 2, t.modes.data()), ctx), "-100 Invalid mode data");
  auto active = [&](int count, std::vector<int32_t> x, std::vector<int32_t> y) {
    return Failure(cuda_set_active_pixels(ctx, count, x.data(), y.data()), ctx);
  };
  EXPECT_EQ(active(0, t.ax, t.ay), "-90 Invalid active pixels");
  EXPECT_EQ(Failure(cuda_set_active_pixels(ctx, 3, nullptr, t.ay.data()), ctx), "-90 Invalid active pixels");
  // The columns of the window are 0 to 3, so 4 is just outside.
  EXPECT_EQ(active(3, {0, 1, 4}, t.ay), "-91 Active pixel is out of range");
  EXPECT_EQ(active(3, t.ax, {0, -1, 0}), "-91 Active pixel is out of range");
  EXPECT_EQ(active(3, {0, 1, 0}, {0, 0, 0}), "-92 Duplicate active pixel");
  EXPECT_EQ(active(3, t.ax, t.ay), "succeeded");
  EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, &a, &b, 1.0), ctx),
            "-20 Active pixels or modes are not initialized");
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, 0, t.modes.data()), ctx), "-100 Invalid mode data");
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, 2, nullptr), ctx), "-100 Invalid mode data");
  std::vector<double> badModes = t.modes;
  badModes[4] = INFINITY;
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, 2, badModes.data()), ctx), "-101 Mode data size overflow or non-finite value");
  // 2^61 values or more, without such a list of pixels.
  ctx->active_count = INT32_MAX;
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, INT32_MAX, t.modes.data()), ctx),
            "-101 Mode data size overflow or non-finite value");
  // The true count has to be back before the next upload, which reads 2 x 3 values.
  ctx->active_count = 3;
  EXPECT_EQ(Failure(cuda_upload_modes(ctx, 2, t.modes.data()), ctx), "succeeded");
  EXPECT_EQ(ctx->mode_count, 2);

  for (int mode : {-1, 2})
    EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, mode, &a, &b, 1.0), ctx), "-21 Invalid trial arguments");
  EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, nullptr, &b, 1.0), ctx), "-21 Invalid trial arguments");
  EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, &a, &b, NAN), ctx), "-21 Invalid trial arguments");
  // An offset of 0 is a valid argument, so this call gets as far as the model and fails on its
  // flux.
  EXPECT_EQ(Failure(cuda_evaluate_trial_offset(ctx, 0, &a, &b, 0.0), ctx), "-11 Invalid flux or non-finite model error");
  EXPECT_EQ(Failure(cuda_apply_mode_offset(ctx, 2, 1.0), ctx), "-31 Invalid mode offset");
  EXPECT_EQ(Failure(cuda_apply_mode_offset(ctx, 0, INFINITY), ctx), "-31 Invalid mode offset");
  EXPECT_EQ(Failure(cuda_apply_mode_offset(ctx, 1, 2.0), ctx), "succeeded");
  ASSERT_EQ(Failure(cuda_get_wavefront(ctx, t.wavefront.data()), ctx), "succeeded");
  // An offset of 2 on a mode of ones gives exactly 2 at the indices 0, 1 and 14. The zeros
  // elsewhere, and the absence of any other sum, show that the refused offsets and trials left
  // nothing in the wavefront.
  EXPECT_EQ(t.wavefront, (std::vector<double>{2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}));

  // Active pixels again: the modes go.
  EXPECT_EQ(active(2, {3, 2}, {3, 3}), "succeeded");
  EXPECT_EQ(ctx->mode_count, 0);
  EXPECT_EQ(Failure(cuda_apply_mode_offset(ctx, 0, 1.0), ctx), "-30 Context is not ready to apply a mode");

  // Subsamples: the planes are cleared each time they change.
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 0), ctx), "-140 Invalid pixel subsample count");
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 9), ctx), "-140 Invalid pixel subsample count");
  // The count is 1 already, and setting it again keeps the planes, as the next line checks.
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 1), ctx), "succeeded");
  EXPECT_TRUE(ctx->planes[0].set);
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 3), ctx), "succeeded");
  EXPECT_FALSE(ctx->planes[0].set || ctx->planes[1].set);
  // 16 pixels with 3 x 3 subsamples and a 4-byte offset each: 576 bytes.
  EXPECT_EQ(ctx->planes[0].off00.size, 16u * 9 * 4);
  readiness("-3 Plane parameters are not initialized");
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 1), ctx), "succeeded");
  EXPECT_EQ(ctx->planes[1].frac_y.size, 16u * ctx->element);
  // W x H x s^2 above 2^31 - 1, without making such a window.
  ctx->pixel_count = 40000000;
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(ctx, 8), ctx), "-141 Subsample array too large");
  // The real count has to return before the memory figures below, which are worked out for 16
  // pixels.
  ctx->pixel_count = 16;
  EXPECT_EQ(Failure(cuda_set_pixel_subsamples(nullptr, 2), nullptr), "-1 Null CUDA context");

  double mib = 0, fft = 0;
  EXPECT_EQ(Failure(cuda_get_context_memory(ctx, &mib, nullptr), ctx), "-151 Invalid context memory pointers");
  EXPECT_EQ(Failure(cuda_get_context_memory(nullptr, &mib, &fft), nullptr), "-151 Invalid context memory pointers");
  EXPECT_EQ(Failure(cuda_get_context_memory(ctx, &mib, &fft), ctx), "succeeded");
  // Bytes per real number, 4 or 8, so the sum below holds in either precision.
  const double e = static_cast<double>(ctx->element);
  // The terms follow the state reached here: 64 grid bins, 2 pupil samples, 16 pixels at one
  // subsample, 2 active pixels and no modes. In FP64 that makes 4928 bytes and in FP32 3264. Any
  // change to the calls above that alters one of these counts also changes the sum.
  EXPECT_DOUBLE_EQ(mib, (2 * 64 * 2 * e + 8 * e + (4 * e + 12) * 2 + 5 * e * 16 + 2 * 16 * (16 + 2 * e) + 2 * 8 +
                         1024 + 24) / 1048576.0);
  EXPECT_DOUBLE_EQ(fft, 64 * 2 * e / 1048576.0);
  // The last successful call has to clear the errors raised before it.
  EXPECT_EQ(ContextError(ctx), "0 ");
  cuda_destroy_context(ctx);
  cuda_destroy_context(nullptr);
}

// ---- The optimiser -----------------------------------------------------------

TRoddierCudaOptimizeOptions Options(int32_t mode, double initial, double minimum, int32_t passes = 30) {
  // The braces zero the reserved fields. Several tests count on these defaults: no plane may rise
  // at all, and two passes without progress end a run.
  TRoddierCudaOptimizeOptions o{};
  o.Size = sizeof o;
  o.Mode = mode;
  o.MaxPasses = passes;
  o.InitialStep = initial;
  o.MinStep = minimum;
  o.PlaneRiseTolerance = 0.0;
  o.ImproveTolerance = 1e-4;
  o.StagnationLimit = 2;
  return o;
}

TRoddierCudaOptimizeResult Optimize(RoddierVkContext* ctx, const TRoddierCudaOptimizeOptions& o, int32_t* ok) {
  TRoddierCudaOptimizeResult r{};
  // Filled with non-zero bytes first, so a field the optimiser forgets to write cannot pass for a
  // zero.
  std::memset(&r, 0x55, sizeof r);
  // Set after the fill because the optimiser checks the size on entry and refuses a wrong one with
  // -120.
  r.Size = sizeof r;
  *ok = cuda_optimize(ctx, &o, &r);
  return r;
}

bool ZeroTail(const TRoddierCudaOptimizeResult& r) {
  for (int32_t v : r.Reserved0)
    if (v) return false;
  for (double v : r.Reserved)
    if (v != 0.0) return false;
  return true;
}

// The observed pair is +40 nm of the second mode (Z(2,2)) over the DM basis.
TPair AstigmatismPair() {
  // The images made from the empty term list are placeholders and are replaced below. The truth is
  // built from the DM mode itself, so the optimiser can reach it exactly with its own basis.
  TPair p = MakePair(1, {});
  TDoubleImage truth(p.sim.Width, p.sim.Height, 0.0);
  AddScaledMode(truth, p.modes[1].Values, p.x, p.y, 40.0);
  p.intra = CpuImage(p.sim, 0, truth);
  p.extra = CpuImage(p.sim, 1, truth);
  p.wavefront = truth;
  return p;
}

TEST_F(DmContext, BothStepRulesRecoverFortyNanometresOfOneMode) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TPair p = AstigmatismPair();
  const TDoubleImage zero(p.sim.Width, p.sim.Height, 0.0);
  // Mode 0 is the fixed step rule and mode 1 the adaptive one; both have to meet the same limits.
  for (const int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode ? "adaptive" : "fixed");
    RoddierVkContext* ctx = Upload(p, zero);
    ASSERT_NE(ctx, nullptr);
    int32_t ok = 0;
    // 40 nm can be reached from zero with halved steps of 16, for example 16 + 16 + 8. The last
    // step of 0.25 nm is also the tolerance on the coefficients below.
    const TRoddierCudaOptimizeResult r = Optimize(ctx, Options(mode, 16.0, 0.25), &ok);
    ASSERT_EQ(ok, 1) << ContextError(ctx);
    EXPECT_EQ(r.Size, 144);
    EXPECT_EQ(r.Completed, 1);
    EXPECT_EQ(r.Improved, 1);
    EXPECT_TRUE(ZeroTail(r));
    EXPECT_GT(r.Passes, 1);
    EXPECT_LT(r.Passes, 30);
    EXPECT_GT(r.Evaluations, 2 * r.Passes);
    double cpuIntra = 0, cpuExtra = 0;
    // p is const and the CPU model needs a context it can write to, so it works on a copy.
    TSimContext sim = p.sim;
    const double initial = DMObjective(sim, zero, p.intra, p.extra, cpuIntra, cpuExtra);
    EXPECT_LT(Relative(r.InitialObjective, initial), 1e-10);
    EXPECT_LT(Relative(r.InitialSSEIntra, cpuIntra), 1e-10);
    EXPECT_DOUBLE_EQ(r.InitialObjective, r.InitialSSEIntra + r.InitialSSEExtra);
    EXPECT_DOUBLE_EQ(r.FinalObjective, r.FinalSSEIntra + r.FinalSSEExtra);
    EXPECT_LT(r.FinalObjective, 1e-4 * r.InitialObjective);
    TDoubleVector w(zero.Size());
    ASSERT_TRUE(cuda_get_wavefront(ctx, w.data()));
    EXPECT_NEAR(Coefficient(p, w, 1), 40.0, 0.25);
    EXPECT_NEAR(Coefficient(p, w, 0), 0.0, 0.25);
    double a = 0, b = 0;
    ASSERT_TRUE(cuda_evaluate_current(ctx, &a, &b));
    // Exact equality shows that the reported objective belongs to the wavefront left in the
    // context, not to a trial that was dropped.
    EXPECT_EQ(a + b, r.FinalObjective);
    cuda_destroy_context(ctx);
  }
}

TEST_F(DmContext, AtTheAnswerTheStepsRunOutWithoutAMove) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TPair p = AstigmatismPair();
  RoddierVkContext* ctx = Upload(p, p.wavefront);
  ASSERT_NE(ctx, nullptr);
  int32_t ok = 0;
  // Fixed, minimum = initial: the step never halves; two stagnant passes end it.
  TRoddierCudaOptimizeResult r = Optimize(ctx, Options(0, 4.0, 4.0), &ok);
  ASSERT_EQ(ok, 1) << ContextError(ctx);
  EXPECT_EQ(r.Passes, 2);
  // One evaluation at the start, then 2 passes x 2 modes x both signs: 9 in all.
  EXPECT_EQ(r.Evaluations, 1 + 2 * 2 * 2);
  EXPECT_EQ(r.Improved, 0);
  EXPECT_EQ(r.FinalObjective, r.InitialObjective);
  // Adaptive: 4, 2, 1, then frozen.
  r = Optimize(ctx, Options(1, 4.0, 1.0), &ok);
  ASSERT_EQ(ok, 1) << ContextError(ctx);
  EXPECT_EQ(r.Passes, 3);
  EXPECT_EQ(r.Improved, 0);
  // Each mode costs two or three evaluations per pass, which puts the total between 13 and 19.
  EXPECT_GE(r.Evaluations, 1 + 3 * 2 * 2);
  EXPECT_LE(r.Evaluations, 1 + 3 * 3 * 2);
  TDoubleVector w(p.wavefront.Size());
  ASSERT_TRUE(cuda_get_wavefront(ctx, w.data()));
  // Compared without a tolerance: adding and taking back a step would leave rounding residue, so
  // the rejected trials must not have touched the wavefront.
  for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], p.wavefront.Data()[i]) << i;
  cuda_destroy_context(ctx);
}

TEST_F(DmContext, APlaneMayNotRiseBeyondItsAllowance) {
  // INTRA wants -5 nm of Z(2,2), EXTRA +40 nm: every move of that mode
  // raises one plane's error, moves of the other mode both.
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  TPair p = AstigmatismPair();
  const TDoubleImage zero(p.sim.Width, p.sim.Height, 0.0);
  TDoubleImage minus = zero;
  AddScaledMode(minus, p.modes[1].Values, p.x, p.y, -5.0);
  // Only INTRA is replaced; EXTRA still comes from +40 nm. A step of -4 nm brings INTRA from 5 to
  // 1 nm off but EXTRA from 40 to 44, while +4 nm does the reverse.
  p.intra = CpuImage(p.sim, 0, minus);
  for (const double allowance : {0.0, 1e12}) {
    SCOPED_TRACE(allowance);
    RoddierVkContext* ctx = Upload(p, zero);
    ASSERT_NE(ctx, nullptr);
    TRoddierCudaOptimizeOptions o = Options(0, 16.0, 4.0, 3);
    o.PlaneRiseTolerance = allowance;
    int32_t ok = 0;
    const TRoddierCudaOptimizeResult r = Optimize(ctx, o, &ok);
    ASSERT_EQ(ok, 1) << ContextError(ctx);
    TDoubleVector w(zero.Size());
    ASSERT_TRUE(cuda_get_wavefront(ctx, w.data()));
    if (allowance == 0.0) {
      EXPECT_EQ(r.Improved, 0);
      EXPECT_EQ(r.FinalSSEIntra, r.InitialSSEIntra);
      // Exactly 0, because a wavefront that starts at zero and gets no move stays zero.
      EXPECT_EQ(Coefficient(p, w, 1), 0.0);
    } else {
      EXPECT_EQ(r.Improved, 1);
      // With a generous allowance the sum of both errors decides, so INTRA is allowed to get worse
      // for the larger gain in EXTRA.
      EXPECT_GT(r.FinalSSEIntra, r.InitialSSEIntra);
      EXPECT_GT(Coefficient(p, w, 1), 10.0);
    }
    cuda_destroy_context(ctx);
  }
}

TEST_F(DmContext, OptimiserRecordsAndOptionsAreChecked) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  TTiny t;
  RoddierVkContext* ctx = cuda_create_context(8, 4, 4, 2, 550.0);
  ASSERT_NE(ctx, nullptr);
  TRoddierCudaOptimizeOptions o = Options(0, 1.0, 0.5);
  TRoddierCudaOptimizeResult r{};
  r.Size = 144;
  // Captures by reference, so each call sees the current contents of both records.
  auto optimize = [&] { return Failure(cuda_optimize(ctx, &o, &r), ctx); };
  EXPECT_EQ(Failure(cuda_optimize(nullptr, &o, &r), nullptr), "-120 Invalid optimizer structures or ABI mismatch");
  EXPECT_EQ(Failure(cuda_optimize(ctx, nullptr, &r), ctx), "-120 Invalid optimizer structures or ABI mismatch");
  // One byte below the 80 and 144 the records need; each size is tested with the other one valid.
  o.Size = 79;
  EXPECT_EQ(optimize(), "-120 Invalid optimizer structures or ABI mismatch");
  o.Size = 80;
  r.Size = 143;
  EXPECT_EQ(optimize(), "-120 Invalid optimizer structures or ABI mismatch");
  r.Size = 144;
  // The records are now accepted, so the check moves on to the context, which is still empty.
  EXPECT_EQ(optimize(), "-121 Context is not ready for optimization");

  ASSERT_TRUE(cuda_set_pupil_geometry(ctx, t.g.data(), t.bx.data(), t.by.data(), t.bu.data(), t.bv.data()));
  std::vector<int32_t> off(16);
  // The offsets 0 to 15 make the pixels read other bins than zero frequency, where the two samples
  // do not cancel. Without that flux the run at the end would stop with a model error.
  for (int i = 0; i < 16; ++i) off[i] = i;  // a non-zero spectrum
  for (int k = 0; k < 2; ++k)
    ASSERT_TRUE(cuda_set_plane_params(ctx, k, t.defocus.data(), off.data(), off.data(), off.data(), off.data(),
                                      t.frac.data(), t.frac.data()));
  ASSERT_TRUE(cuda_set_observed_images(ctx, t.image.data(), t.image.data()));
  ASSERT_TRUE(cuda_set_wavefront(ctx, t.wavefront.data()));
  EXPECT_EQ(optimize(), "-121 Context is not ready for optimization");  // no modes yet
  ASSERT_TRUE(cuda_set_active_pixels(ctx, 3, t.ax.data(), t.ay.data()));
  ASSERT_TRUE(cuda_upload_modes(ctx, 2, t.modes.data()));

  // Each entry spoils one field of otherwise valid options. A MinStep of 2 is refused because it
  // exceeds the InitialStep of 1.
  const std::vector<std::function<void(TRoddierCudaOptimizeOptions&)>> invalid = {
      [](auto& x) { x.Mode = 2; },          [](auto& x) { x.Mode = -1; },
      [](auto& x) { x.MaxPasses = 0; },     [](auto& x) { x.InitialStep = 0; },
      [](auto& x) { x.InitialStep = INFINITY; }, [](auto& x) { x.MinStep = 2.0; },
      [](auto& x) { x.MinStep = 0.0; },     [](auto& x) { x.PlaneRiseTolerance = -1e-9; },
      [](auto& x) { x.ImproveTolerance = NAN; }, [](auto& x) { x.StagnationLimit = 0; },
  };
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    // Starts from valid options each round, so one bad field cannot hide whether the next is
    // checked.
    o = Options(0, 1.0, 0.5, 2);
    invalid[i](o);
    EXPECT_EQ(optimize(), "-122 Invalid optimizer options") << i;
  }
  o = Options(1, 1.0, 0.5, 2);
  o.Size = 200;  // longer records of a later version are fine
  // A non-zero reserved field has to be ignored, not refused.
  o.Reserved0 = 12345;
  EXPECT_EQ(optimize(), "succeeded");
  EXPECT_EQ(r.Size, 144);
  EXPECT_EQ(r.Completed, 1);
  EXPECT_EQ(ContextError(ctx), "0 ");
  cuda_destroy_context(ctx);
}

}  // namespace

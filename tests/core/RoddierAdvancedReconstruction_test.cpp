/*
 * Tests the advanced reconstruction from its GPU context cache up to full runs on a simulated
 * image pair. The cache tests count freed contexts, the report tests compare text lines, and the
 * last group solves the pair on the CPU or through a fake backend library that logs the calls it
 * receives. Context cache, reuse switch, environment variables and loaded library are shared by
 * the whole process, so the fixtures clear what they depend on before and after a test. Calls to
 * the fake are checked as one ordered string, which makes the order of uploads part of what is
 * tested.
 */
#include "RoddierAdvancedReconstruction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "FakeLibraries.h"
#include "GeometricPair.h"
#include "LoadedLibrary.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierProfiler.h"
#include "RoddierReconstruction.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "RoddierAdvancedModel.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns NaN when the mode is missing. NaN fails any EXPECT_NEAR, so an absent coefficient cannot
// pass as a small one.
double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

// ---- The cache alone -------------------------------------------------------

// A context that tells when it is freed; it holds no library context.
int g_freed = 0;
class TCountedContext : public TRoddierCudaContext {
 public:
  // The override relies on a virtual destructor in the base, so the count also rises when the
  // context is freed through the base pointer that the cache holds.
  ~TCountedContext() override { ++g_freed; }
};

// The position arrays have SampleCount entries each. The tests copy this context and change one
// field at a time to see which differences the cache accepts.
TSimContext SmallSim() {
  TSimContext s;
  s.Grid = 64;
  s.Width = 20;
  s.Height = 16;
  s.SampleCount = 3;
  s.WavelengthNm = 550.0;
  s.GridIndex = {1, 2, 3};
  s.MapX0 = {4, 5, 6};
  s.MapY0 = {7, 8, 9};
  s.MapFracX = {0.25, 0.5, 0.75};
  s.MapFracY = {0.0, 0.125, 0.5};
  s.Subsamples = 1;
  return s;
}

class Cache : public ::testing::Test {
 protected:
  // The order matters at the end: releasing the cache may free a counted context left by an
  // earlier test, so the counter is set to zero after that.
  void SetUp() override {
    unsetenv("RODDIER_CUDA_NO_CONTEXT_REUSE");
    unsetenv("RODDIER_CUDA_LIBRARY");
    RoddierCudaUnload();
    ReleaseAdvancedCudaContextCache();
    g_freed = 0;
  }
  void TearDown() override {
    unsetenv("RODDIER_CUDA_NO_CONTEXT_REUSE");
    // The switch outlives the test, so it is turned on again for whatever runs next.
    SetAdvancedCudaContextReuse(true);
    ReleaseAdvancedCudaContextCache();
  }
  // Storing takes ownership and leaves the caller's pointer null. That also holds while reuse is
  // switched off, when the context is freed at once instead of being kept.
  static void Store(const TSimContext& sim) {
    TRoddierCudaContextPtr c = std::make_unique<TCountedContext>();
    StoreCachedAdvancedContext(c, sim);
    EXPECT_EQ(c, nullptr);
  }
};

TEST_F(Cache, TakesWhatMatches) {
  const TSimContext sim = SmallSim();
  // Set by a successful take: true means the geometry matches too, false that the context fits in
  // size but was built for other sample positions.
  bool exact = false;
  EXPECT_EQ(TakeCachedAdvancedContext(sim, exact), nullptr);

  Store(sim);
  TSimContext same = sim;
  same.Subsamples = 0;  // counts as 1
  EXPECT_NE(TakeCachedAdvancedContext(same, exact), nullptr);
  EXPECT_TRUE(exact);
  EXPECT_EQ(g_freed, 1);  // the taken context went out of scope
  EXPECT_EQ(TakeCachedAdvancedContext(sim, exact), nullptr);  // the cache is empty after a take

  Store(sim);
  TSimContext moved = sim;
  // A shift of 1e-7 in one fraction is enough to lose the exact match, so positions are compared
  // without a tolerance. The context itself is still handed out.
  moved.MapFracX[1] = 0.5000001;
  EXPECT_NE(TakeCachedAdvancedContext(moved, exact), nullptr);
  EXPECT_FALSE(exact);

  struct TChange {
    const char* what;
    void (*apply)(TSimContext&);
  };
  // Unlike a moved sample, these differences rule out reuse altogether, even a wavelength change
  // of 1e-7 nm.
  const TChange changes[] = {
      {"grid", [](TSimContext& s) { s.Grid = 128; }},
      {"subsamples", [](TSimContext& s) { s.Subsamples = 2; }},
      {"wavelength", [](TSimContext& s) { s.WavelengthNm = 550.0000001; }},
      {"samples", [](TSimContext& s) { s.SampleCount = 4; }},
  };
  for (const TChange& c : changes) {
    // The counter starts again for each change, because the takes before this loop and the earlier
    // rounds have already raised it.
    g_freed = 0;
    Store(sim);
    TSimContext other = sim;
    c.apply(other);
    EXPECT_EQ(TakeCachedAdvancedContext(other, exact), nullptr) << c.what;
    EXPECT_EQ(g_freed, 1) << c.what;  // the cached one was freed
    // Asking again with the original description also finds nothing: a take that does not match
    // empties the cache as well.
    EXPECT_EQ(TakeCachedAdvancedContext(sim, exact), nullptr) << c.what;
  }
}

TEST_F(Cache, ReuseSwitchAndEnvironment) {
  const TSimContext sim = SmallSim();
  bool exact = false;
  EXPECT_TRUE(AdvancedCudaContextReuseEnabled());
  Store(sim);
  // With reuse disabled, a take frees the stored context instead of returning it, which brings the
  // counter to 1. The next store frees its context immediately and makes it 2.
  setenv("RODDIER_CUDA_NO_CONTEXT_REUSE", "1", 1);
  EXPECT_FALSE(AdvancedCudaContextReuseEnabled());
  EXPECT_EQ(TakeCachedAdvancedContext(sim, exact), nullptr);
  EXPECT_EQ(g_freed, 1);
  Store(sim);  // freed at once
  EXPECT_EQ(g_freed, 2);
  // The value "0" counts as not set, so the variable's content matters and not just its presence.
  setenv("RODDIER_CUDA_NO_CONTEXT_REUSE", "0", 1);
  EXPECT_TRUE(AdvancedCudaContextReuseEnabled());

  Store(sim);
  SetAdvancedCudaContextReuse(false);  // releases the cache
  EXPECT_EQ(g_freed, 3);
  EXPECT_FALSE(AdvancedCudaContextReuseEnabled());
  SetAdvancedCudaContextReuse(true);
  // Switching reuse back on does not bring anything back, since switching it off had already
  // released the context.
  EXPECT_EQ(TakeCachedAdvancedContext(sim, exact), nullptr);
}

TEST_F(Cache, ArraysAndEstimate) {
  EXPECT_TRUE(SameIntArray({}, {}));
  EXPECT_FALSE(SameIntArray({1, 2}, {1}));
  // Elements are compared by value and not by bytes: -0.0 equals 0.0, while NaN differs from
  // itself. An array containing NaN therefore does not match even an identical copy.
  EXPECT_TRUE(SameDoubleArray({0.5, -0.0}, {0.5, 0.0}));
  EXPECT_FALSE(SameDoubleArray({NAN}, {NAN}));

  // Without a library the precision code is -1: 4 bytes per value.
  TSimContext sim = SmallSim();
  sim.Subsamples = 2;
  // With these numbers the terms are 65536 + 84 + 6400 + 61440 + 2800 = 136260 bytes, or about
  // 0.13 MiB. The subsample count enters squared, so going from 1 to 2 makes the fourth term four
  // times as large.
  const double n = 64, s = 3, p = 20 * 16, m = 2, k = 5, q = 100, b = 4;
  const double bytes = 4 * n * n * b + s * (4 * b + 12) + 5 * p * b + (2 * b + 16) * 2 * m * m * p + (k * b + 8) * q;
  EXPECT_DOUBLE_EQ(EstimateAdvancedGpuMemory(sim, 5, 100), bytes / 1048576.0);
}

// ---- The report ------------------------------------------------------------

TEST(AdvancedReport, OptionalLinesAndTheBackendLine) {
  TAdvancedDiagnostics d;
  // Without this flag the report is an empty string, as the end of the CPU test shows.
  d.ScaleValid = true;
  d.PixelSubsamples = 3;
  // NaN marks the estimate as unknown and drops the whole GPU memory line.
  d.GpuNeedMiB = NAN;
  d.SORResidual = 1.234e-5;
  d.InitialObjective = 1.5;
  d.FinalObjective = 0.125;
  d.BackendText = "CPU";
  std::vector<std::string> lines = SplitLines(AdvancedScaleReportText(d, "> "));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[8], "> Detector sampling: 0.00 FFT samples per map px INTRA, 0.00 EXTRA; model: pixel integration, "
                      "mean of 3x3 bilinear samples per pixel");
  EXPECT_THAT(lines[11], HasSubstr("relative residual of the Neumann-Poisson system 1.23E-05 "));
  // The objective falls from 1.5 to 0.125 and the line still says "not improved": the wording
  // follows the Improved flag, which is unset here, and not the two numbers.
  EXPECT_EQ(lines[12], "> DM search: objective 1.5000E+00 -> 1.2500E-01 (not improved, SOR result kept), 0 passes, "
                       "0 model evaluations");
  EXPECT_EQ(lines[13], "> Backend: CPU");

  // Four optional lines join the 14: the forward correction, the stop reason, the GPU memory and
  // the grid fallback, which makes 18.
  d.SearchStopText = "converged: pass 9 lowered the objective by 1.00E-13";
  d.SORForwardText = "SOR forward correction: 1 of 2 iterations accepted";
  d.SORForwardMs = 1540;
  d.FastFallback = true;
  d.PreciseGrid = 8192;
  d.GpuNeedMiB = 95.4;
  // Once the memory line is shown, an unknown part prints as a dash, whether it is NaN or
  // negative.
  d.ContextMiB = NAN;
  d.ContextFFTMiB = -1;
  d.GpuFreeMiB = 100;
  d.GpuTotalMiB = 8192;
  // The capital B differs from the "CPU fallback: " of the real runs below, yet the line is
  // labelled "Fallback" and not "Backend", so letter case does not matter for that choice.
  d.BackendText = "CPU FallBack: reason";
  lines = SplitLines(AdvancedScaleReportText(d, ""));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[12], "SOR forward correction: 1 of 2 iterations accepted (1.5 s)");
  EXPECT_EQ(lines[14], "DM search stopped: converged: pass 9 lowered the objective by 1.00E-13");
  EXPECT_EQ(lines[15], "GPU memory: estimate 95 MiB; context - MiB (FFT work area - MiB); free 100 of 8192 MiB");
  EXPECT_EQ(lines[16], "Fallback: precise FFT grid 8192 > 4096 (memory budget 512 MiB), fast profile used");
  EXPECT_EQ(lines[17], "Fallback: CPU FallBack: reason");
}

// ---- The reconstruction ----------------------------------------------------

// 40 nm of spherical aberration on the example pair (39.9 px discs on
// 128 x 128, 13.6 waves of defocus), solved on the fast grid; the SOR road
// reads it 6 % low. Ten passes take the search down to its smallest step.
const TSimulatedPair& SphericalPair() {
  // The pair is simulated once, on first use, and shared as a constant. Tests that need other
  // options change a copy.
  static const TSimulatedPair pair = [] {
    TPairSimulation sim;
    sim.Terms = {{4, 0, 40.0}};
    sim.Background = 10.0;
    TSimulatedPair p = SimulatePair(sim);
    p.Options.GridProfile = agpFast;
    p.Options.DMPasses = 10;
    return p;
  }();
  return pair;
}

class Reconstruction : public ::testing::Test {
 protected:
  // Clears variables inherited from the shell and points the library search at an empty temporary
  // directory, so a GPU library installed on the machine cannot change the results.
  void SetUp() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION", "RODDIER_GPU_FREE_MB",
                          "RODDIER_CUDA_NO_CONTEXT_REUSE"})
      unsetenv(v);
    UseCpuDiffractionModel(dir_.Path());  // no library there
  }
  void TearDown() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_GPU_FREE_MB", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    RestoreDiffractionModelSettings();
  }
  // The options default to a copy of the pair's own. The instrument comes from a default
  // TPairSimulation, as it did when the pair was simulated, so model and images describe the same
  // telescope.
  static TAdvancedDiagnostics Solve(TWavefrontResult& result, TAdvancedOptions options = SphericalPair().Options) {
    const TSimulatedPair& p = SphericalPair();
    TPairSimulation sim;
    TAdvancedDiagnostics d;
    ReconstructRoddier_Advanced(result, p.Intra, p.Extra, p.Mask, sim.Instrument, p.Calibration, options, d);
    return d;
  }
  static void UseFake(const char* path) {
    // The variable has to be set before loading, because it names the library to load. The log is
    // cleared afterwards, so what a test reads begins with its own calls.
    setenv("RODDIER_CUDA_LIBRARY", path, 1);
    std::string message;
    ASSERT_TRUE(RoddierCudaLoad(message)) << message;
    CallLoaded<void>(path, "fake_clear_call_log");
  }
  // Reading also clears the log, so each check covers the calls since the previous one. A test
  // that does not care about some calls still has to read them away.
  static std::string Calls(const char* path) {
    char buffer[2048] = {};
    CallLoaded<std::int32_t>(path, "fake_call_log", buffer, static_cast<std::int32_t>(sizeof buffer));
    CallLoaded<void>(path, "fake_clear_call_log");
    return buffer;
  }

  TTempDir dir_;
};

TEST_F(Reconstruction, WithoutLibraryTheCpuRecoversSphericalAberration) {
  TWavefrontResult truth, result;
  const TSimulatedPair& p = SphericalPair();
  // The true wavefront goes through the same result builder with the same options, so both sides
  // of the comparison have had the same modes removed.
  BuildDMResult(p.Wavefront, p.Mask, p.Options, TWavefrontResult(), truth);
  const TAdvancedDiagnostics d = Solve(result);
  EXPECT_TRUE(d.Improved);
  EXPECT_THAT(d.BackendText, StartsWith("CPU fallback: "));
  EXPECT_EQ(d.Message, "Diffraction fit improved both-plane joint objective (" + d.BackendText + ").");
  // The 5 % tolerance is tighter than the 6 % by which the SOR road reads low, so the starting
  // result alone would not pass.
  EXPECT_NEAR(Coefficient(result, 4, 0), Coefficient(truth, 4, 0), 0.05 * Coefficient(truth, 4, 0));
  EXPECT_NEAR(result.RMSIncluded, truth.RMSIncluded, 0.05 * truth.RMSIncluded);
  EXPECT_LT(d.FinalObjective, d.InitialObjective);
  EXPECT_GT(d.Evaluations, 1);
  // Two transforms per evaluation; an adjoint gradient, counted as
  // kDMGradientEvaluations = 3, makes four.
  EXPECT_GT(3 * d.FFTCount, 4 * d.Evaluations);
  EXPECT_EQ(d.CoefficientCount, static_cast<std::int32_t>(result.Zernikes.size()));
  EXPECT_EQ(d.FFTSize, d.FFTGrid);
  EXPECT_TRUE(std::isnan(d.GpuNeedMiB));
  EXPECT_EQ(d.GpuFreeMiB, -1);

  const std::vector<std::string> lines = SplitLines(AdvancedScaleReportText(d, "  "));
  // The 14 fixed lines plus the stop reason.
  ASSERT_EQ(lines.size(), 15u);  // no forward line, no GPU memory, no grid fallback
  EXPECT_THAT(lines[11], StartsWith("  Start SOR: 2500 iterations, omega "));
  EXPECT_THAT(lines[12], StartsWith("  DM search: objective "));
  EXPECT_THAT(lines[12], HasSubstr("(improved)"));
  EXPECT_THAT(lines[13], StartsWith("  DM search stopped: converged: pass "));
  EXPECT_EQ(lines.back(), "  Fallback: " + d.BackendText);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("GPU memory")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("precise FFT grid")));
  }
  EXPECT_EQ(AdvancedScaleReportText(TAdvancedDiagnostics(), "  "), "");

}

// The same pair from the geometric bench: sharp disc edges where the model's
// are diffracted, so its discs are larger on both planes; the model is not
// fitted and the SOR result stays, with the reason.
TEST_F(Reconstruction, AModelWhoseDiscsDoNotMatchTheImagesIsNotFitted) {
  const TSimulatedPair& p = SphericalPair();
  TGeometricPairSetup g;
  g.Size = p.Intra.Width();
  g.Terms = {{4, 0, 40.0}};
  g.Background = 10.0;
  g.EdgeSubsamples = 8;
  // The sign picks the plane: -1 for the image inside focus, +1 for the one outside.
  const TDoubleImage intra = GeometricPairPlane(g, -1), extra = GeometricPairPlane(g, +1);
  TWavefrontResult result;
  TAdvancedDiagnostics d;
  ReconstructRoddier_Advanced(result, intra, extra, p.Mask, g.Instrument, p.Calibration, p.Options, d);
  EXPECT_THAT(d.GeometryProblem, StartsWith("the disc edges of the model differ from the images by "));
  EXPECT_THAT(d.GeometryProblem, HasSubstr("; tolerance 0.80 px): the defocus, the focal length or the pixel size"));
  EXPECT_FALSE(d.Improved);
  // The single evaluation shows that the search itself was not entered.
  EXPECT_EQ(d.Evaluations, 1);
  EXPECT_EQ(d.Message, "DM search not run: SOR result retained (CPU).");  // before any GPU attempt
  // Runs the plain SOR reconstruction with the same scale, order and removals. The maps have to
  // agree exactly, which shows that the rejected fit left the starting result untouched.
  const TWavefrontResult sor = ReconstructRoddier(intra, extra, p.Mask, p.Calibration.ScaleNm, p.Options.SORIterations,
                                                  p.Options.SOROmega, p.Options.ZernikeOrder, ModeRemovals(p.Options),
                                                  false);
  EXPECT_EQ(result.SORMap, sor.SORMap);
  const std::vector<std::string> lines = SplitLines(AdvancedScaleReportText(d, ""));
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[13], "DM search stopped: not run: " + d.GeometryProblem);
}

// ---- With the fake backend -------------------------------------------------

const char* const kUploads =
    "set_pupil_geometry;set_plane_params 0;set_plane_params 1;set_observed_images;set_active_pixels;upload_modes;"
    "set_wavefront;get_context_memory;optimize;get_wavefront;";

TEST_F(Reconstruction, FakeBackendUploadsThenReusesTheContext) {
  UseFake(FAKE_KESTREL_OK);
  std::int32_t created0 = 0, reused0 = 0, created = 0, reused = 0;
  // The counters run on through the whole process, so the test notes their start values and
  // compares differences.
  AdvancedCudaContextCounters(created0, reused0);

  TWavefrontResult first;
  TAdvancedDiagnostics d = Solve(first);
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), std::string("create_context;set_pixel_subsamples;") + kUploads);
  EXPECT_EQ(d.BackendText, "Vulkan: Fake GPU (8.0 GB) " + RoddierGpuPrecisionName());
  EXPECT_FALSE(d.ContextReused);
  EXPECT_TRUE(d.Improved);  // the fake's search goes from 4 to 1
  EXPECT_EQ(d.InitialObjective, 4.0);
  EXPECT_EQ(d.FinalObjective, 1.0);
  EXPECT_EQ(d.FinalErrorIntra, 0.25);
  // The fake's search takes 17 evaluations in 3 passes; the continuation
  // on the device adds one pass: the gradient of the 11 modes and two
  // points of its line search, none lower (the fake's objective is 4 there).
  EXPECT_EQ(d.Evaluations, 17 + 22 + 2);
  EXPECT_EQ(d.Passes, 4);
  EXPECT_EQ(d.FFTCount, 2 * d.Evaluations);
  EXPECT_EQ(d.SearchStopText, "converged: pass 4 found no lower objective along the quasi-Newton direction");
  EXPECT_EQ(d.OptimizerText, "fixed step (CUDA)");
  EXPECT_EQ(d.ContextMiB, 12.5);
  EXPECT_EQ(d.GpuFreeMiB, 3000);
  EXPECT_EQ(d.GpuTotalMiB, 8192);
  // Read back from the library, so these are the values that crossed the interface: ten passes
  // from the pair's options, the default steps of 10 and 1 nm, and mode 0 for the fixed step
  // search.
  TRoddierCudaOptimizeOptions sent{};
  CallLoaded<void>(FAKE_KESTREL_OK, "fake_last_options", &sent);
  EXPECT_EQ(sent.Size, 80);
  EXPECT_EQ(sent.Mode, 0);
  EXPECT_EQ(sent.MaxPasses, 10);
  EXPECT_EQ(sent.InitialStep, 10.0);
  EXPECT_EQ(sent.MinStep, 1.0);
  EXPECT_EQ(sent.PlaneRiseTolerance, 0.0005);
  EXPECT_EQ(sent.ImproveTolerance, 0.0005);
  EXPECT_EQ(sent.StagnationLimit, 2);
  const std::vector<std::string> lines = SplitLines(AdvancedScaleReportText(d, ""));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[13], "DM search stopped: " + d.SearchStopText);
  // The context's 12.5 MiB appears as 12, a tie rounded to the even number.
  EXPECT_EQ(lines[14], Format("GPU memory: estimate %.0f MiB; context 12 MiB (FFT work area 2 MiB); free 3000 of 8192 MiB",
                              d.GpuNeedMiB));
  EXPECT_EQ(lines[15], "Backend: " + d.BackendText);

  // The same geometry again: the cached context, without a new geometry.
  TAdvancedOptions adaptive = SphericalPair().Options;
  // Optimiser and autocollimation are not part of the pupil geometry, so changing them keeps the
  // exact cache match.
  adaptive.Optimizer = aoAdaptiveParabolic;
  adaptive.Autocollimation = true;
  TWavefrontResult halved;
  d = Solve(halved, adaptive);
  // The expected log is the usual one without its first entry: no new context, no subsample call
  // and no geometry upload, but planes, images and modes are sent again.
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), std::string(kUploads).substr(std::string("set_pupil_geometry;").size()));
  EXPECT_TRUE(d.ContextReused);
  EXPECT_EQ(d.OptimizerText, "adaptive parabolic (CUDA)");
  AdvancedCudaContextCounters(created, reused);
  EXPECT_EQ(created - created0, 1);
  EXPECT_EQ(reused - reused0, 1);
  // Autocollimation halves the result.
  ASSERT_EQ(halved.Zernikes.size(), first.Zernikes.size());
  for (std::size_t k = 0; k < first.Zernikes.size(); ++k)
    EXPECT_NEAR(halved.Zernikes[k].Coefficient, 0.5 * first.Zernikes[k].Coefficient, 1e-9);

  // A new geometry frees the cached context and builds a new one.
  TAdvancedOptions finer = SphericalPair().Options;
  finer.GridSize = 1024;
  d = Solve(halved, finer);
  // The old context is destroyed before the new one is created, so the two do not occupy device
  // memory at the same time.
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), std::string("destroy_context;create_context;set_pixel_subsamples;") + kUploads);
  EXPECT_FALSE(d.ContextReused);

  // Released at the end: the cached context is closed.
  ReleaseAdvancedCudaContextCache();
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), "destroy_context;");
}

TEST_F(Reconstruction, FakeBackendWithoutReuseAndWithLittleMemory) {
  UseFake(FAKE_KESTREL_OK);
  setenv("RODDIER_CUDA_NO_CONTEXT_REUSE", "1", 1);
  // With one subsample per pixel the call that sets the subsample count is absent from the
  // expected log.
  DMPixelSubsamples = 1;
  TWavefrontResult result;
  TAdvancedDiagnostics d = Solve(result);
  // The context is destroyed within the same run, and the second solve has to create its own.
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), std::string("create_context;") + kUploads + "destroy_context;");
  d = Solve(result);
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), std::string("create_context;") + kUploads + "destroy_context;");
  EXPECT_FALSE(d.ContextReused);
  // Reuse is on again, so the solves in the loop below leave a context in the cache. The
  // low-memory case depends on that.
  unsetenv("RODDIER_CUDA_NO_CONTEXT_REUSE");

  // A negative or unreadable override leaves the reported free memory.
  for (const char* text : {"-5", "lots"}) {
    setenv("RODDIER_GPU_FREE_MB", text, 1);
    d = Solve(result);
    EXPECT_EQ(d.GpuFreeMiB, 3000) << text;
    EXPECT_THAT(d.BackendText, StartsWith("Vulkan: ")) << text;
  }
  // Throws away the calls logged by the loop, so the next check sees the low-memory run alone.
  Calls(FAKE_KESTREL_OK);
  // Too little: the cache is released for a second look, then the CPU takes over.
  setenv("RODDIER_GPU_FREE_MB", "1", 1);
  TAdvancedOptions quick = SphericalPair().Options;
  // The CPU does the search in this case, and a single pass keeps it short.
  quick.DMPasses = 1;
  d = Solve(result, quick);
  // The cached context is given back and no new one is requested: the memory check stops the run
  // before any upload.
  EXPECT_EQ(Calls(FAKE_KESTREL_OK), "destroy_context;");
  EXPECT_EQ(d.GpuFreeMiB, 1);
  EXPECT_EQ(d.BackendText, Format("CPU fallback: not enough free GPU memory: DM needs about %.0f MiB, free 1 of 8192 MiB",
                                  d.GpuNeedMiB));
  EXPECT_GT(d.GpuNeedMiB, 0.9);
  const std::vector<std::string> lines = SplitLines(AdvancedScaleReportText(d, ""));
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("GPU memory: estimate "));
  // No context was created, so its size and work area are dashes, while estimate and free memory
  // are still reported.
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("; context - MiB (FFT work area - MiB); free 1 of 8192 MiB"));
  EXPECT_EQ(lines.back(), "Fallback: " + d.BackendText);
}

TEST_F(Reconstruction, FailingOptimiseFallsBackToTheCpu) {
  UseFake(FAKE_KESTREL_OPTIMIZE_FAILS);
  TAdvancedOptions quick = SphericalPair().Options;
  quick.DMPasses = 1;
  TWavefrontResult result;
  const TAdvancedDiagnostics d = Solve(result, quick);
  // The uploads are expected up to and including optimize; the wavefront is not fetched after the
  // failure. The context is destroyed and not put in the cache, so a later run starts with a new
  // one.
  EXPECT_EQ(Calls(FAKE_KESTREL_OPTIMIZE_FAILS),
            std::string("create_context;set_pixel_subsamples;") +
                std::string(kUploads).substr(0, std::string(kUploads).find("get_wavefront;")) + "destroy_context;");
  EXPECT_THAT(d.BackendText, StartsWith("CPU fallback: Optimize wavefront: "));
  EXPECT_THAT(d.BackendText, HasSubstr("Objective increased during optimization"));
  EXPECT_EQ(d.OptimizerText.find("CUDA"), std::string::npos);
  EXPECT_GT(d.Evaluations, 1);
  // The fake reports 4 as its starting objective, so a value below 0.001 shows that none of its
  // numbers were carried into the CPU run.
  EXPECT_LT(d.InitialObjective, 1e-3);  // the CPU's own objective
  // Nothing was cached.
  ReleaseAdvancedCudaContextCache();
  EXPECT_EQ(Calls(FAKE_KESTREL_OPTIMIZE_FAILS), "");
}

}  // namespace

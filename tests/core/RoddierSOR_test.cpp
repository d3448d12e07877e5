#include "RoddierSOR.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "FakeLibraries.h"
#include "LoadedLibrary.h"
#include "RoddierCore.h"
#include "RoddierCudaBackend.h"
#include "RoddierCudaSOR.h"
#include "RoddierProfiler.h"
#include "RoddierSettings.h"
#include "SyntheticWavefront.h"
#include "TestSupport.h"

namespace {

class SOR : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ProfileReset();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ResetLastSORResults();
  }
};

TEST_F(SOR, KnownAnswerOnAnnulus) {
  // W = 50 nm of a smooth mode on an annulus of radius 60 px, obstruction
  // 0.3; its discrete Neumann Laplacian divided by the scale is the signal.
  const int n = 127;
  const double c = 63, r = 60, scale = 37.5;
  const TByteMask mask = MakeAnnularMask(n, n, c, c, r, 0.3 * r);
  TDoubleImage w = HandZernikeMap(mask, 4, 0, 50.0, c, c, r);
  const TDoubleImage coma = HandZernikeMap(mask, 3, -1, 20.0, c, c, r);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) w[y][x] += coma[y][x];
  TDoubleImage signal = NeumannLaplacian(w, mask);
  for (double& v : signal) v /= scale;

  const TDoubleImage got = SolvePoissonNeumannSOR(signal, mask, scale, 2000, 1.65);
  const TDoubleImage want = MaskRemoveMean(w, mask);
  EXPECT_LT(MaskMaxAbsDiff(got, want, mask) / MaskMaxAbs(want, mask), 1e-6);
  EXPECT_EQ(got[0][0], 0.0);
  EXPECT_EQ(got[63][63], 0.0);  // inside the obstruction
  EXPECT_EQ(SORConvergenceText(LastSORResidual), "(converged)");
  EXPECT_LT(LastSORResidual, 1e-6);
  EXPECT_NEAR(LastSORSourceMean, 0.0, 1e-9);  // a Neumann source sums to zero
  EXPECT_EQ(LastSORBackend.load(), "CPU lexicographic SOR");
  EXPECT_EQ(LastSORFallbackReason.load(), "SORUseGPU=False");
  EXPECT_EQ(LastSORIterations, 2000);
  EXPECT_DOUBLE_EQ(LastSOROmega, 1.95);  // auto: the optimum for this mask is above 1.95
  EXPECT_GT(LastSORRelativeChange, 0.0);
  EXPECT_LT(LastSORRelativeChange, 1e-9);
  EXPECT_EQ(ProfileSORRuns(), 1);
}

TEST_F(SOR, OptimalOmega) {
  EXPECT_EQ(SOROptimalOmega(0), 1.0);
  EXPECT_EQ(SOROptimalOmega(15), 1.0);
  EXPECT_GT(SOROptimalOmega(16), 1.0);
  const double r = std::sqrt(10000 / M_PI), b = 1.8412 / r, rho = 1 - b * b / 4;
  EXPECT_DOUBLE_EQ(SOROptimalOmega(10000), 2 / (1 + std::sqrt(1 - rho * rho)));
  double last = 1;
  for (std::int64_t n : {100LL, 10000LL, 1000000LL, 100000000LL}) {
    EXPECT_GT(SOROptimalOmega(n), last);
    last = SOROptimalOmega(n);
  }
  EXPECT_GT(last, 1.999);
  EXPECT_LT(last, 2.0);
}

TEST_F(SOR, OmegaChoice) {
  const TByteMask square(100, 100, 1);  // N = 10,000
  const TDoubleImage zero(100, 100, 0.0);
  const double automatic = std::min(SOROptimalOmega(10000), 1.95);
  ASSERT_GT(automatic, 1.65);
  struct Case {
    bool autoOn;
    double override, caller, want;
  } cases[] = {
      {true, 0, 1.65, automatic}, {true, 0, 1.99, 1.99},    {false, 0, 1.65, 1.65},
      {false, 0, 0.5, 1.0},       {false, 0, 2.5, 1.995},   {true, 1.7, 1.9, 1.7},
      {true, 2.5, 1.0, 1.995},    {false, 0, NAN, 1.0},
  };
  for (const Case& c : cases) {
    SOROmegaAuto = c.autoOn;
    SOROmegaOverride = c.override;
    SolvePoissonNeumannSOR(zero, square, 1.0, 1, c.caller);
    EXPECT_DOUBLE_EQ(LastSOROmega, c.want) << c.autoOn << " " << c.override << " " << c.caller;
  }
  SOROmegaAuto = true;
  SOROmegaOverride = 0;
  SOROmegaAutoMax = 1.8;
  SolvePoissonNeumannSOR(zero, square, 1.0, 1, 1.65);
  EXPECT_DOUBLE_EQ(LastSOROmega, 1.8);
}

// A small problem whose relative change falls as the sweeps go on.
struct TSmallProblem {
  TByteMask mask = MakeCircularMask(31, 31, 15, 15, 14);
  TDoubleImage signal;
  TSmallProblem() {
    signal = NeumannLaplacian(HandZernikeMap(mask, 2, 2, 10.0, 15, 15, 14), mask);
  }
};

TEST_F(SOR, StopRule) {
  TSmallProblem p;
  // Tolerance 0: every sweep runs.
  SolveSORLexicographic(p.signal, p.mask, 137, 1.0, 1.5);
  EXPECT_EQ(LastSORIterations, 137);

  // The change after m sweeps, from runs that end there (their checks are
  // the same as those of a longer run).
  std::vector<double> change(9, 0.0);
  for (int k = 1; k <= 8; ++k) {
    SolveSORLexicographic(p.signal, p.mask, 25 * k, 1.0, 1.5);
    change[k] = LastSORRelativeChange;
  }
  for (int k = 2; k <= 8; ++k) ASSERT_LT(change[k], change[k - 1]);

  // Passing at sweeps 25 and 50 stops after 50.
  SORStopTolerance = change[1] * 1.01;
  const TDoubleImage stopped = SolveSORLexicographic(p.signal, p.mask, 200, 1.0, 1.5);
  EXPECT_EQ(LastSORIterations, 50);
  EXPECT_DOUBLE_EQ(LastSORRelativeChange, change[2]);
  SORStopTolerance = 0;
  const TDoubleImage fifty = SolveSORLexicographic(p.signal, p.mask, 50, 1.0, 1.5);
  EXPECT_EQ(stopped, fifty);

  // First passing at 100: stops after 125.
  SORStopTolerance = (change[3] + change[4]) / 2;
  SolveSORLexicographic(p.signal, p.mask, 200, 1.0, 1.5);
  EXPECT_EQ(LastSORIterations, 125);

  // The last sweep is never cut short, and a run that ends at a passing
  // check reports all its sweeps.
  SORStopTolerance = change[1] * 1.01;
  SolveSORLexicographic(p.signal, p.mask, 40, 1.0, 1.5);
  EXPECT_EQ(LastSORIterations, 40);
}

TEST_F(SOR, StopRuleCountRestartsAfterAFailingCheck) {
  // Over-relaxed far beyond the optimum, the change oscillates from check to
  // check: pass at 50, fail at 75, pass at 100 and 125. Only the last two
  // are in a row.
  const TByteMask mask = MakeCircularMask(13, 13, 6, 6, 5);
  const TDoubleImage signal = NeumannLaplacian(HandZernikeMap(mask, 2, 2, 10.0, 6, 6, 5), mask);
  std::vector<double> change(6, 0.0);
  for (int k = 1; k <= 5; ++k) {
    SolveSORLexicographic(signal, mask, 25 * k, 1.0, 1.99);
    change[k] = LastSORRelativeChange;
  }
  const double tolerance = std::max({change[2], change[4], change[5]}) * 1.0001;
  ASSERT_GT(change[1], tolerance);
  ASSERT_GT(change[3], tolerance);
  SORStopTolerance = tolerance;
  SolveSORLexicographic(signal, mask, 500, 1.0, 1.99);
  EXPECT_EQ(LastSORIterations, 125);
}

TEST_F(SOR, ZeroIterationsRunOneCheckSweep) {
  TSmallProblem p;
  const TDoubleImage zero = SolveSORLexicographic(p.signal, p.mask, 0, 2.0, 1.5);
  EXPECT_EQ(LastSORIterations, 1);
  const TDoubleImage one = SolveSORLexicographic(p.signal, p.mask, 1, 2.0, 1.5);
  EXPECT_EQ(zero, one);
  EXPECT_NEAR(MaskMean(zero, p.mask), 0.0, 1e-12);  // the last sweep removes the mean
  EXPECT_GT(MaskMaxAbs(zero, p.mask), 0.0);
}

TEST_F(SOR, DegenerateMasksAndSources) {
  // Isolated pixels have no neighbours: nothing moves, no residual.
  TByteMask checker(9, 9, 0);
  TDoubleImage signal(9, 9, 0.0);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      if ((x + y) % 2 == 0) checker[y][x] = 1, signal[y][x] = x - y;
  TDoubleImage s = SolvePoissonNeumannSOR(signal, checker, 1.0, 60, 1.5);
  EXPECT_EQ(MaskMaxAbs(s, checker), 0.0);
  EXPECT_TRUE(std::isnan(LastSORResidual));
  EXPECT_TRUE(std::isnan(LastSORSourceMean));
  EXPECT_EQ(SORConvergenceText(LastSORResidual), "(residual not available)");

  // A constant source has no variance: both NaN.
  const TByteMask disc = MakeCircularMask(9, 9, 4, 4, 4);
  SolvePoissonNeumannSOR(TDoubleImage(9, 9, 0.25), disc, 3.0, 30, 1.5);
  EXPECT_TRUE(std::isnan(LastSORResidual));
  EXPECT_TRUE(std::isnan(LastSORSourceMean));

  // No mask pixel at all: zeros and NaN results.
  s = SolvePoissonNeumannSOR(signal, TByteMask(9, 9, 0), 1.0, 10, 1.5);
  EXPECT_EQ(s, TDoubleImage(9, 9, 0.0));
  EXPECT_TRUE(std::isnan(LastSORResidual));
  EXPECT_EQ(LastSORRelativeChange, 0.0);
}

TEST_F(SOR, ResidualIgnoresAConstantOffset) {
  TSmallProblem p;
  const TDoubleImage w = HandZernikeMap(p.mask, 2, 2, 10.0, 15, 15, 14);
  double residual = 0, mean = 0;
  PoissonNeumannResidual(p.signal, p.mask, w, 1.0, residual, mean);
  EXPECT_LT(residual, 1e-14);
  TDoubleImage shifted = p.signal;
  for (int y = 0; y < 31; ++y)
    for (int x = 0; x < 31; ++x)
      if (p.mask[y][x]) shifted[y][x] += 0.01;
  // r = (L w + 0.01) - L w is a constant: no residual.
  PoissonNeumannResidual(shifted, p.mask, w, 1.0, residual, mean);
  EXPECT_LT(residual, 1e-7);  // only the rounding of the variance of a constant
  double sum = 0, sum2 = 0, count = 0;
  for (int y = 0; y < 31; ++y)
    for (int x = 0; x < 31; ++x)
      if (p.mask[y][x]) sum += shifted[y][x], sum2 += shifted[y][x] * shifted[y][x], count += 1;
  EXPECT_NEAR(mean, (sum / count) / std::sqrt(sum2 / count), 1e-12);

  // A solution off by a smooth error shows as a residual of its size.
  TDoubleImage off = w;
  for (int y = 0; y < 31; ++y)
    for (int x = 0; x < 31; ++x)
      if (p.mask[y][x]) off[y][x] += 0.05 * x * x;
  PoissonNeumannResidual(p.signal, p.mask, off, 1.0, residual, mean);
  EXPECT_GT(residual, 0.001);
  EXPECT_EQ(SORConvergenceText(residual), "(NOT converged: residual > 1.0E-03 - increase the SOR iterations)");

  // Mismatched shapes give NaN.
  PoissonNeumannResidual(p.signal, TByteMask(31, 30, 1), w, 1.0, residual, mean);
  EXPECT_TRUE(std::isnan(residual));
  PoissonNeumannResidual(TDoubleImage(), TByteMask(), TDoubleImage(), 1.0, residual, mean);
  EXPECT_TRUE(std::isnan(mean));
}

TEST_F(SOR, ConvergenceTextBoundary) {
  EXPECT_EQ(SORConvergenceText(0.001), "(converged)");
  EXPECT_EQ(SORConvergenceText(0.0), "(converged)");
  EXPECT_EQ(SORConvergenceText(0.0010001),
            "(NOT converged: residual > 1.0E-03 - increase the SOR iterations)");
}

TEST_F(SOR, ProfilerCounters) {
  TSmallProblem p;
  SORStopTolerance = 1e300;  // stops at the second check
  SolvePoissonNeumannSOR(p.signal, p.mask, 1.0, 300, 1.5);
  SolveSORLexicographic(p.signal, p.mask, 0, 1.0, 1.5);
  EXPECT_EQ(ProfileSORRuns(), 2);
  const std::string report = ProfileReportText("t", 0);
  EXPECT_NE(report.find("SOR: 2 run(s), 51 of 301 requested iterations performed"), std::string::npos) << report;
}

// The GPU attempt through the fake backend libraries.
class GpuAttempt : public SOR {
 protected:
  void SetUp() override {
    SOR::SetUp();
    SORUseGPU = true;
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
    RoddierCudaUnload();
    RoddierGpuSetPrecision(rgpFP32);
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library beside the "program"
  }
  void TearDown() override {
    RoddierCudaSORFinalize();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    unsetenv("RODDIER_CUDA_LIBRARY");
    SOR::TearDown();
  }
  static void Use(const char* path) {
    RoddierCudaUnload();
    setenv("RODDIER_CUDA_LIBRARY", path, 1);
  }
  TTempDir dir_;
};

TEST_F(GpuAttempt, BackendSolveGivesItsName) {
  Use(FAKE_KESTREL_OK);
  TSmallProblem p;
  // The fake returns Source x Scale minus its mean over the mask, after 40 sweeps.
  const TDoubleImage got = SolvePoissonNeumannSOR(p.signal, p.mask, 2.0, 300, 1.65);
  EXPECT_EQ(LastSORBackend.load(), "Vulkan Red-Black SOR FP32");
  EXPECT_EQ(LastSORFallbackReason.load(), "");
  EXPECT_EQ(LastSORIterations, 40);
  EXPECT_EQ(LastSORRelativeChange, 1.25e-7);
  TDoubleImage scaled = p.signal;
  for (double& v : scaled) v *= 2.0;
  EXPECT_LT(MaskMaxAbsDiff(got, MaskRemoveMean(scaled, p.mask), p.mask), 1e-12);
  EXPECT_FALSE(std::isnan(LastSORResidual));  // measured on the library's map too
  EXPECT_EQ(ProfileSORRuns(), 1);
  EXPECT_NE(ProfileReportText("t", 0).find("SOR: 1 run(s), 40 of 300 requested iterations performed"),
            std::string::npos);
  // What the library was asked: the clamped automatic omega, check interval 25.
  std::int32_t ints[4];
  double reals[3];
  CallLoaded<void>(FAKE_KESTREL_OK, "fake_last_sor_call", ints, reals);
  EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 4), (std::vector<std::int32_t>{31, 31, 300, 25}));
  EXPECT_EQ(reals[0], 2.0);
  EXPECT_EQ(reals[1], LastSOROmega.load());
  EXPECT_EQ(reals[2], 0.0);

  RoddierGpuSetPrecision(rgpFP64);
  SORStopTolerance = 1e-4;
  SolvePoissonNeumannSOR(p.signal, p.mask, 2.0, 0, 1.65);
  EXPECT_EQ(LastSORBackend.load(), "Vulkan Red-Black SOR FP64");
  CallLoaded<void>(FAKE_KESTREL_OK, "fake_last_sor_call", ints, reals);
  EXPECT_EQ(ints[2], 0);  // handed on as given
  EXPECT_EQ(reals[2], 1e-4);
  EXPECT_NE(ProfileReportText("t", 0).find("SOR: 2 run(s), 41 of 301 requested"), std::string::npos);
}

TEST_F(GpuAttempt, FailingBackendFallsBackWithItsReason) {
  TSmallProblem p;
  const TDoubleImage cpu = SolveSORLexicographic(p.signal, p.mask, 200, 1.0, 1.65);
  struct Case {
    const char* library;
    const char* reason;
  } cases[] = {
      {FAKE_KESTREL_SOR_FAILS, "Disconnected mask: use CPU SOR"},
      {FAKE_KESTREL_NO_SOR, "GPU library has no SOR extension"},
  };
  SOROmegaAuto = false;
  for (const Case& c : cases) {
    Use(c.library);
    ResetLastSORResults();
    const TDoubleImage got = SolvePoissonNeumannSOR(p.signal, p.mask, 1.0, 200, 1.65);
    EXPECT_EQ(LastSORBackend.load(), "CPU lexicographic SOR") << c.library;
    EXPECT_EQ(LastSORFallbackReason.load(), c.reason);
    EXPECT_EQ(got, cpu);
    EXPECT_EQ(LastSORIterations, 200);
  }
  setenv("RODDIER_FORCE_CPU", "1", 1);
  SolvePoissonNeumannSOR(p.signal, p.mask, 1.0, 10, 1.65);
  unsetenv("RODDIER_FORCE_CPU");
  EXPECT_EQ(LastSORFallbackReason.load(), "RODDIER_FORCE_CPU=1");
  EXPECT_EQ(LastSORBackend.load(), "CPU lexicographic SOR");
}

TEST_F(GpuAttempt, ImpossibleDimensionsStayOnTheCpu) {
  Use(FAKE_KESTREL_OK);
  const TDoubleImage got = SolvePoissonNeumannSOR(TDoubleImage(), TByteMask(), 1.0, 10, 1.65);
  EXPECT_TRUE(got.Empty());
  EXPECT_EQ(LastSORFallbackReason.load(), "Invalid GPU dimensions");
  EXPECT_FALSE(RoddierCudaLoaded());  // not even tried
  EXPECT_TRUE(std::isnan(LastSORResidual));
}

}  // namespace

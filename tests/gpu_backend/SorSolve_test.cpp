// The red-black SOR solve on lavapipe against the CPU's lexicographic SOR,
// its stop rule, its failure texts, and the program's SOR road with the
// built library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "GpuTestSupport.h"
#include "RoddierCore.h"
#include "RoddierCudaBackend.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "vantor_kestrel_abi.h"

namespace {

// One Poisson problem on a w by h grid, both arrays row by row, so pixel (x, y) sits at y * w + x.
// A mask byte of 1 marks a pixel to solve.
struct TProblem {
  int w = 0, h = 0;
  std::vector<double> source;
  std::vector<std::uint8_t> mask;
};

// An annulus (radii 0.45 and 0.15 of the size) with a smooth source of
// zero mean over it.
TProblem Annulus(int size) {
  // Centring on (size - 1) / 2 keeps the ring symmetric on the grid: for size 16 the centre is
  // 7.5, between pixels 7 and 8.
  TProblem p;
  p.w = p.h = size;
  const TByteMask mask = MakeAnnularMask(size, size, (size - 1) / 2.0, (size - 1) / 2.0, 0.45 * size, 0.15 * size);
  p.mask.assign(mask.begin(), mask.end());
  p.source.assign(static_cast<std::size_t>(size) * size, 0.0);
  double sum = 0;
  int count = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * size + x;
      if (!p.mask[i]) continue;
      p.source[i] = std::sin(0.11 * x) * std::cos(0.07 * y) + 0.002 * x;
      sum += p.source[i];
      ++count;
    }
  // With no flux through the edges the equation has a solution only if the source sums to zero
  // over the mask, so the mean is taken off there. Pixels outside keep their 0.
  for (std::size_t i = 0; i < p.source.size(); ++i)
    if (p.mask[i]) p.source[i] -= sum / count;
  return p;
}

// The starting values are ones a finished solve does not leave: -1 for iterations and change shows
// whether the library wrote them at all.
struct TSolve {
  int32_t ok = 0;
  std::vector<double> field;
  int32_t iterations = -1;
  double change = -1;
  std::string message;
};

// Runs the library's C entry point once. The defaults suit most tests: tolerance 0 switches early
// stopping off, so the iteration count is the one asked for. Scale comes last here but before
// omega in the C call, so keep the two orders apart when adding a parameter.
TSolve Solve(const TProblem& p, int32_t maxIterations, int32_t interval, double omega = 1.9, double tolerance = 0.0,
             double scale = 1.0) {
  TSolve s;
  // The field is prefilled with -7 so that a refused solve can be shown to have left the output
  // alone.
  s.field.assign(p.source.size(), -7.0);
  char message[128];
  s.ok = roddier_sor_solve(p.w, p.h, p.source.data(), p.mask.data(), maxIterations, interval, scale, omega, tolerance,
                           s.field.data(), &s.iterations, &s.change, message, sizeof message);
  s.message = message;
  return s;
}

class SorSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
  }
};

// Red-black and lexicographic sweeps pass through different intermediate fields and agree only
// once converged. Hence 1500 iterations and the check that the last change is under 1e-12 before
// the two fields are compared.
TEST_F(SorSolve, AnAnnulusMatchesTheCpuSolve) {
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TProblem p = Annulus(128);
  const int32_t iterations = 1500;
  const double omega = SOROptimalOmega(std::count(p.mask.begin(), p.mask.end(), 1));
  const TSolve s = Solve(p, iterations, 100, omega);
  ASSERT_EQ(s.ok, 1) << s.message;
  EXPECT_EQ(s.message, "Vulkan Red-Black SOR");
  EXPECT_EQ(s.iterations, iterations);
  EXPECT_LT(s.change, 1e-12);

  // The CPU solver takes its stop tolerance from this global. Zero makes it run the full count
  // like the GPU, and the RoddierSettingsInit call after the solve keeps the change from reaching
  // later tests.
  SORStopTolerance = 0.0;
  TDoubleImage signal(p.w, p.h, 0.0);
  TByteMask mask(p.w, p.h, 0);
  std::copy(p.source.begin(), p.source.end(), signal.begin());
  std::copy(p.mask.begin(), p.mask.end(), mask.begin());
  const TDoubleImage cpu = SolveSORLexicographic(signal, mask, iterations, 1.0, omega);
  RoddierSettingsInit();
  // The solution is fixed only up to a constant. The CPU field is therefore shifted to zero mean
  // over the mask, while the GPU field is compared as it comes, which also tests that the library
  // returns it with zero mean.
  double mean = 0, sumSq = 0, diffSq = 0;
  int count = 0;
  for (std::size_t i = 0; i < p.mask.size(); ++i)
    if (p.mask[i]) {
      mean += cpu.Data()[i];
      ++count;
    }
  mean /= count;
  for (std::size_t i = 0; i < p.mask.size(); ++i) {
    if (!p.mask[i]) {
      EXPECT_EQ(s.field[i], 0.0);
      continue;
    }
    const double c = cpu.Data()[i] - mean;
    sumSq += c * c;
    diffSq += (s.field[i] - c) * (s.field[i] - c);
  }
  // A mean square above 1 proves the field is not close to zero, so the relative error below has a
  // meaningful divisor.
  EXPECT_GT(sumSq / count, 1.0);
  EXPECT_LT(std::sqrt(diffSq / sumSq), 1e-9);
}

// Both runs share every parameter except the precision, so the relative RMS difference measures
// rounding alone. The message tells which shader variant ran.
TEST_F(SorSolve, Fp32GivesTheFp64FieldToFloatAccuracy) {
  const TProblem p = Annulus(40);
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  const TSolve d = Solve(p, 400, 50, 1.85);
  setenv("RODDIER_GPU_PRECISION", "fp32", 1);
  const TSolve f = Solve(p, 400, 50, 1.85);
  ASSERT_EQ(f.ok, 1) << f.message;
  EXPECT_EQ(f.message, "Vulkan Red-Black SOR FP32");
  double diffSq = 0, sumSq = 0;
  for (std::size_t i = 0; i < p.mask.size(); ++i) {
    diffSq += (f.field[i] - d.field[i]) * (f.field[i] - d.field[i]);
    sumSq += d.field[i] * d.field[i];
  }
  EXPECT_LT(std::sqrt(diffSq / sumSq), 1e-4);
}

TEST_F(SorSolve, StopsAtTheSecondCheckBelowTheTolerance) {
  const TProblem p = Annulus(24);
  // The relative change at each check, from runs that end there.
  std::vector<double> r;
  // Run j ends at iteration 4 * j, so r[j - 1] holds the change seen at check j. Tolerance 0 keeps
  // these runs from stopping early.
  for (int j = 1; j <= 8; ++j) {
    const TSolve s = Solve(p, 4 * j, 4);
    ASSERT_EQ(s.ok, 1) << s.message;
    ASSERT_EQ(s.iterations, 4 * j);
    r.push_back(s.change);
  }
  // The comparison is strict, so a tolerance equal to r[2] is not met by check 3 itself. If the
  // changes keep falling, checks 4 and 5 are the first two in a row below it, and the solve ends
  // at iteration 20. With 1e300 checks 1 and 2 suffice, giving 8.
  for (const double tolerance : {r[2], r[4], 1e300}) {
    int expected = 30;  // the maximum, a check interval beyond the last listed check
    for (int j = 1; j < 7; ++j)
      if (r[j - 1] < tolerance && r[j] < tolerance) {
        expected = 4 * (j + 1);
        break;
      }
    const TSolve s = Solve(p, 30, 4, 1.9, tolerance);
    ASSERT_EQ(s.ok, 1) << s.message;
    EXPECT_EQ(s.iterations, expected) << tolerance;
    if (expected < 30) {
      // Exact equality is intended: the same sweeps in the same order must repeat the value. For a
      // stop at 8 the index is 8 / 4 - 1 = 1, the second check.
      EXPECT_EQ(s.change, r[static_cast<std::size_t>(expected / 4 - 1)]);
    }
  }
  // A check at the maximum itself never stops the solve early: it ends there.
  const TSolve s = Solve(p, 8, 4, 1.9, 1e300);
  EXPECT_EQ(s.iterations, 8);
  // Tolerance 0 runs to the maximum.
  EXPECT_EQ(Solve(p, 30, 4, 1.9, 0.0).iterations, 30);
}

TEST_F(SorSolve, ParametersAreClampedAndAZeroSourceGivesZero) {
  const TProblem p = Annulus(20);
  // A maximum of 0 is raised to one iteration instead of being refused.
  EXPECT_EQ(Solve(p, 0, 5).iterations, 1);
  // Omega is held within 1.0 to 1.95, so 2.5 and 0.5 give the fields of those two ends. The 1.5
  // run differs from 1.0, which shows that omega reaches the solver and the equalities are not
  // trivial.
  EXPECT_EQ(Solve(p, 12, 5, 2.5).field, Solve(p, 12, 5, 1.95).field);
  EXPECT_EQ(Solve(p, 12, 5, 0.5).field, Solve(p, 12, 5, 1.0).field);
  EXPECT_NE(Solve(p, 12, 5, 1.5).field, Solve(p, 12, 5, 1.0).field);
  TProblem zero = p;
  std::fill(zero.source.begin(), zero.source.end(), 0.0);
  const TSolve s = Solve(zero, 10, 5);
  ASSERT_EQ(s.ok, 1);
  // The relative change of an all-zero field would be 0 / 0; it has to come back as 0, not NaN.
  EXPECT_EQ(s.change, 0.0);
  for (double v : s.field) ASSERT_EQ(v, 0.0);
  // A mask pixel without masked neighbours keeps its value (0 here).
  TProblem lone;
  lone.w = lone.h = 3;
  // Index 4 is the centre of the 3 by 3 grid. Its source of 5 has no neighbour to act through.
  lone.mask = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  lone.source.assign(9, 5.0);
  const TSolve l = Solve(lone, 3, 1);
  ASSERT_EQ(l.ok, 1) << l.message;
  EXPECT_EQ(l.field, std::vector<double>(9, 0.0));
  EXPECT_EQ(l.change, 0.0);
}

TEST_F(SorSolve, EveryFailureText) {
  TProblem p = Annulus(16);
  // Four values are enough although the grid has 256 cells, because the calls that receive this
  // buffer are refused before any field is written.
  double out[4];
  int32_t iterations = 9;
  double change = 9;
  char message[64];
  auto raw = [&](int32_t w, int32_t h, const double* source, const std::uint8_t* mask, double* output, int32_t* it,
                 double* rc) {
    roddier_sor_solve(w, h, source, mask, 10, 5, 1.0, 1.5, 0.0, output, it, rc, message, sizeof message);
    return std::string(message);
  };
  EXPECT_EQ(raw(0, 16, p.source.data(), p.mask.data(), out, &iterations, &change), "Invalid dimensions or null pointer");
  EXPECT_EQ(raw(16, 16, nullptr, p.mask.data(), out, &iterations, &change), "Invalid dimensions or null pointer");
  EXPECT_EQ(raw(16, 16, p.source.data(), p.mask.data(), out, nullptr, &change), "Invalid dimensions or null pointer");
  EXPECT_EQ(raw(16, 16, p.source.data(), p.mask.data(), out, &iterations, nullptr), "Invalid dimensions or null pointer");
  EXPECT_EQ(raw(8388607, 256, p.source.data(), p.mask.data(), out, &iterations, &change),
            "Invalid dimensions or null pointer");  // 2,147,483,392 cells
  // Both started at 9, so a refused call clears the counters it was given.
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(change, 0.0);

  // Omega out of range is clamped, but NaN has no nearest valid value and is refused. So are a
  // check interval of 0, a negative or infinite tolerance and a NaN scale.
  EXPECT_EQ(Solve(p, 10, 0).message, "Invalid SOR parameters");
  EXPECT_EQ(Solve(p, 10, 5, NAN).message, "Invalid SOR parameters");
  EXPECT_EQ(Solve(p, 10, 5, 1.5, -1e-9).message, "Invalid SOR parameters");
  EXPECT_EQ(Solve(p, 10, 5, 1.5, INFINITY).message, "Invalid SOR parameters");
  EXPECT_EQ(Solve(p, 10, 5, 1.5, 0.0, NAN).message, "Invalid SOR parameters");
  TProblem large = p;
  // Pixel (2, 8) lies inside the ring. Its 10 times the scale 1e308 exceeds the largest double,
  // about 1.8e308.
  large.source[8 * 16 + 2] = 10.0;
  EXPECT_EQ(Solve(large, 10, 5, 1.5, 0.0, 1e308).message, "Non-finite source");
  TProblem empty = p;
  std::fill(empty.mask.begin(), empty.mask.end(), 0);
  EXPECT_EQ(Solve(empty, 10, 5).message, "Empty mask");
  // Two blobs; then only a diagonal contact between them.
  TProblem blobs = empty;
  for (int i : {0, 1, 16, 17, 100, 101}) blobs.mask[i] = 1;
  TSolve s = Solve(blobs, 10, 5);
  EXPECT_EQ(s.message, "Disconnected mask: use CPU SOR");
  EXPECT_EQ(s.ok, 0);
  EXPECT_EQ(s.field, std::vector<double>(p.source.size(), -7.0));  // untouched
  TProblem diagonal = empty;
  // On a width of 16 these are (0, 0), (1, 1) and (2, 1): the first touches the others only at a
  // corner. Adding index 1, pixel (1, 0), joins them by edges, so connection counts through four
  // neighbours, not eight.
  for (int i : {0, 17, 18}) diagonal.mask[i] = 1;
  EXPECT_EQ(Solve(diagonal, 10, 5).message, "Disconnected mask: use CPU SOR");
  diagonal.mask[1] = 1;
  EXPECT_EQ(Solve(diagonal, 10, 5).message, "Vulkan Red-Black SOR");

  // Floats overflow where doubles do not.
  setenv("RODDIER_GPU_PRECISION", "fp32", 1);
  // A scale of 1e100 fits a double but is far beyond the float maximum of about 3.4e38, so the
  // source check passes and the overflow shows up in the statistics instead.
  EXPECT_EQ(Solve(p, 10, 5, 1.5, 0.0, 1e100).message, "Non-finite SOR statistics");
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  EXPECT_EQ(Solve(p, 10, 5, 1.5, 0.0, 1e100).message, "Vulkan Red-Black SOR");

  // The message is cut to its buffer.
  char small[8];
  roddier_sor_solve(16, 16, p.source.data(), p.mask.data(), 10, 0, 1.0, 1.5, 0.0, out, &iterations, &change, small,
                    sizeof small);
  EXPECT_EQ(std::string(small), "Invalid");
  EXPECT_EQ(roddier_sor_solve(16, 16, p.source.data(), p.mask.data(), 10, 0, 1.0, 1.5, 0.0, out, &iterations, &change,
                              nullptr, 0),
            0);
}

TEST_F(SorSolve, Fp64WithoutItAndNoDriver) {
  const TProblem p = Annulus(16);
  // The environment changes are made in the other process, so they do not leak into this one.
  // Asking for FP64 on a device without it is an error, whereas leaving the precision unset falls
  // back to FP32.
  EXPECT_IN_FRESH_PROCESS([&] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_NO_FP64", "1", 1);
    setenv("RODDIER_GPU_PRECISION", "fp64", 1);
    std::string why = Expect(Solve(p, 10, 5).message == "GPU without FP64 shader support (shaderFloat64): use FP32",
                             Solve(p, 10, 5).message);
    unsetenv("RODDIER_GPU_PRECISION");
    return why + Expect(Solve(p, 10, 5).message == "Vulkan Red-Black SOR FP32", "default on that device");
  });
  EXPECT_IN_FRESH_PROCESS([&] {
    UseNoDriver();
    const TSolve s = Solve(p, 10, 5);
    return Expect(s.ok == 0 && s.message.find("Vulkan") != std::string::npos && s.iterations == 0, s.message);
  });
}

TEST_F(SorSolve, TheProgramsSorRoadUsesTheBuiltLibrary) {
  const TProblem p = Annulus(32);
  TDoubleImage signal(p.w, p.h, 0.0);
  TByteMask mask(p.w, p.h, 0);
  std::copy(p.source.begin(), p.source.end(), signal.begin());
  std::copy(p.mask.begin(), p.mask.end(), mask.begin());
  RoddierSettingsInit();
  SORUseGPU = true;
  // With a folder that does not exist, the library can be found only through the environment
  // variable set below.
  RoddierGpuSetExecutableDirForTesting("/nonexistent");
  setenv("RODDIER_GPU_PRECISION", "fp64", 1);
  KeepBackendLibraryMapped();
  setenv("RODDIER_CUDA_LIBRARY", ORVO_KESTREL_FILE, 1);
  const TDoubleImage gpu = SolvePoissonNeumannSOR(signal, mask, 1.0, 600, 1.8);
  EXPECT_EQ(LastSORBackend.load(), "Vulkan Red-Black SOR FP64");
  // Unloading before the variable is removed makes the next solve look for a library again.
  // SORUseGPU is still true then, so the CPU result comes from the fallback and not from the
  // setting.
  RoddierCudaUnload();
  unsetenv("RODDIER_CUDA_LIBRARY");
  const TDoubleImage cpu = SolvePoissonNeumannSOR(signal, mask, 1.0, 600, 1.8);
  EXPECT_EQ(LastSORBackend.load(), "CPU lexicographic SOR");
  RoddierCudaUnload();
  RoddierGpuSetExecutableDirForTesting("");
  RoddierSettingsInit();
  // No mean is removed here: both roads must return the same constant as well as the same shape,
  // over the whole image.
  double worst = 0;
  for (std::size_t i = 0; i < gpu.Size(); ++i) worst = std::max(worst, std::abs(gpu.Data()[i] - cpu.Data()[i]));
  EXPECT_LT(worst, 1e-6);
}

}  // namespace

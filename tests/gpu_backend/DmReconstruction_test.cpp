// The program's DM reconstruction with the built library on lavapipe
// against the same reconstruction on the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "GpuTestSupport.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"

namespace {

// Simulates one pair of defocused images and reconstructs it twice, first through the built
// library on lavapipe and then with the CPU forced, and compares diagnostics and Zernike
// coefficients. The loop does this for the registered pair, marked by a null pointer, and again
// for the same images passed as a whole-pixel pair. Environment variables pick the backend, so
// they are set before each solve and the backend is unloaded after it. The lookup of a coefficient
// gives NaN for a missing term, and NaN fails the near-comparisons.
double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

// 200 mm f/5 with 0.75 mm defocus (discs of 20 px) in 64 x 64 frames,
// 40 nm of spherical aberration and 12 nm of astigmatism.
struct TRun {
  TWavefrontResult result;
  TAdvancedDiagnostics diagnostics;
  double seconds = 0;
};

TRun Solve(const TSimulatedPair& p, const TRoddierInstrument& instrument, const TAdvancedFitPair* fit) {
  TRun run;
  // A copy, so that both backends start from the same simulated pair and options.
  TAdvancedOptions options = p.Options;
  options.GridProfile = agpFast;
  options.GridSize = 256;
  options.DMPasses = 2;
  const auto start = std::chrono::steady_clock::now();
  // A null fit takes the overload for the registered pair; otherwise the caller's images and axes
  // go in as well.
  if (fit)
    ReconstructRoddier_Advanced(run.result, p.Intra, p.Extra, p.Mask, instrument, p.Calibration, options, *fit,
                                run.diagnostics);
  else
    ReconstructRoddier_Advanced(run.result, p.Intra, p.Extra, p.Mask, instrument, p.Calibration, options,
                                run.diagnostics);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

TEST(DmReconstruction, TheBuiltLibraryOnLavapipeGivesTheCpuResult) {
  SKIP_WITHOUT_LAVAPIPE();
  // Settings inherited from the calling shell would change which backend runs, so they are dropped
  // before anything is initialised.
  for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION", "RODDIER_GPU_FREE_MB"})
    unsetenv(v);
  RoddierSettingsInit();
  SORUseGPU = false;
  SORForwardIterations = 0;
  DMPixelSubsamples = 2;
  TPairSimulation sim;
  sim.Instrument = TRoddierInstrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.75};
  sim.Width = sim.Height = 64;
  sim.Terms = {{4, 0, 40.0}, {2, 2, 12.0}};
  sim.Background = 10.0;
  sim.Grid = 256;
  sim.Subsamples = 2;
  const TSimulatedPair p = SimulatePair(sim);

  // The registered pair, and the same images as a whole-pixel pair whose
  // detector axes sit off the map centre (the tilt modes searched too).
  TAdvancedFitPair moved{p.Intra, p.Extra, {}};
  moved.Axes.X[0] = 0.3;
  moved.Axes.Y[0] = -0.2;
  moved.Axes.X[1] = -0.3;
  moved.Axes.Y[1] = 0.2;
  std::int32_t registeredModes = 0;
  const TAdvancedFitPair* const fit = &moved;
  // The cast gives both list entries one type; a bare nullptr beside a pointer would not deduce.
  // The null entry comes first because its mode count is the base for the second round.
  for (const TAdvancedFitPair* pair : {static_cast<const TAdvancedFitPair*>(nullptr), fit}) {
    RoddierGpuSetExecutableDirForTesting("/nonexistent");  // only the library named below
    UseLavapipe();
    // Set after UseLavapipe, which clears this variable along with the Vulkan ones.
    setenv("RODDIER_GPU_PRECISION", "fp64", 1);
    KeepBackendLibraryMapped();
    setenv("RODDIER_CUDA_LIBRARY", ORVO_KESTREL_FILE, 1);
    const TRun gpu = Solve(p, sim.Instrument, pair);
    // The cached context goes while the library that made it is still loaded; the next line
    // unloads it.
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();

    unsetenv("RODDIER_CUDA_LIBRARY");
    setenv("RODDIER_FORCE_CPU", "1", 1);
    const TRun cpu = Solve(p, sim.Instrument, pair);
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    unsetenv("RODDIER_FORCE_CPU");

    std::printf("wall time: GPU (lavapipe) %.2f s, CPU %.2f s; grid %d, %d modes, %d and %d evaluations\n",
                gpu.seconds, cpu.seconds, gpu.diagnostics.FFTGrid, gpu.diagnostics.ModeCount,
                gpu.diagnostics.Evaluations, cpu.diagnostics.Evaluations);
    EXPECT_THAT(gpu.diagnostics.BackendText, ::testing::HasSubstr("llvmpipe"));
    EXPECT_THAT(cpu.diagnostics.BackendText, ::testing::StartsWith("CPU"));
    EXPECT_EQ(gpu.diagnostics.ModeCount, cpu.diagnostics.ModeCount);
    // The whole-pixel round expects this count plus 2.
    if (!pair) registeredModes = cpu.diagnostics.ModeCount;
    EXPECT_EQ(cpu.diagnostics.ModeCount, registeredModes + (pair ? 2 : 0));  // the tilt modes
    EXPECT_EQ(gpu.diagnostics.WholePixelPair, pair != nullptr);
    EXPECT_TRUE(gpu.diagnostics.Improved);
    EXPECT_TRUE(cpu.diagnostics.Improved);
    EXPECT_NEAR(gpu.diagnostics.InitialObjective, cpu.diagnostics.InitialObjective,
                1e-9 * cpu.diagnostics.InitialObjective);
    // Equal sizes together with the loop over the CPU terms make the two lists cover the same
    // terms.
    ASSERT_EQ(gpu.result.Zernikes.size(), cpu.result.Zernikes.size());
    const double step = p.Options.MinStepNm;
    for (const TZernikeCoefficient& z : cpu.result.Zernikes)
      EXPECT_NEAR(Coefficient(gpu.result, z.N, z.M), z.Coefficient, step) << z.N << "," << z.M;
    // The simulated 40 nm must come back within 10 percent, so two backends that agree on a wrong
    // answer still fail.
    EXPECT_NEAR(Coefficient(gpu.result, 4, 0), 40.0, 4.0);
  }
  DMPixelSubsamplesInit();
  SORForwardSettingsInit();
}

}  // namespace

// One multi-plane pair-kernel run with the default passes on the example
// pair (200 mm f/5, 3.76 um pixels, 1.5 mm defocus: discs of 39.9 px radius
// in 128 x 128 frames, 100 nm of Z(4,0), a little noise) on the CPU;
// counters: evaluations and the recovered Z(4,0) in nm.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "PairKernel.h"
#include "PairSimulator.h"

namespace {

void BM_PairKernelMultiPlane(benchmark::State& state) {
  setenv("RODDIER_MP_GPU", "0", 1);  // the CPU propagator
  TPairSimulation sim;
  sim.Terms = {{4, 0, 100.0}};
  sim.Background = 10.0;
  sim.NoiseSigma = 2.0;
  const TSimulatedPair p = SimulatePair(sim);
  TAdvancedOptions options = p.Options;
  options.PairKernel = apkMultiPlane;
  TWavefrontResult result;
  TAdvancedDiagnostics report;
  for (auto _ : state)
    ReconstructPairDiffraction(result, p.Intra, p.Extra, p.Mask, sim.Instrument, p.Calibration, options, report);
  state.counters["evaluations"] = report.Evaluations;
  for (const TZernikeCoefficient& z : result.Zernikes)
    if (z.N == 4 && z.M == 0) state.counters["Z40_nm"] = z.Coefficient;
}
BENCHMARK(BM_PairKernelMultiPlane)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

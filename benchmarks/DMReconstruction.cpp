// One whole DM reconstruction on the CPU (SOR start, set-up, basis, mode
// search, result) of a pair with a 256 px pupil (disc radius 128 px on a
// 384 x 384 map, 34 waves of defocus), default options, on 1 and 8 threads
// of the pool (the model's transforms run on it).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ComplexMathUnit.h"
#include "ParallelWork.h"
#include "PairSimulator.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierSettings.h"

namespace {

void BM_DMReconstruction(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  SetParallelThreadCount(threads);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  SORUseGPU = false;
  DMPixelSubsamples = 2;
  TPairSimulation sim;
  sim.Width = sim.Height = 384;
  sim.Instrument.DefocusMm = 256 * 3.76 * 5 / 1000.0;  // disc diameter 256 px
  sim.Terms = {{4, 0, 80.0}, {2, 2, 40.0}};
  sim.Background = 20.0;
  sim.GridProfile = agpFast;
  const TSimulatedPair pair = SimulatePair(sim);
  TAdvancedDiagnostics d;
  TWavefrontResult result;
  ReconstructRoddier_Advanced(result, pair.Intra, pair.Extra, pair.Mask, sim.Instrument, pair.Calibration,
                              pair.Options, d);  // plans outside the timing
  for (auto _ : state)
    ReconstructRoddier_Advanced(result, pair.Intra, pair.Extra, pair.Mask, sim.Instrument, pair.Calibration,
                                pair.Options, d);
  state.counters["grid"] = d.FFTGrid;
  state.counters["evaluations"] = d.Evaluations;
  state.counters["search_ms"] = d.SearchMs;
  state.counters["sor_ms"] = d.SORMs;
}

const int registered = [] {
  for (int threads : {1, 8})
    benchmark::RegisterBenchmark("DMReconstruction", BM_DMReconstruction)
        ->Arg(threads)
        ->ArgName("threads")
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  return 0;
}();

}  // namespace

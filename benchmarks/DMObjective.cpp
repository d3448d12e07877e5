// One objective evaluation of the DM pair model (both planes: scatter, one
// forward FFT and the detector gather each) at the grid the default options
// choose. Map sizes: 128 x 128 (disc radius 40 px), and the worked example
// of the grid choice, a 400 x 400 map of a 100 px disc (grid 2048 by the
// fast fallback), on 1 and 8 threads of the pool (the pruned transform and
// the sampling run on it).
#include <benchmark/benchmark.h>

#include "ComplexMathUnit.h"
#include "ParallelWork.h"
#include "PairSimulator.h"
#include "RoddierAdvancedModel.h"

namespace {

void BM_DMObjective(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  SetParallelThreadCount(threads);
  TPairSimulation sim;
  sim.Width = sim.Height = size;
  sim.Instrument.DefocusMm = size >= 400 ? 3.76 : 1.5;  // R = 100 or 40 px
  sim.Terms = {{2, 2, 30.0}, {4, 0, 20.0}};
  sim.Grid = 0;
  const TSimulatedPair pair = SimulatePair(sim);  // default options: precise profile

  DMPixelSubsamples = 2;
  TSimContext ctx;
  BuildSimContext(ctx, size, size, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                  pair.Options, false);
  TDoubleImage nIntra, nExtra;
  NormalizeObservedImage(nIntra, pair.Intra, pair.Mask);
  NormalizeObservedImage(nExtra, pair.Extra, pair.Mask);
  const TDoubleImage start = CreateImage(size, size, 0.0);
  double eI = 0, eE = 0;
  DMObjective(ctx, start, nIntra, nExtra, eI, eE);  // plans outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(DMObjective(ctx, start, nIntra, nExtra, eI, eE));
  state.counters["grid"] = pair.Grid;
  state.counters["pupil_samples"] = ctx.SampleCount;
}

const int registered = [] {
  for (int threads : {1, 8})
    for (int size : {128, 400})
      benchmark::RegisterBenchmark("DMObjective", BM_DMObjective)
          ->Args({size, threads})
          ->ArgNames({"map", "threads"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  return 0;
}();

}  // namespace

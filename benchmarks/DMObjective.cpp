// One objective evaluation of the DM pair model (both planes: scatter, one
// forward FFT and the detector gather each) at the grid the default options
// choose, and one adjoint gradient of it (DMObjectiveGradient: the
// evaluation, a weighted backward transform per plane and the transposed
// samplings), with its cost in evaluations timed in the same run
// (gradient_over_objective). Map sizes: 128 x 128 (disc radius 40 px), and
// the worked example of the grid choice, a 400 x 400 map of a 100 px disc
// (grid 2048 by the fast fallback), on 1 and 8 threads of the pool (the
// pruned transform and the sampling run on it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "ComplexMathUnit.h"
#include "ParallelWork.h"
#include "PairSimulator.h"
#include "RoddierAdvancedModel.h"

namespace {

struct TDMBench {
  TSimContext ctx;
  TDoubleImage nIntra, nExtra, start;
  std::int32_t grid = 0;

  explicit TDMBench(int size) {
    TPairSimulation sim;
    sim.Width = sim.Height = size;
    sim.Instrument.DefocusMm = size >= 400 ? 3.76 : 1.5;  // R = 100 or 40 px
    sim.Terms = {{2, 2, 30.0}, {4, 0, 20.0}};
    sim.Grid = 0;
    const TSimulatedPair pair = SimulatePair(sim);  // default options: precise profile
    DMPixelSubsamples = 2;
    BuildSimContext(ctx, size, size, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                    pair.Options, false);
    NormalizeObservedImage(nIntra, pair.Intra, pair.Mask);
    NormalizeObservedImage(nExtra, pair.Extra, pair.Mask);
    start = CreateImage(size, size, 0.0);
    grid = pair.Grid;
  }
  double Objective() {
    double eI = 0, eE = 0;
    return DMObjective(ctx, start, nIntra, nExtra, eI, eE);
  }
  double Gradient(TDoubleImage& gradient) {
    double eI = 0, eE = 0;
    return DMObjectiveGradient(ctx, start, nIntra, nExtra, eI, eE, gradient);
  }
};

void BM_DMObjective(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  SetParallelThreadCount(static_cast<int>(state.range(1)));
  TDMBench b(size);
  b.Objective();  // plans outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(b.Objective());
  state.counters["grid"] = b.grid;
  state.counters["pupil_samples"] = b.ctx.SampleCount;
}

void BM_DMObjectiveGradient(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  SetParallelThreadCount(static_cast<int>(state.range(1)));
  TDMBench b(size);
  TDoubleImage gradient;
  b.Gradient(gradient);  // plans and buffers outside the timing
  // The objective timed here, so the ratio is of one run.
  const int repeats = size >= 400 ? 10 : 40;
  using TClock = std::chrono::steady_clock;
  auto seconds = [](TClock::time_point t0) { return std::chrono::duration<double>(TClock::now() - t0).count(); };
  auto t0 = TClock::now();
  for (int i = 0; i < repeats; ++i) benchmark::DoNotOptimize(b.Objective());
  const double objective = seconds(t0) / repeats;
  t0 = TClock::now();
  for (int i = 0; i < repeats; ++i) benchmark::DoNotOptimize(b.Gradient(gradient));
  const double gradientTime = seconds(t0) / repeats;
  for (auto _ : state) benchmark::DoNotOptimize(b.Gradient(gradient));
  state.counters["objective_ms"] = objective * 1e3;
  state.counters["gradient_over_objective"] = gradientTime / objective;
}

const int registered = [] {
  for (int threads : {1, 8})
    for (int size : {128, 400}) {
      benchmark::RegisterBenchmark("DMObjective", BM_DMObjective)
          ->Args({size, threads})
          ->ArgNames({"map", "threads"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("DMObjectiveGradient", BM_DMObjectiveGradient)
          ->Args({size, threads})
          ->ArgNames({"map", "threads"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  return 0;
}();

}  // namespace

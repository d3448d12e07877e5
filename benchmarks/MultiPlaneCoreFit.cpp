// One core fit of three 80 x 80 px planes at -0.6, 0 and +0.6 mm (50 mm
// f/5, 550 nm, 3.8 um pixels, no noise) at radial order 8 on the CPU, from
// the low-order multi-start; counters: evaluations and FFT grid.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"

namespace {

void BM_CoreFit(benchmark::State& state) {
  setenv("RODDIER_MP_GPU", "0", 1);  // the CPU propagator
  const TCoreFitSet set = MakeCoreFitSet(80, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(8);
  options.OutputRadiusPx = -1;
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  for (auto _ : state) RunCoreFit(result, set.Planes, set.Pupil, options, d);
  state.counters["evaluations"] = d.Evaluations;
  state.counters["grid"] = set.Plan.GridSize;
  state.counters["pupil"] = set.Plan.PupilSamples;
}
BENCHMARK(BM_CoreFit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Simulate + Adjoint of one plane of the multi-plane propagator on the CPU
// (one forward FFT, the gather, the scatter, one inverse FFT) at the plan of
// a small pair: the example telescope (200 mm f/5, 550 nm), 3.76 um pixels,
// a 128 x 128 crop at 1.5 mm defocus (disc 300 um), default plan settings
// with 4 pixel sub-samples as the core fit asks for them, on 1 and 8
// threads of the pool (the transforms run on it).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ComplexMathUnit.h"
#include "ParallelWork.h"
#include "DiffractionPropagator.h"
#include "SmallPairPlan.h"

namespace {

void BM_PropagatorSimulateAdjoint(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  SetParallelThreadCount(threads);
  TSmallPairPlan pair;
  std::string message;
  if (!MakeSmallPairPlan(pair, message)) {
    state.SkipWithError(message.c_str());
    return;
  }
  const TPropagationPlan& plan = pair.Plan;
  const TPupilModel& pupil = pair.Pupil;
  TMultiPlanePropagator propagator(pupil, pair.Planes, plan);
  const auto opd = std::make_shared<const TDoubleImage>(
      PupilOpdFromZernike(pupil, {2, 2, 4}, {2, 0, 0}, {30.0, 10.0, 20.0}));
  TDoubleImage image, grad(plan.PupilSamples, plan.PupilSamples, 0.0);
  const TDoubleImage weights(128, 128, 1e-3);
  double gx = 0, gy = 0;
  propagator.Simulate(1, image, opd, true);  // plans outside the timing
  propagator.Adjoint(1, weights, grad, gx, gy);
  for (auto _ : state) {
    propagator.Simulate(1, image, opd, true);
    propagator.Adjoint(1, weights, grad, gx, gy);
    benchmark::DoNotOptimize(gx);
  }
  state.counters["N"] = plan.GridSize;
  state.counters["Np"] = plan.PupilSamples;
  state.counters["s"] = plan.PixelSubsamples;
  state.counters["points"] = propagator.PointCount();
  SetParallelThreadCount(0);
}

BENCHMARK(BM_PropagatorSimulateAdjoint)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

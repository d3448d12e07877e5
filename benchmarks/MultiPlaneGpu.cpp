// Simulate + Adjoint of one plane (a new OPD each time, so the upload
// counts) on the CPU and on the GPU library's multi-plane context, at the
// plan of bench_MultiPlanePropagator: 200 mm f/5, 550 nm, 3.76 um pixels,
// a 128 x 128 crop at 1.5 mm, 4 pixel sub-samples. Run with the device
// chosen, e.g. VK_DRIVER_FILES=<lavapipe's json> RODDIER_VULKAN_DEVICE=0;
// on lavapipe (a CPU device) the figure shows the overhead of the road.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DiffractionPropagator.h"
#include "SmallPairPlan.h"
#include "RoddierCudaBackend.h"

#ifndef ORVO_KESTREL_FILE
#define ORVO_KESTREL_FILE "libvantor_kestrel.so"  // the library search's own name
#endif

namespace {

// Road 0: CPU; 1: GPU in FP64; 2: GPU in FP32.
void BM_PlaneEvaluation(benchmark::State& state) {
  const int road = static_cast<int>(state.range(0));
  RoddierCudaUnload();
  if (!std::getenv("RODDIER_CUDA_LIBRARY")) setenv("RODDIER_CUDA_LIBRARY", ORVO_KESTREL_FILE, 1);
  setenv("RODDIER_GPU_PRECISION", road == 2 ? "fp32" : "fp64", 1);
  setenv("RODDIER_MP_GPU", road == 0 ? "0" : "1", 1);
  TSmallPairPlan pair;
  std::string message;
  if (!MakeSmallPairPlan(pair, message)) {
    state.SkipWithError(message.c_str());
    return;
  }
  const TPropagationPlan& plan = pair.Plan;
  const TPupilModel& pupil = pair.Pupil;
  TMultiPlanePropagator propagator(pupil, pair.Planes, plan);
  if (road != 0 && !propagator.UsesGpu()) {
    state.SkipWithError(propagator.BackendName().c_str());
    return;
  }
  const TOpdImageRef opds[2] = {
      std::make_shared<const TDoubleImage>(PupilOpdFromZernike(pupil, {2, 2, 4}, {2, 0, 0}, {30.0, 10.0, 20.0})),
      std::make_shared<const TDoubleImage>(PupilOpdFromZernike(pupil, {2, 2, 4}, {2, 0, 0}, {31.0, 10.0, 20.0}))};
  TDoubleImage image, grad(plan.PupilSamples, plan.PupilSamples, 0.0);
  const TDoubleImage weights(128, 128, 1e-3);
  double gx = 0, gy = 0;
  propagator.Simulate(1, image, opds[0], true);  // plans and pipelines outside the timing
  propagator.Adjoint(1, weights, grad, gx, gy);
  int turn = 0;
  for (auto _ : state) {
    propagator.Simulate(1, image, opds[++turn % 2], true);
    propagator.Adjoint(1, weights, grad, gx, gy);
    benchmark::DoNotOptimize(gx);
  }
  state.SetLabel(propagator.BackendName());
  state.counters["N"] = plan.GridSize;
  state.counters["points"] = propagator.PointCount();
  unsetenv("RODDIER_MP_GPU");
}

BENCHMARK(BM_PlaneEvaluation)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

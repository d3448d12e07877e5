// One EvaluateGradient of the multi-plane objective on a three-plane set
// (200 mm f/5, 550 nm, 3.76 um pixels, 96 x 96 crops at -1.5, +1.5 and
// +2.5 mm) at radial orders 8 and 20. The pool size comes from
// RODDIER_MP_THREADS, read once per process: run the program once per count.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DiffractionObjective.h"
#include "DiffractionSolver.h"
#include "DiffractionThreads.h"
#include "MultiPlaneSimulator.h"

namespace {

constexpr double kAperture = 200.0, kFocal = 1000.0, kLambda = 550.0;

struct TSet {
  TPupilModel Pupil;
  TPreparedPlaneArray Prepared;
  std::unique_ptr<TMultiPlanePropagator> Propagator;
};

std::unique_ptr<TSet> MakeSet() {
  auto set = std::make_unique<TSet>();
  TMeasurementPlaneArray planes;
  TPlaneGeometryArray geometries;
  for (double z : {-1.5, 1.5, 2.5}) {
    TMeasurementPlane plane = DefaultMeasurementPlane("p");
    plane.Image.Resize(96, 96, 0.0);
    plane.PitchXUm = plane.PitchYUm = 3.76;
    plane.AxisX = 47.3;
    plane.AxisY = 48.1;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    planes.push_back(plane);
    geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.ModeN = {2, 2, 3, 4};
  simulation.ModeM = {-2, 2, 1, 0};
  simulation.CoefficientsNm = {40, -25, 20, 30};
  simulation.Flux = 1e6;
  simulation.Background = 100.0;
  simulation.Noise = true;
  simulation.Gain = 1.0;
  simulation.ReadNoise = 3.0;
  TPropagationPlan plan;
  std::string message;
  PlanPropagation(geometries, simulation.Settings, plan, message, kAperture, kFocal, kLambda);
  set->Pupil = CreatePupilModel(kAperture, 0.3, kFocal, kLambda, plan.PupilSamples, 4);
  plan = SimulatePlaneImages(planes, set->Pupil, simulation);
  const TObjectiveSettings settings = DefaultObjectiveSettings();
  for (std::size_t p = 0; p < planes.size(); ++p) {
    TPreparedPlane prepared;
    PreparePlane(prepared, planes[p], geometries[p], settings, {},
                 BackgroundExclusionRadiusPx(kAperture, kFocal, kLambda, geometries[p].ZMm, 3.76));
    set->Prepared.push_back(prepared);
  }
  set->Propagator = std::make_unique<TMultiPlanePropagator>(set->Pupil, geometries, plan);
  return set;
}

void BM_EvaluateGradient(benchmark::State& state) {
  static std::unique_ptr<TSet> set = MakeSet();
  TIntArray n, m;
  DiffractionModeList(static_cast<std::int32_t>(state.range(0)), n, m);
  TMultiPlaneObjective objective(set->Propagator.get(), set->Pupil, set->Prepared, n, m,
                                 DefaultObjectiveSettings());
  TDoubleVector coefs(n.size(), 0.0);
  for (std::size_t k = 0; k < coefs.size(); ++k) coefs[k] = 5.0 / (1.0 + k);
  TDoubleVector grad, axisGrad;
  TPlaneFitArray fits;
  for (auto _ : state) benchmark::DoNotOptimize(objective.EvaluateGradient(coefs, grad, axisGrad, fits));
  state.counters["modes"] = static_cast<double>(n.size());
  state.counters["threads"] = DiffractionThreadCount();
  state.counters["N"] = set->Propagator->Plan().GridSize;
  state.counters["Np"] = set->Propagator->Plan().PupilSamples;
}
BENCHMARK(BM_EvaluateGradient)->Arg(8)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One EvaluateGradient of the multi-plane objective on a three-plane set
// (200 mm f/5, 550 nm, 3.76 um pixels, 96 x 96 crops at -1.5, +1.5 and
// +2.5 mm) at radial orders 8 and 20, on 1 and 6 threads of the pool, and one
// bare FFTW transform of the set's grid (single-threaded, FFTW_MEASURE) in
// the same run. The last entry, Ratios, reports per order
//   speedup   = time on 1 thread / time on 6 threads,
//   fft_ratio = time on 1 thread / (FFT count x the bare transform),
// the FFT count being two transforms (model and adjoint) per plane. Run it
// whole (no --benchmark_filter): Ratios needs the entries before it.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ComplexMathUnit.h"
#include "DiffractionObjective.h"
#include "DiffractionSolver.h"
#include "DiffractionThreads.h"
#include "MultiPlaneSimulator.h"

namespace {

constexpr double kAperture = 200.0, kFocal = 1000.0, kLambda = 550.0;
constexpr int kPlanes = 3;

struct TSet {
  TPupilModel Pupil;
  TPreparedPlaneArray Prepared;
  std::unique_ptr<TMultiPlanePropagator> Propagator;
};

TSet& Set() {
  static std::unique_ptr<TSet> set = [] {
    auto s = std::make_unique<TSet>();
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
    s->Pupil = CreatePupilModel(kAperture, 0.3, kFocal, kLambda, plan.PupilSamples, 4);
    plan = SimulatePlaneImages(planes, s->Pupil, simulation);
    const TObjectiveSettings settings = DefaultObjectiveSettings();
    for (std::size_t p = 0; p < planes.size(); ++p) {
      TPreparedPlane prepared;
      PreparePlane(prepared, planes[p], geometries[p], settings, {},
                   BackgroundExclusionRadiusPx(kAperture, kFocal, kLambda, geometries[p].ZMm, 3.76));
      s->Prepared.push_back(prepared);
    }
    s->Propagator = std::make_unique<TMultiPlanePropagator>(s->Pupil, geometries, plan);
    return s;
  }();
  return *set;
}

// Seconds per iteration of each entry: (order, threads), and the bare
// transform under (0, 0).
std::map<std::pair<int, int>, double>& Times() {
  static std::map<std::pair<int, int>, double> times;
  return times;
}

template <class F>
void Timed(benchmark::State& state, std::pair<int, int> key, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) Times()[key] = seconds / static_cast<double>(state.iterations());
}

void BM_EvaluateGradient(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  TSet& set = Set();
  SetParallelThreadCount(threads);
  TIntArray n, m;
  DiffractionModeList(order, n, m);
  TMultiPlaneObjective objective(set.Propagator.get(), set.Pupil, set.Prepared, n, m, DefaultObjectiveSettings());
  TDoubleVector coefs(n.size(), 0.0);
  for (std::size_t k = 0; k < coefs.size(); ++k) coefs[k] = 5.0 / (1.0 + k);
  TDoubleVector grad, axisGrad;
  TPlaneFitArray fits;
  objective.EvaluateGradient(coefs, grad, axisGrad, fits);  // buffers and plans outside the timing
  Timed(state, {order, threads},
        [&] { benchmark::DoNotOptimize(objective.EvaluateGradient(coefs, grad, axisGrad, fits)); });
  state.counters["modes"] = static_cast<double>(n.size());
  state.counters["threads"] = DiffractionThreadCount();
  state.counters["N"] = set.Propagator->Plan().GridSize;
  state.counters["Np"] = set.Propagator->Plan().PupilSamples;
  SetParallelThreadCount(0);
}

// One forward transform of the whole N x N grid by FFTW alone.
void BM_BareFFTW(benchmark::State& state) {
  const int n = Set().Propagator->Plan().GridSize;
  FFTWSetThreadCount(1);
  const std::size_t count = static_cast<std::size_t>(n) * n;
  fftw_complex* data = fftw_alloc_complex(count);
  fftw_plan forward;
  {
    TFFTWLockGuard hold;
    forward = fftw_plan_dft_2d(n, n, data, data, FFTW_FORWARD, FFTW_MEASURE);
  }
  for (std::size_t i = 0; i < count; ++i) data[i][0] = data[i][1] = 1.0 / (1.0 + static_cast<double>(i % 977));
  Timed(state, {0, 0}, [&] {
    fftw_execute(forward);
    benchmark::DoNotOptimize(data);
  });
  state.counters["N"] = n;
  TFFTWLockGuard hold;
  fftw_destroy_plan(forward);
  fftw_free(data);
}

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto& t = Times();
  auto at = [&](int order, int threads) {
    const auto found = t.find({order, threads});
    return found == t.end() ? 0.0 : found->second;
  };
  const double bare = at(0, 0);
  for (const int order : {8, 20}) {
    const std::string o = std::to_string(order);
    if (at(order, 6) > 0) state.counters["speedup_" + o] = at(order, 1) / at(order, 6);
    if (bare > 0) state.counters["fft_ratio_" + o] = at(order, 1) / (2.0 * kPlanes * bare);
  }
  state.counters["bare_fft_ms"] = bare * 1000.0;
}

BENCHMARK(BM_BareFFTW)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvaluateGradient)
    ->ArgsProduct({{8, 20}, {1, 6}})
    ->ArgNames({"order", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

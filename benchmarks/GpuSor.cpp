// Red-black SOR iterations on the device (lavapipe when no GPU, chosen with
// VK_DRIVER_FILES and RODDIER_VULKAN_DEVICE) on the pupil of SORSolve.cpp:
// 420 x 420 grid, 400 px diameter, obstruction 0.3. One iteration is two
// half-sweeps, i.e. one sweep of every pixel.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "SorPupilProblem.h"
#include "vantor_kestrel_abi.h"

namespace {

void BM_DeviceSORSweeps(benchmark::State& state) {
  static TPupilProblem p;
  setenv("RODDIER_GPU_PRECISION", state.range(1) ? "fp32" : "fp64", 1);
  const int sweeps = static_cast<int>(state.range(0));
  std::vector<double> out(p.signal.Size());
  std::int32_t iterations = 0;
  double change = 0;
  char message[256];
  for (auto _ : state) {
    if (!roddier_sor_solve(kSorSize, kSorSize, p.signal.Data(), p.mask.Data(), sweeps, sweeps, 1.0, 1.95, 0.0,
                           out.data(), &iterations, &change, message, sizeof message)) {
      state.SkipWithError(message);
      break;
    }
  }
  state.counters["pixels"] = p.pixels;
  state.counters["sweeps/s"] = benchmark::Counter(static_cast<double>(sweeps) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}
// 10 iterations show the set-up cost, 500 the sweep rate; FP64 and FP32.
BENCHMARK(BM_DeviceSORSweeps)->Args({10, 0})->Args({500, 0})->Args({10, 1})->Args({500, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

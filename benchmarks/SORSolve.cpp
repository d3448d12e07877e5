// CPU SOR sweep speed on a 400 px-diameter pupil (obstruction 0.3), with the
// bytes one sweep streams and a memory-bandwidth probe for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "SorPupilProblem.h"

namespace {

void BM_SORSweeps(benchmark::State& state) {
  static TPupilProblem p;
  const int sweeps = static_cast<int>(state.range(0));
  SORStopTolerance = 0;
  for (auto _ : state) {
    TDoubleImage s = SolveSORLexicographic(p.signal, p.mask, sweeps, 1.0, 1.95);
    benchmark::DoNotOptimize(s.Data());
  }
  // Per pixel and sweep: four neighbour indices (16 B), the degree (1 B),
  // the source (8 B) and the solution read and written (16 B).
  const double bytesPerSweep = p.pixels * (16 + 1 + 8 + 16);
  state.counters["pixels"] = p.pixels;
  state.counters["sweeps/s"] = benchmark::Counter(static_cast<double>(sweeps) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  state.counters["MB/sweep"] = bytesPerSweep / 1e6;
  state.counters["GB/s"] = benchmark::Counter(bytesPerSweep * sweeps * state.iterations() / 1e9,
                                              benchmark::Counter::kIsRate);
}
// 10 sweeps shows the set-up cost of the compact arrays, 500 the sweep rate.
BENCHMARK(BM_SORSweeps)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// Read + write of a 256 MB buffer pair: the machine's memory bandwidth.
void BM_MemoryCopy(benchmark::State& state) {
  const std::size_t n = std::size_t(1) << 25;  // 32 Mi doubles = 256 MB
  std::vector<double> a(n, 1.0), b(n, 0.0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n * sizeof(double));
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] = benchmark::Counter(2.0 * n * sizeof(double) * state.iterations() / 1e9,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);

}  // namespace

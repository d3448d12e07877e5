// FFT2D against a bare FFTW plan of the same size and thread count, one
// forward and one inverse transform per iteration (the inverse with its
// 1/N^2 pass). "RowCopy" is the shared-buffer route with rows copied in and
// out, the cost FFT2D avoids by running the plan on the image itself.
#include <benchmark/benchmark.h>
#include <fftw3.h>


#include "ComplexFixtures.h"
#include "ComplexMathUnit.h"

namespace {

TComplexImage Input(int n) { return RandomComplexImage(n, n, 42u); }

void SetThreads(benchmark::State& state) {
  const int want = static_cast<int>(state.range(1));
  if (FFTWSetThreadCount(want) != want) state.SkipWithError("FFTW threads library not available");
}

void BM_FFT2D(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SetThreads(state);
  TComplexImage img = Input(n);
  FFT2D(img, false);  // plans outside the timing
  FFT2D(img, true);
  for (auto _ : state) {
    FFT2D(img, false);
    FFT2D(img, true);
    benchmark::DoNotOptimize(img.Data());
  }
}

void BM_BareFFTW(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SetThreads(state);  // also sets FFTW's planner thread count
  const std::size_t count = static_cast<std::size_t>(n) * n;
  fftw_complex* data = fftw_alloc_complex(count);
  fftw_plan forward, backward;
  {
    TFFTWLockGuard hold;
    forward = fftw_plan_dft_2d(n, n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    backward = fftw_plan_dft_2d(n, n, data, data, FFTW_BACKWARD, FFTW_MEASURE);
  }
  const TComplexImage img = Input(n);
  for (std::size_t i = 0; i < count; ++i) {
    data[i][0] = img.Data()[i].Re;
    data[i][1] = img.Data()[i].Im;
  }
  const double scale = 1.0 / (static_cast<double>(n) * n);
  for (auto _ : state) {
    fftw_execute(forward);
    fftw_execute(backward);
    for (std::size_t i = 0; i < count; ++i) {
      data[i][0] *= scale;
      data[i][1] *= scale;
    }
    benchmark::DoNotOptimize(data);
  }
  TFFTWLockGuard hold;
  fftw_destroy_plan(forward);
  fftw_destroy_plan(backward);
  fftw_free(data);
}

void BM_RowCopy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SetThreads(state);
  TComplexImage img = Input(n);
  auto pass = [&](bool inverse) {
    TFFT2DSharedBuffer buffer(n);
    for (int r = 0; r < n; ++r) std::copy(img[r], img[r] + n, buffer[r]);
    buffer.Execute(inverse);
    for (int r = 0; r < n; ++r) std::copy(buffer[r], buffer[r] + n, img[r]);
  };
  pass(false);
  pass(true);
  for (auto _ : state) {
    pass(false);
    pass(true);
    benchmark::DoNotOptimize(img.Data());
  }
}

// Interleaved per size and thread count, so each trio runs under the same
// machine load.
const int registered = [] {
  for (int threads : {1, 8})
    for (int n : {256, 512, 1024, 2048})
      for (auto [name, fn] : {std::pair{"BareFFTW", &BM_BareFFTW}, std::pair{"FFT2D", &BM_FFT2D},
                              std::pair{"RowCopy", &BM_RowCopy}})
        benchmark::RegisterBenchmark(name, fn)
            ->Args({n, threads})
            ->ArgNames({"n", "threads"})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
  return 0;
}();

}  // namespace

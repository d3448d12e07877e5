// Demosaicing speed of a 6000 x 4000 RGGB mosaic, bilinear and VNG; the rate
// counts mosaic pixels.
#include <benchmark/benchmark.h>

#include "OrvoDebayer.h"

namespace {

// The mosaic is built on the first call and kept, so both methods demosaic the same pixels: a
// horizontal ramp from 1000 to about 1600 plus noise from a fixed seed.
const TDoubleImage& Mosaic() {
  static const TDoubleImage mosaic = [] {
    TOrvoRandom r;
    RandomInit(r, 99);
    TDoubleImage m(6000, 4000, 0.0);
    for (int y = 0; y < 4000; ++y)
      for (int x = 0; x < 6000; ++x) m[y][x] = 1000.0 + 0.1 * x + 20.0 * RandomGauss(r);
    return m;
  }();
  return mosaic;
}

void BM_Debayer(benchmark::State& state) {
  const TOrvoDebayerMethod method = state.range(0) != 0 ? odmVNG : odmBilinear;
  const TDoubleImage& mosaic = Mosaic();
  TDoubleImage r, g, b;
  for (auto _ : state) {
    if (!OrvoDebayerImage(mosaic, "RGGB", 0, 0, method, r, g, b)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r.Data());
  }
  // The counter is multiplied by the iterations and divided by the time: 24 Mpx at 0.1 s per
  // iteration reads 240.
  state.counters["Mpx/s"] = benchmark::Counter(6000.0 * 4000.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Argument: 0 bilinear, 1 VNG.
BENCHMARK(BM_Debayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

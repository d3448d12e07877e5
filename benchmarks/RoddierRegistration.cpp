// Gradient-correlation registration of a 600 px pair with the default search
// (whole-pixel shifts up to 40 px, then +/-1 px in 0.05 px steps): the
// costliest step of a single-pair evaluation that uses it. The whole-pixel
// and the sub-pixel search are also timed apart (sub-pixel radius 0, and
// MaxShiftPx 0 with the grid alone).
#include <benchmark/benchmark.h>

#include "RoddierPupilGeometry.h"
#include "RoddierRegistration.h"
#include "SyntheticDiscs.h"

namespace {

struct TBenchPair {
  TDoubleImage Intra, Extra;
};

const TBenchPair& Pair600() {
  static const TBenchPair pair = [] {
    TSyntheticDisc d;
    d.Width = d.Height = 600;
    d.CenterX = 299.3;
    d.CenterY = 300.2;
    d.Radius = 180.0;
    d.Obstruction = 0.3;
    d.Background = 100.0;
    d.Plateau = 1100.0;
    d.NoiseSigma = 10.0;
    d.EdgeBlurSigma = 0.7;
    TSyntheticDisc e = d;
    e.CenterX -= 3.0;
    e.CenterY += 2.0;
    e.Seed = 2;
    return TBenchPair{MakeSyntheticDisc(d), MakeSyntheticDisc(e)};
  }();
  return pair;
}

void BM_RegisterAndCrop(benchmark::State& state) {
  const TBenchPair& p = Pair600();
  const int maxShift = static_cast<int>(state.range(0));
  const int subRadius = static_cast<int>(state.range(1));
  for (auto _ : state) {
    TRegistrationResult r = RegisterAndCrop(p.Intra, p.Extra, maxShift, subRadius, -1, 0.05);
    benchmark::DoNotOptimize(r.Score);
  }
}
BENCHMARK(BM_RegisterAndCrop)
    ->ArgNames({"MaxShiftPx", "SubPixelRadius"})
    ->Args({40, 1})   // the default search
    ->Args({40, 0})   // whole-pixel search only
    ->Args({0, 1})    // sub-pixel grid only
    ->Unit(benchmark::kMillisecond);

// The disc-centroid mapping of the same pair, for comparison.
void BM_MapPairDiscCentroid(benchmark::State& state) {
  const TBenchPair& p = Pair600();
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.Obstruction = 0.3;
  for (auto _ : state) {
    TPupilMappingResult r;
    MapPairToCommonPupil(r, p.Intra, p.Extra, o);
    benchmark::DoNotOptimize(r.Score);
  }
}
BENCHMARK(BM_MapPairDiscCentroid)->Unit(benchmark::kMillisecond);

}  // namespace

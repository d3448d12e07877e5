// The per-star loop of the full-frame engine on the SOR road (CPU): six stars
// of one simulated pair (200 mm f/5, 3.76 um pixels, 1.88 mm defocus: discs
// of 100 px; 60 nm of Z(4,0)) in a 560 x 380 field pair, the EXTRA field
// shifted by (6, -4) px. The first benchmark solves one star in a fresh
// process, so it carries the FFT plans of the first star's PSF grid; the
// second gives the time per star once they exist. The fields are made
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "FullFrameUnit.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"

namespace {

TPairSimulation Simulation() {
  TPairSimulation sim;
  sim.Instrument.DefocusMm = 1.88;
  sim.Width = sim.Height = 140;
  sim.Terms = {{4, 0, 60.0}};
  sim.GridProfile = agpFast;
  sim.Subsamples = 2;
  sim.ExtraRotated180 = true;
  return sim;
}

struct TField {
  TDoubleImage Intra, Extra;
  TFullFrameStarArray Stars;
};

const TField& Field() {
  static const TField field = [] {
    const TSimulatedPair p = SimulatePair(Simulation());
    TField f;
    f.Intra = CreateImage(560, 380, 20.0);
    f.Extra = CreateImage(560, 380, 20.0);
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 3; ++col) {
        const int left = 30 + 180 * col, top = 30 + 180 * row;
        for (int r = 0; r < 140; ++r)
          for (int k = 0; k < 140; ++k) {
            f.Intra[top + r][left + k] += p.Intra[r][k];
            f.Extra[top + r - 4][left + k + 6] += p.Extra[r][k];
          }
        TFullFrameStar s;
        s.IntraX = left + 69.5;
        s.IntraY = top + 69.5;
        s.ExtraX = s.IntraX + 6;
        s.ExtraY = s.IntraY - 4;
        s.IntraRadius = s.ExtraRadius = 50;
        s.Selected = true;
        s.Status = ffsSelected;
        f.Stars.push_back(s);
      }
    return f;
  }();
  return field;
}

void CpuOnly() {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  SORUseGPU = false;
}

void SolveStars(benchmark::State& state, std::size_t count) {
  CpuOnly();
  const TField& f = Field();
  const TFullFrameAnalysisOptions options = DefaultFullFrameAnalysisOptions();
  TFullFrameStatistics statistics;
  for (auto _ : state) {
    TFullFrameStarArray stars(f.Stars.begin(), f.Stars.begin() + static_cast<std::ptrdiff_t>(count));
    TWavefrontResult averaged;
    TRoddierCalibration mean;
    AnalyzeFullFrameStars(f.Intra, f.Extra, stars, Simulation().Instrument, 1, options, 0.0, averaged, mean,
                          statistics);
    if (statistics.SolvedCount != static_cast<std::int32_t>(count)) {
      state.SkipWithError("a star failed");
      break;
    }
  }
  state.counters["stars"] = static_cast<double>(count);
  // Seconds per star.
  state.counters["per_star"] = benchmark::Counter(static_cast<double>(count),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_FullFrameFirstStar(benchmark::State& state) {
  Field();
  SolveStars(state, 1);
}
BENCHMARK(BM_FullFrameFirstStar)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullFrameStarLoop(benchmark::State& state) { SolveStars(state, 6); }
BENCHMARK(BM_FullFrameStarLoop)->Unit(benchmark::kMillisecond);

}  // namespace

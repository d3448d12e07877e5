// One chromatic analysis of a colour pair on the SOR road, on the CPU: three
// channels simulated by the project's pair model with their own INTRA and
// EXTRA defocus (200 mm f/5, 3.76 um pixels; discs B 204/116, G 200/120,
// R 196/124 px in 280 x 280 frames; 15 nm of Z(4,0), 20 nm of Z(2,2), a
// little noise). The pair is made outside the timing; the common grid is
// about 3.1 x 58 px.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ChromaticCore.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"

namespace {

struct TColourPair {
  TFitsRGBImage Intra, Extra;
};

const TColourPair& Pair() {
  static const TColourPair pair = [] {
    TColourPair p;
    const double discs[3][2] = {{204, 116}, {200, 120}, {196, 124}};
    const double wavelengths[3] = {486.1, 546.1, 656.3};
    TDoubleImage* intra[3] = {&p.Intra.B, &p.Intra.G, &p.Intra.R};
    TDoubleImage* extra[3] = {&p.Extra.B, &p.Extra.G, &p.Extra.R};
    const double mmPerPx = 5.0 * 3.76 / 1000.0;
    for (int c = 0; c < 3; ++c) {
      TPairSimulation sim;
      sim.Instrument.WavelengthNm = wavelengths[c];
      sim.Instrument.DefocusMm = 0.5 * (discs[c][0] + discs[c][1]) * mmPerPx;
      sim.IntraDefocusMm = discs[c][0] * mmPerPx;
      sim.ExtraDefocusMm = discs[c][1] * mmPerPx;
      sim.Width = sim.Height = 280;
      sim.Terms = {{4, 0, 15.0}, {2, 2, 20.0}};
      sim.GridProfile = agpFast;
      sim.Subsamples = 2;
      sim.Background = 20.0;
      sim.NoiseSigma = 1.0;
      sim.Seed = 31 + 2 * c;
      const TSimulatedPair s = SimulatePair(sim);
      *intra[c] = s.Intra;
      *extra[c] = s.Extra;
    }
    return p;
  }();
  return pair;
}

void BM_ChromaticAnalysisSOR(benchmark::State& state) {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  SORUseGPU = false;
  const TColourPair& pair = Pair();
  TChromaticInput in = DefaultChromaticInput();
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 3.76;
  TChromaticResult result;
  for (auto _ : state) {
    AnalyzeChromatic(pair.Intra, pair.Extra, in, result, nullptr);
    if (!result.Valid) {
      state.SkipWithError("analysis not completed");
      break;
    }
  }
  state.counters["grid"] = result.CommonGridSize;
  state.counters["blue_um"] = result.Channels[ccBlue].FocusRelGreenUm;  // 75.2 um expected
  state.counters["red_um"] = result.Channels[ccRed].FocusRelGreenUm;    // -75.2 um expected
}
BENCHMARK(BM_ChromaticAnalysisSOR)->Unit(benchmark::kMillisecond);

}  // namespace

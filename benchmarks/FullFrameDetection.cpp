// Detection and matching of the full-frame analysis on a 6000 x 4000 star
// field pair with about 300 defocused discs (radius 8 to 30 px, a fifth with
// a central obstruction) on a noisy background; EXTRA is INTRA moved by
// (+120, -80) px with larger discs and its own noise. The fields are made
// once, outside the timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "FullFrameUnit.h"
#include "SyntheticDiscs.h"

namespace {

struct TBenchField {
  TDoubleImage Intra, Extra;
  TFullFrameDetectionArray IntraDetections, ExtraDetections;
};

// Detection of both frames runs here too, on the first call, so the matching benchmark starts from
// finished lists and times matching alone.
const TBenchField& Field() {
  static const TBenchField field = [] {
    TBenchField f;
    const int w = 6000, h = 4000;
    f.Intra = TDoubleImage(w, h, 200.0);
    f.Extra = TDoubleImage(w, h, 200.0);
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> ux(100.0, w - 100.0), uy(100.0, h - 100.0), ur(8.0, 30.0),
        ul(300.0, 3000.0);
    std::vector<TSyntheticDisc> placed;
    // Candidates are drawn until 300 pass the placement test, and a rejected one leaves both
    // frames untouched.
    while (placed.size() < 300) {
      TSyntheticDisc d;
      d.CenterX = ux(gen);
      d.CenterY = uy(gen);
      d.Radius = ur(gen);
      // The count of accepted discs decides, so rejections do not disturb the share: 60 of 300 are
      // obstructed.
      d.Obstruction = placed.size() % 5 == 0 ? 0.35 : 0.0;
      d.Background = 0.0;
      d.Plateau = ul(gen);
      // The moved EXTRA centre must also stay 100 px inside the frame, which limits INTRA centres
      // to x below 5780 and y above 180.
      bool free = d.CenterX + 120.0 < w - 100.0 && d.CenterY - 80.0 > 100.0;
      // Centres over 120 px apart keep discs separate even in EXTRA, where the largest radius is
      // 30 * 1.15 = 34.5 px and two discs span 69 px.
      for (const auto& o : placed) free = free && std::hypot(o.CenterX - d.CenterX, o.CenterY - d.CenterY) > 120.0;
      if (!free) continue;
      // Stored before the shift below, so the spacing test compares INTRA centres with INTRA
      // centres.
      placed.push_back(d);
      AddSyntheticDisc(f.Intra, d);
      d.CenterX += 120.0;
      d.CenterY -= 80.0;
      d.Radius *= 1.15;
      // Dividing by the growth in area keeps the light of the star: radius 20 at 1322.5 becomes
      // radius 23 at 1000.
      d.Plateau /= 1.15 * 1.15;
      AddSyntheticDisc(f.Extra, d);
    }
    AddGaussianNoise(f.Intra, 10.0, 1);
    AddGaussianNoise(f.Extra, 10.0, 2);
    const TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
    DetectDefocusedStars(f.Intra, o, f.IntraDetections);
    DetectDefocusedStars(f.Extra, o, f.ExtraDetections);
    return f;
  }();
  return field;
}

// The lists can also hold entries with Valid false, so this count may be lower than the list size
// reported as regions.
int ValidCount(const TFullFrameDetectionArray& dets) {
  int n = 0;
  for (const auto& d : dets) n += d.Valid ? 1 : 0;
  return n;
}

void BM_DetectDefocusedStars(benchmark::State& state) {
  const TBenchField& f = Field();
  const TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  TFullFrameDetectionArray dets;
  for (auto _ : state) {
    DetectDefocusedStars(f.Intra, o, dets);
    benchmark::DoNotOptimize(dets.data());
  }
  state.counters["regions"] = static_cast<double>(dets.size());
  state.counters["valid"] = ValidCount(dets);
}
BENCHMARK(BM_DetectDefocusedStars)->Unit(benchmark::kMillisecond);

void BM_MatchFullFrameStars(benchmark::State& state) {
  const TBenchField& f = Field();
  const TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  TFullFrameStarArray stars;
  double sx = 0, sy = 0;
  for (auto _ : state) {
    MatchFullFrameStars(f.IntraDetections, f.ExtraDetections, f.Intra.Width(), f.Intra.Height(), o, stars, sx, sy);
    benchmark::DoNotOptimize(stars.data());
  }
  state.counters["stars"] = static_cast<double>(stars.size());
  state.counters["intra_valid"] = ValidCount(f.IntraDetections);
  state.counters["extra_valid"] = ValidCount(f.ExtraDetections);
  // The fields were built with a shift of 120 and -80 px, which these two counters can be held
  // against.
  state.counters["shift_x"] = sx;
  state.counters["shift_y"] = sy;
}
BENCHMARK(BM_MatchFullFrameStars)->Unit(benchmark::kMillisecond);

}  // namespace

// The multi-frame engine on the CPU: four INTRA and four EXTRA frames of one
// wavefront (100 nm of Z(4,0), 40 nm of Z(2,2); 200 mm f/5, 3.76 um pixels,
// 3.6 mm defocus: discs of 191 px in 240 x 240 frames, a little noise of
// its own in every frame) simulated by the project's pair model, on the SOR
// road: the whole analysis, one pair's solve, and the combination of the
// four solved pairs. The frames are made outside the timing.
//
// Sixteen pairs of the same kind on 1 and 6 threads of the pool in one run:
// MultiFrameSixteenRatio reports speedup = time on 1 thread / time on 6
// threads and identical = 1 when both runs combined the very same
// coefficients (run the program whole, no --benchmark_filter).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "MultiFrameUnit.h"
#include "OrvoText.h"
#include "ParallelWork.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"

namespace {

const TRoddierInstrument& Instrument() {
  static const TRoddierInstrument instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
  return instrument;
}

TRoddierFrameArray MakeFrames(int pairs) {
  {
    TPairSimulation sim;
    sim.Instrument.DefocusMm = 3.6;
    sim.Width = sim.Height = 240;
    sim.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
    sim.GridProfile = agpFast;
    sim.Subsamples = 2;
    sim.Background = 10.0;
    sim.NoiseSigma = 2.0;
    TRoddierFrameArray list;
    for (int k = 0; k < pairs; ++k) {
      sim.Seed = 11 + 2 * k;
      const TSimulatedPair pair = SimulatePair(sim);
      for (TRoddierFrameKind kind : {rfkIntra, rfkExtra}) {
        TRoddierFrame f;
        f.Kind = kind;
        f.FileName = Format("%s%d.fits", kind == rfkIntra ? "i" : "e", k);
        f.DefocusMm = 3.6;
        f.SignedDefocusMm = kind == rfkIntra ? -3.6 : 3.6;
        f.Image = kind == rfkIntra ? pair.Intra : pair.Extra;
        list.push_back(f);
      }
    }
    return list;
  }
}

const TRoddierFrameArray& Frames() {
  static const TRoddierFrameArray frames = MakeFrames(4);
  return frames;
}

TMultiFrameOptions Options() {
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  options.RotateExtra180 = false;
  return options;
}

void CpuOnly() {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  SORUseGPU = false;
}

void BM_MultiFrameAnalysis(benchmark::State& state) {
  CpuOnly();
  const TRoddierFrameArray& frames = Frames();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  for (auto _ : state) {
    AnalyzeMultipleFrames(frames, Instrument(), 1, Options(), pairs, combined, 0.0, 0.0, statistics);
    if (statistics.PairsAccepted != 4) {
      state.SkipWithError("not every pair was accepted");
      break;
    }
  }
  state.counters["pairs"] = statistics.PairsAccepted;
}
BENCHMARK(BM_MultiFrameAnalysis)->Unit(benchmark::kMillisecond);

void BM_MultiFramePairSolve(benchmark::State& state) {
  CpuOnly();
  const TRoddierFrameArray& frames = Frames();
  const TMultiFrameOptions options = Options();
  const TFramePairIndex pair{0, 1, pkSymmetric};
  for (auto _ : state) {
    TPairSolveState solveState;
    std::string warnings;
    const TRoddierPairResult p =
        SolveFramePair(frames, pair, 0, Instrument(), 1, options, 0.0, "", solveState, warnings);
    if (!p.Accepted) {
      state.SkipWithError(p.RejectionReason.c_str());
      break;
    }
  }
}
BENCHMARK(BM_MultiFramePairSolve)->Unit(benchmark::kMillisecond);

void BM_MultiFrameCombine(benchmark::State& state) {
  CpuOnly();
  const TRoddierFrameArray& frames = Frames();
  const TMultiFrameOptions options = Options();
  TRoddierPairResultArray solved;
  TPairSolveState solveState;
  std::string warnings;
  for (int k = 0; k < 4; ++k)
    solved.push_back(SolveFramePair(frames, TFramePairIndex{2 * k, 2 * k + 1, pkSymmetric}, k, Instrument(), 1,
                                    options, 0.0, "", solveState, warnings));
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  for (auto _ : state) {
    TRoddierPairResultArray pairs = solved;
    CombinePairs(pairs, options, combined, statistics, 0.0, 550.0);
  }
}
BENCHMARK(BM_MultiFrameCombine)->Unit(benchmark::kMillisecond);

struct TSixteenRun {
  double Seconds = 0.0;
  TDoubleVector Coefficients;
};

std::map<int, TSixteenRun>& SixteenRuns() {
  static std::map<int, TSixteenRun> runs;
  return runs;
}

void BM_MultiFrameSixteenPairs(benchmark::State& state) {
  CpuOnly();
  static const TRoddierFrameArray frames = MakeFrames(16);
  const int threads = static_cast<int>(state.range(0));
  SetParallelThreadCount(threads);
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    AnalyzeMultipleFrames(frames, Instrument(), 1, Options(), pairs, combined, 0.0, 0.0, statistics);
    if (statistics.PairsAccepted != 16) {
      state.SkipWithError("not every pair was accepted");
      break;
    }
  }
  TSixteenRun& run = SixteenRuns()[threads];
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  run.Coefficients.clear();
  for (const TZernikeCoefficient& z : combined.Zernikes) run.Coefficients.push_back(z.Coefficient);
  state.counters["pairs"] = statistics.PairsAccepted;
  state.counters["threads"] = ParallelThreadCount();
  SetParallelThreadCount(0);
}
BENCHMARK(BM_MultiFrameSixteenPairs)->Arg(1)->Arg(6)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiFrameSixteenRatio(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto& runs = SixteenRuns();
  if (runs.count(1) && runs.count(6) && runs.at(6).Seconds > 0) {
    state.counters["speedup"] = runs.at(1).Seconds / runs.at(6).Seconds;
    state.counters["identical"] = runs.at(1).Coefficients == runs.at(6).Coefficients ? 1 : 0;
  }
}
BENCHMARK(BM_MultiFrameSixteenRatio)->Iterations(1);

}  // namespace

// The whole batch job as the control application runs it: the program
// started with --job/--out/--batch on Qt's offscreen platform, to its exit.
// Cold: a fresh configuration folder (no FFTW wisdom file); warm: the folder
// of an earlier run, so the wisdom file exists. On the shipped sample pair
// (discs of about 115 px) and on a synthetic pair with a 300 px pupil.
// Median of 5 runs: --benchmark_filter=... as needed.
//
// The sample set on the DM road as well, with the "DM (pair)" kernel and the
// "multi-plane joint fit" kernel (warm, 3 runs each), and SampleJobRatios
// with the medians of the DM jobs over the median of the warm SOR job, all
// of one run: --benchmark_filter='SampleJobWarm|SampleJobDM|SampleJobMultiPlane|SampleJobRatios'.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "PairSimulator.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// Runs the program on the set with this configuration folder; the exit code
// (-1 when it could not be started or did not end normally).
int RunJob(const std::string& set, const std::string& configDir, const std::string& outDir) {
  std::vector<std::string> env;
  auto replaced = [](const std::string& entry) {
    for (const char* name : {"ORVO_CONFIG_DIR=", "QT_QPA_PLATFORM=", "RODDIER_FORCE_CPU=", "RODDIER_TEST_AUTOQUIT="})
      if (entry.rfind(name, 0) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.push_back(*e);
  env.push_back("ORVO_CONFIG_DIR=" + configDir);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("RODDIER_FORCE_CPU=1");
  // Qt wants a private runtime folder; a bare shell has none.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    static TTempDir runtime;
    std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.Path());
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // ORVO_BENCH_PROGRAM times another build of the program (before/after).
  const char* other = std::getenv("ORVO_BENCH_PROGRAM");
  std::string program = other && *other ? other : ORVO_PROGRAM_FILE, job = "--job=" + set, out = "--out=" + outDir, batch = "--batch";
  char* argv[] = {program.data(), job.data(), out.data(), batch.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string SampleSet() { return std::string(ORVO_SOURCE_DIR) + "/samples/sample.roddierset"; }

// The sample's set with a simulated pair of a 300 px pupil (frames of
// 400 x 400, the same instrument, 100 nm Z(4,0) and 40 nm Z(2,2)), made once.
const std::string& SyntheticSet() {
  static TTempDir dir;
  static const std::string set = [] {
    TPairSimulation sim;
    sim.Width = sim.Height = 400;
    sim.Instrument.DefocusMm = 5.64;  // R = 150 px at f/5 with 3.76 um pixels
    sim.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
    sim.Background = 50.0;
    sim.NoiseSigma = 2.0;
    sim.GridProfile = agpFast;
    sim.ExtraRotated180 = true;
    const TSimulatedPair pair = SimulatePair(sim);
    if (!WriteFitsImage(dir.File("INTRA_sample.fits"), pair.Intra) ||
        !WriteFitsImage(dir.File("EXTRA_sample.fits"), pair.Extra))
      return std::string();
    std::string text = ReadWholeFile(SampleSet());
    const std::string key = "DefocusMm=2.25";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    text.replace(at, key.size(), "DefocusMm=5.64");
    WriteWholeFile(dir.File("synthetic.roddierset"), text);
    return dir.File("synthetic.roddierset");
  }();
  return set;
}

// The sample set with another solver mode and pair kernel, made once.
std::string SampleVariant(const std::string& name, const std::string& mode, const std::string& kernel) {
  static TTempDir dir;
  std::string text = ReadWholeFile(SampleSet());
  for (const auto& [key, value] : {std::pair{std::string("Mode=0"), "Mode=" + mode},
                                   std::pair{std::string("Kernel=0"), "Kernel=" + kernel}}) {
    const std::size_t at = text.find("\n" + key + "\n");
    if (at == std::string::npos) return std::string();
    text.replace(at + 1, key.size(), value);
  }
  for (const char* image : {"INTRA_sample.fits", "EXTRA_sample.fits"})
    std::filesystem::copy_file(std::string(ORVO_SOURCE_DIR) + "/samples/" + image, dir.File(image),
                               std::filesystem::copy_options::overwrite_existing);
  WriteWholeFile(dir.File(name), text);
  return dir.File(name);
}

// Wall seconds of every timed run, per set file.
std::map<std::string, std::vector<double>>& JobSeconds() {
  static std::map<std::string, std::vector<double>> seconds;
  return seconds;
}

void TimeJob(benchmark::State& state, const std::string& set, bool warm) {
  if (set.empty()) {
    state.SkipWithError("no set");
    return;
  }
  TTempDir warmConfig;
  if (warm) {
    TTempDir out;
    if (RunJob(set, warmConfig.Path(), out.Path()) != 0) {
      state.SkipWithError("the warming run failed");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    TTempDir coldConfig, out;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const int code = RunJob(set, warm ? warmConfig.Path() : coldConfig.Path(), out.Path());
    if (warm)
      JobSeconds()[set].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (code != 0) {
      state.SkipWithError(("exit code " + std::to_string(code)).c_str());
      break;
    }
  }
}

void BM_SampleJobCold(benchmark::State& state) { TimeJob(state, SampleSet(), false); }
void BM_SampleJobWarm(benchmark::State& state) { TimeJob(state, SampleSet(), true); }
void BM_Synthetic300JobCold(benchmark::State& state) { TimeJob(state, SyntheticSet(), false); }
void BM_Synthetic300JobWarm(benchmark::State& state) { TimeJob(state, SyntheticSet(), true); }

const std::string& DMPairSet() {
  static const std::string set = SampleVariant("dm-pair.roddierset", "1", "0");
  return set;
}
const std::string& MultiPlaneSet() {
  static const std::string set = SampleVariant("multi-plane.roddierset", "1", "1");
  return set;
}
void BM_SampleJobDMPairWarm(benchmark::State& state) { TimeJob(state, DMPairSet(), true); }
void BM_SampleJobMultiPlaneWarm(benchmark::State& state) { TimeJob(state, MultiPlaneSet(), true); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

void BM_SampleJobRatios(benchmark::State& state) {
  for (auto _ : state) {
  }
  const double sor = Median(JobSeconds()[SampleSet()]);
  if (sor <= 0) return;
  state.counters["sor_s"] = sor;
  state.counters["dm_pair_over_sor"] = Median(JobSeconds()[DMPairSet()]) / sor;
  state.counters["multi_plane_over_sor"] = Median(JobSeconds()[MultiPlaneSet()]) / sor;
}

#define ORVO_JOB_BENCHMARK(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
ORVO_JOB_BENCHMARK(BM_SampleJobCold);
ORVO_JOB_BENCHMARK(BM_SampleJobWarm);
ORVO_JOB_BENCHMARK(BM_Synthetic300JobCold);
ORVO_JOB_BENCHMARK(BM_Synthetic300JobWarm);
BENCHMARK(BM_SampleJobDMPairWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SampleJobMultiPlaneWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SampleJobRatios)->Iterations(1);

}  // namespace

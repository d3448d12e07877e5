// The three files whose headers claim gigabytes, through the suite loader:
// each must be refused in well under a second. The peak resident size of
// the whole run is reported beside (it must stay far below 100 MB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "OrvoImageLoad.h"

namespace {

std::string Seed(const char* name) { return std::string(ORVO_SOURCE_DIR) + "/tests/fuzz/corpus/SuiteLoader/" + name; }

void Refusal(benchmark::State& state, const char* name) {
  const std::string path = Seed(name);
  for (auto _ : state) {
    TOrvoRawImage image;
    std::string message;
    if (LoadOrvoRaw(path, image, message)) state.SkipWithError("loaded");
    benchmark::DoNotOptimize(message);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Rle8Claims24x16777231(benchmark::State& state) { Refusal(state, "rle8-claims-24x16777231.bmp"); }
void BM_TruncatedJpegClaims20000x20000(benchmark::State& state) {
  Refusal(state, "truncated-claims-20000x20000.jpg");
}
void BM_XisfZlibClaims2147480000(benchmark::State& state) { Refusal(state, "zlib-claims-2147480000.xisf"); }

}  // namespace

BENCHMARK(BM_Rle8Claims24x16777231)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TruncatedJpegClaims20000x20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XisfZlibClaims2147480000)->Unit(benchmark::kMicrosecond);

// LZ4 and zlib speed on one 24-megapixel UInt16 plane (6000 x 4000) of a
// noisy sky with a gradient and a few stars, raw and byte-shuffled; the
// rate counts the uncompressed bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "OrvoTypes.h"
#include "OrvoXisfCodecs.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// The first call builds both the raw and the shuffled plane, whichever is asked for, and later
// calls return the same 48,000,000-byte arrays. Callers fetch their plane before the timing loop,
// so this set-up isn't timed. The fixed seed gives the codecs the same input in each benchmark.
const TByteArray& Plane(bool shuffled) {
  static const TByteArray raw = [] {
    TOrvoRandom r;
    RandomInit(r, 2024);
    TByteArray b(static_cast<std::size_t>(kWidth) * kHeight * 2);
    std::size_t i = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        double v = 1200.0 + 0.05 * x + 0.02 * y + 25.0 * RandomGauss(r);
        // One star sits at the centre of each 400 px cell, 15 x 10 = 150 in all. It peaks 30000
        // above the sky and adds about 18200 at 3 px from its centre.
        const int dx = x % 400 - 200, dy = y % 400 - 200;
        v += 30000.0 * std::exp(-(dx * dx + dy * dy) / 18.0);
        // The clamp keeps the value within 16 bits, so the two bytes below hold it whole.
        const int s = static_cast<int>(std::clamp(v, 0.0, 65535.0));
        // Low byte first: 1200 (0x04B0) is stored as B0, 04.
        b[i++] = static_cast<std::uint8_t>(s);
        b[i++] = static_cast<std::uint8_t>(s >> 8);
      }
    return b;
  }();
  static const TByteArray shuffledRaw = ByteShuffle(raw, 2);
  return shuffled ? shuffledRaw : raw;
}

// Call after the timing loop, when iterations() holds the final count. The ratio is encoded over
// raw size, so 24,000,000 bytes would give 0.5.
void Report(benchmark::State& state, std::size_t encoded) {
  const std::size_t n = Plane(false).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["ratio"] = static_cast<double>(encoded) / static_cast<double>(n);
}

template <TByteArray (*Encode)(const TByteArray&)>
void BM_Compress(benchmark::State& state) {
  const TByteArray& src = Plane(state.range(0) != 0);
  std::size_t size = 0;
  for (auto _ : state) {
    TByteArray block = Encode(src);
    size = block.size();
    benchmark::DoNotOptimize(block.data());
  }
  Report(state, size);
}

void BM_LZ4Compress(benchmark::State& state) { BM_Compress<LZ4CompressBlock>(state); }
void BM_ZlibCompress(benchmark::State& state) { BM_Compress<ZlibCompressBytes>(state); }

void BM_LZ4Decompress(benchmark::State& state) {
  const TByteArray& src = Plane(state.range(0) != 0);
  // Compressed once outside the loop, so only decoding is timed.
  const TByteArray block = LZ4CompressBlock(src);
  TByteArray out(src.size());
  for (auto _ : state) {
    if (!LZ4DecompressBlock(block, 0, static_cast<std::int64_t>(block.size()), out,
                            static_cast<std::int64_t>(src.size())))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, block.size());
}

void BM_ZlibDecompress(benchmark::State& state) {
  const TByteArray& src = Plane(state.range(0) != 0);
  const TByteArray z = ZlibCompressBytes(src);
  TByteArray out;
  for (auto _ : state) {
    if (!ZlibDecompressBytes(z, static_cast<std::int64_t>(src.size()), out)) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, z.size());
}

// Argument: 0 raw, 1 byte-shuffled.
BENCHMARK(BM_LZ4Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZ4Decompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Fixed at two passes instead of a count chosen by the library, so the rate averages only those
// two.
BENCHMARK(BM_ZlibCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZlibDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

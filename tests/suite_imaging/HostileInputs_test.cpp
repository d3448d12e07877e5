// Files of a few hundred bytes whose headers claim gigabytes: the suite
// library's entry points refuse them with the file and the reason before
// they allocate for the claim, and streams that end early are errors.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "OrvoImageLoad.h"
#include "OrvoXisf.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

// Live bytes through operator new and their peak since the last reset.
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

// GCC sees the inlined malloc / free pair of the replacement as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const long long live = gLive += static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) gLive -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string Seed(const std::string& name) {
  return std::string(std::getenv("ORVO_SOURCE_DIR")) + "/tests/fuzz/corpus/SuiteLoader/" + name;
}

// The peak of live bytes above what was live before F ran.
template <class F>
long long PeakOf(F&& f) {
  const long long before = gLive.load();
  gPeak = before;
  f();
  return gPeak.load() - before;
}

constexpr long long kMegabyte = 1 << 20;

TEST(HostileInputs, TheSuiteLoaderRefusesClaimsItsDataCannotHold) {
  const struct {
    const char* File;
    const char* Message;
  } cases[] = {
      {"rle8-claims-24x16777231.bmp",
       "Cannot read rle8-claims-24x16777231.bmp: the BMP run-length data (0 bytes) cannot hold 24 x 16777231 "
       "pixels."},
      {"truncated-claims-20000x20000.jpg",
       "Cannot read truncated-claims-20000x20000.jpg: the JPEG data (195 bytes) cannot hold 20000 x 20000 pixels."},
      {"zlib-claims-2147480000.xisf",
       "zlib-claims-2147480000.xisf: compression size 2147480000 differs from the 1360 bytes of the image (20 x 17 x "
       "1 samples of 4 bytes)"},
  };
  for (const auto& c : cases) {
    TOrvoRawImage image;
    std::string message;
    const long long peak = PeakOf([&] { EXPECT_FALSE(LoadOrvoRaw(Seed(c.File), image, message)) << c.File; });
    EXPECT_EQ(message, c.Message);
    EXPECT_TRUE(image.R.Empty()) << c.File;
    EXPECT_LT(peak, kMegabyte) << c.File;
    TDoubleImage mosaic;
    std::string pattern;
    double saturation = 0.0;
    EXPECT_FALSE(LoadOrvoMosaic(Seed(c.File), mosaic, pattern, saturation, message)) << c.File;
    EXPECT_EQ(message, c.Message);
  }
  // The XISF reader itself gives the bare reason, as for every refusal of
  // the format's checks.
  TXisfImage x;
  std::string error;
  EXPECT_LT(PeakOf([&] { EXPECT_FALSE(LoadXisf(Seed("zlib-claims-2147480000.xisf"), x, error)); }), kMegabyte);
  EXPECT_EQ(error, "compression size 2147480000 differs from the 1360 bytes of the image (20 x 17 x 1 samples of 4 "
                   "bytes)");
  EXPECT_TRUE(x.Planes.empty());
}

// A stream that ends before the image does is an error, not an image whose
// rest libjpeg or the run-length decoder filled in.
TEST(HostileInputs, StreamsThatEndEarlyAreRefused) {
  TTempDir dir;
  std::vector<std::uint8_t> samples(64 * 64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7 % 251);
  WriteJpegFixture(dir.File("whole.jpg"), 64, 64, 1, samples, 75);
  TOrvoRawImage image;
  std::string message;
  ASSERT_TRUE(LoadOrvoRaw(dir.File("whole.jpg"), image, message)) << message;
  const std::string jpeg = ReadWholeFile(dir.File("whole.jpg"));
  WriteWholeFile(dir.File("half.jpg"), jpeg.substr(0, jpeg.size() / 2));
  EXPECT_FALSE(LoadOrvoRaw(dir.File("half.jpg"), image, message));
  EXPECT_EQ(message, "Cannot read half.jpg: the JPEG data ends early (Premature end of JPEG file).");

  // An RLE8 bitmap of 16 x 16: a run of 16 and an end of line per row, then
  // the end-of-bitmap code; cut after eight rows it has ended early.
  std::string bmp = "BM";
  auto u16 = [&](int v) { bmp += static_cast<char>(v & 0xFF), bmp += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](long long v) { u16(static_cast<int>(v & 0xFFFF)), u16(static_cast<int>((v >> 16) & 0xFFFF)); };
  u32(0), u32(0), u32(54 + 8), u32(40), u32(16), u32(16), u16(1), u16(8), u32(1), u32(0), u32(0), u32(0), u32(2), u32(0);
  u32(0x000000), u32(0xFFFFFF);  // black and white
  std::string rows;
  for (int y = 0; y < 16; ++y) rows += std::string{16, static_cast<char>(y & 1), 0, 0};
  WriteWholeFile(dir.File("whole.bmp"), bmp + rows + std::string{0, 1});
  ASSERT_TRUE(LoadOrvoRaw(dir.File("whole.bmp"), image, message)) << message;
  EXPECT_EQ(image.R[15][3], 0.0);  // the first row, stored bottom-up
  EXPECT_EQ(image.R[14][3], 255.0);
  WriteWholeFile(dir.File("cut.bmp"), bmp + rows.substr(0, rows.size() / 2));
  EXPECT_FALSE(LoadOrvoRaw(dir.File("cut.bmp"), image, message));
  EXPECT_EQ(message, "Cannot read cut.bmp: the BMP run-length data ends early.");
}

}  // namespace

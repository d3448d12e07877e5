/*
 * Checks the LibRaw wrapper: finding and loading the library, reading Bayer mosaics, developing
 * other sensors and reporting failures. Most tests run against a fake library, which is configured
 * through extra exported functions and keeps a log of calls and a count of open handles. The
 * fixture loads it before configuring it and checks at the end that no handle is left open. The
 * choice of library is process-wide, so tests that change it reset it. One last test uses the
 * system's own LibRaw and is skipped when there is none.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "FakeLibraries.h"
#include "LoadedLibrary.h"
#include "OrvoPlatform.h"
#include "OrvoRaw.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

// LibRaw's filter word of a 2 x 2 cell of colour indexes (rows repeat).
unsigned FilterWord(int i00, int i01, int i10, int i11) {
  // Two bits for each of 8 rows by 2 columns fill the 32-bit word. For the cell 0, 1, 3, 2 the
  // first row gives 0x4 and the second 0xB, so the word is 0xB4B4B4B4.
  unsigned word = 0;
  for (int row = 0; row < 8; ++row)
    for (int column = 0; column < 2; ++column) {
      const int index = row % 2 ? (column ? i11 : i10) : (column ? i01 : i00);
      word |= static_cast<unsigned>(index) << (4 * row + 2 * column);
    }
  return word;
}

const unsigned kRggb = FilterWord(0, 1, 3, 2);  // cdesc "RGBG"

// A filtersAfterRaw2image of 0 leaves the filter word as it was; another value replaces it once
// raw2image has run.
void Configure(unsigned filters, int colors = 3, const char* cdesc = "RGBG", int developedColors = 3, int bits = 16,
               unsigned filtersAfterRaw2image = 0, float shutter = 1.0f / 200.0f) {
  CallLoaded<void>(FAKE_LIBRAW_OK, "fake_libraw_configure", filters, colors, cdesc, developedColors, bits,
                   filtersAfterRaw2image, shutter);
}
void FailAt(const char* step) { CallLoaded<void>(FAKE_LIBRAW_OK, "fake_libraw_fail", step); }
// Covers one load, not the whole test: after several loads the tests still expect a single
// sequence that starts at libraw_init.
std::string CallLog() { return CallLoaded<const char*>(FAKE_LIBRAW_OK, "fake_libraw_log"); }
int OpenHandles() { return CallLoaded<int>(FAKE_LIBRAW_OK, "fake_libraw_open_handles"); }

class OrvoRawFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the reset selects the fake, the availability call loads it, and only then
    // can Configure reach it.
    OrvoRawResetForTesting({FAKE_LIBRAW_OK});
    std::string text;
    ASSERT_TRUE(OrvoRawAvailable(text)) << text;
    EXPECT_EQ(text, std::string(FAKE_LIBRAW_OK) + " (LibRaw 0.20.2-Fake)");
    Configure(kRggb);
    WriteWholeFile(file_, "FAKERAW sensor data");
  }
  void TearDown() override {
    // Has to come before the reset, which gives up the library that holds the counter.
    EXPECT_EQ(OpenHandles(), 0);  // every path closed its handle and released its image
    OrvoRawResetForTesting({});
  }
  TTempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  std::string file_ = dir_.File("IMG_0001.CR2");
  TOrvoCameraRaw raw_;
  std::string error_;
};

TEST_F(OrvoRawFake, BayerCellGivesTheMosaic) {
  ASSERT_TRUE(LoadCameraRaw(file_, raw_, error_)) << error_;
  EXPECT_TRUE(raw_.IsMosaic);
  EXPECT_EQ(raw_.BayerPattern, "RGGB");
  EXPECT_EQ(raw_.Saturation, 4000);
  EXPECT_EQ(raw_.Camera, "Canon EOS 6D");
  EXPECT_FLOAT_EQ(static_cast<float>(raw_.ExposureTime), 0.005f);
  EXPECT_EQ(raw_.IsoSpeed, 800);
  ASSERT_EQ(raw_.Width, 16);
  ASSERT_EQ(raw_.Height, 16);
  EXPECT_TRUE(raw_.R.Empty());
  // Entry 4 * (y * width + x) + colour index: R = 0, G = 1 (first row), 3 (second), B = 2.
  const int index[2][2] = {{0, 1}, {3, 2}};
  // Each pixel takes the entry of its own colour from the four LibRaw keeps per pixel: at row 1,
  // column 0 that is index 3, so 3000 + 10 + 0 = 3010.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(raw_.Mosaic[y][x], 1000 * index[y % 2][x % 2] + 10 * y + x) << x << y;
  EXPECT_EQ(CallLog(), "libraw_init(0),libraw_open_buffer,libraw_unpack,libraw_raw2image,libraw_close");

  // Reuses raw_ from the full load, so the empty mosaic shows that reading the information alone
  // also clears old pixels.
  ASSERT_TRUE(OrvoRawInfo(file_, raw_, error_)) << error_;
  EXPECT_TRUE(raw_.IsMosaic);
  EXPECT_EQ(raw_.BayerPattern, "RGGB");
  EXPECT_EQ(raw_.Width, 16);
  EXPECT_TRUE(raw_.Mosaic.Empty());
  EXPECT_FLOAT_EQ(static_cast<float>(OrvoRawExposures(file_)), 0.005f);
}

TEST_F(OrvoRawFake, FilterWordIsReadAgainAfterRaw2image) {
  // The word says RGGB at first and GBRG after raw2image. Picking entries by the old word would
  // give 0 at the first pixel instead of 1000.
  Configure(kRggb, 3, "RGBG", 3, 16, FilterWord(1, 2, 0, 3));  // GBRG once the image is built
  ASSERT_TRUE(LoadCameraRaw(file_, raw_, error_)) << error_;
  EXPECT_EQ(raw_.BayerPattern, "GBRG");
  EXPECT_EQ(raw_.Mosaic[0][0], 1000 * 1 + 0);
  EXPECT_EQ(raw_.Mosaic[0][1], 1000 * 2 + 1);
  EXPECT_EQ(raw_.Mosaic[1][0], 1000 * 0 + 10);
}

TEST_F(OrvoRawFake, OtherSensorsAreDeveloped) {
  // These settings keep the samples linear and unbalanced: 16 bits, a gamma of 1, no automatic
  // brightening, raw colour and the same factor of 1 for all four channels. The gamma and factor
  // calls must come before dcraw_process, which applies them.
  const std::string developCalls =
      "libraw_init(0),libraw_open_buffer,libraw_unpack,libraw_set_output_bps(16),libraw_set_gamma(0,1),"
      "libraw_set_gamma(1,1),libraw_set_no_auto_bright(1),libraw_set_output_color(0),libraw_set_user_mul(0,1),"
      "libraw_set_user_mul(1,1),libraw_set_user_mul(2,1),libraw_set_user_mul(3,1),libraw_dcraw_process,"
      "libraw_dcraw_make_mem_image,libraw_dcraw_clear_mem,libraw_close";
  // Filter words 0, 1 and 9, a fourth colour or a description that is too short rule out a mosaic
  // before raw2image. The RRBB cell is found out only afterwards, so its log has one more call.
  const struct {
    unsigned filters;
    int colors;
    const char* cdesc;
    bool raw2image;  // a mosaic whose cell is no Bayer pattern
  } cases[] = {
      {0, 3, "RGBG", false},
      {1, 3, "RGBG", false},
      {9, 3, "RGBG", false},
      {kRggb, 4, "RGBG", false},
      {kRggb, 3, "RG", false},
      {FilterWord(0, 0, 2, 2), 3, "RGBG", true},  // RRBB
      {FilterWord(0, 1, 3, 2), 3, "RGB", true},    // index 3 beyond the description reads G: a mosaic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("filters %x colours %d cdesc %s", c.filters, c.colors, c.cdesc));
    Configure(c.filters, c.colors, c.cdesc);
    ASSERT_TRUE(LoadCameraRaw(file_, raw_, error_)) << error_;
    if (raw_.IsMosaic) {
      // An index beyond the description counts as G: "RGB" + index 3 still reads RGGB.
      EXPECT_EQ(std::string(c.cdesc), "RGB");
      EXPECT_EQ(raw_.BayerPattern, "RGGB");
      continue;
    }
    EXPECT_EQ(raw_.Saturation, 65535);
    ASSERT_EQ(raw_.Width, 16);
    ASSERT_EQ(raw_.Height, 16);
    EXPECT_TRUE(raw_.Mosaic.Empty());
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(raw_.R[y][x], 10 * y + x);
        EXPECT_EQ(raw_.G[y][x], 100 + 10 * y + x);
        EXPECT_EQ(raw_.B[y][x], 200 + 10 * y + x);
      }
    std::string expected = developCalls;
    // Puts the extra call between unpack and the first output setting, where the mosaic attempt
    // was given up.
    if (c.raw2image) expected.insert(expected.find("libraw_set_output_bps"), "libraw_raw2image,");
    EXPECT_EQ(CallLog(), expected);
  }

  // A single developed colour is copied to all three planes: 10 + 2 = 12. With two colours, blue
  // repeats green: 100 + 12 = 112.
  Configure(0, 3, "RGBG", 1);
  ASSERT_TRUE(LoadCameraRaw(file_, raw_, error_)) << error_;
  EXPECT_EQ(raw_.R[1][2], 12);
  EXPECT_EQ(raw_.G[1][2], 12);
  EXPECT_EQ(raw_.B[1][2], 12);
  Configure(0, 3, "RGBG", 2);
  ASSERT_TRUE(LoadCameraRaw(file_, raw_, error_)) << error_;
  EXPECT_EQ(raw_.G[1][2], 112);
  EXPECT_EQ(raw_.B[1][2], 112);

  // The earlier load in this test left RGGB behind at one point, so the pattern has to be empty
  // again for a sensor without a mosaic.
  ASSERT_TRUE(OrvoRawInfo(file_, raw_, error_));
  EXPECT_FALSE(raw_.IsMosaic);
  EXPECT_EQ(raw_.BayerPattern, "");
}

TEST_F(OrvoRawFake, FailuresCloseTheHandle) {
  const struct {
    const char* step;
    unsigned filters;
    int bits;
    const char* error;
  } cases[] = {
      {"init", kRggb, 16, "LibRaw: libraw_init failed"},
      {"open", kRggb, 16, "LibRaw: Unsupported file format or not RAW file"},
      {"unpack", kRggb, 16, "LibRaw unpack: Input/output error"},
      {"raw2image", kRggb, 16, "LibRaw raw2image: Input/output error"},
      {"noimage", kRggb, 16, "LibRaw: no image data"},
      {"process", 0, 16, "LibRaw process: Input/output error"},
      {"image", 0, 16, "LibRaw image: Input/output error"},
      {"", 0, 8, "LibRaw: unexpected output image"},
  };
  for (const auto& c : cases) {
    Configure(c.filters, 3, "RGBG", 3, c.bits);
    FailAt(c.step);
    EXPECT_FALSE(LoadCameraRaw(file_, raw_, error_));
    EXPECT_EQ(error_, c.error);
    // Checked after each case as well as in TearDown, so that a leak is pinned to its step.
    EXPECT_EQ(OpenHandles(), 0) << c.step;
  }
  Configure(kRggb);
  FailAt("open");
  EXPECT_FALSE(OrvoRawInfo(file_, raw_, error_));
  // A failed read is NaN here, which keeps it apart from a real exposure of 0.
  EXPECT_TRUE(std::isnan(OrvoRawExposures(file_)));

  Configure(kRggb);
  // File errors are found before LibRaw is involved, so their messages have no "LibRaw" prefix.
  WriteWholeFile(file_, "");
  EXPECT_FALSE(LoadCameraRaw(file_, raw_, error_));
  EXPECT_EQ(error_, "empty file");
  EXPECT_FALSE(LoadCameraRaw(dir_.File("missing.nef"), raw_, error_));
  EXPECT_EQ(error_, "No such file or directory");
  EXPECT_FALSE(OrvoRawInfo(dir_.Path(), raw_, error_));
  EXPECT_EQ(error_, "Is a directory");
}

// One missing function makes the whole library unusable. It is unloaded again, and each later
// operation repeats the same message instead of failing halfway through a load.
TEST(OrvoRaw, WithoutSetUserMulEveryOperationFails) {
  OrvoRawResetForTesting({FAKE_LIBRAW_NO_USER_MUL});
  const std::string message = "LibRaw without libraw_set_user_mul";
  std::string text, error;
  EXPECT_FALSE(OrvoRawAvailable(text));
  EXPECT_EQ(text, message);
  EXPECT_FALSE(LibraryIsMapped(FAKE_LIBRAW_NO_USER_MUL));
  TTempDir dir;
  WriteWholeFile(dir.File("a.nef"), "FAKERAW");
  TOrvoCameraRaw raw;
  EXPECT_FALSE(LoadCameraRaw(dir.File("a.nef"), raw, error));
  EXPECT_EQ(error, message);
  EXPECT_FALSE(OrvoRawInfo(dir.File("a.nef"), raw, error));
  EXPECT_EQ(error, message);
  EXPECT_TRUE(std::isnan(OrvoRawExposures(dir.File("a.nef"))));
  OrvoRawResetForTesting({});
}

TEST(OrvoRaw, WithoutLibRawSearchesOnce) {
  TTempDir dir;
  const std::string placed = dir.File("libraw_r.so.20");
  // Neither name exists yet, and the message lists both in the order they were tried.
  OrvoRawResetForTesting({placed, "liborvo-no-such-libraw.so.20"});
  const std::string message = "LibRaw not found (" + placed + ", liborvo-no-such-libraw.so.20)";
  std::string text;
  EXPECT_FALSE(OrvoRawAvailable(text));
  EXPECT_EQ(text, message);
  // A library put there now is not looked at again.
  std::filesystem::copy_file(FAKE_LIBRAW_OK, placed);
  EXPECT_FALSE(OrvoRawAvailable(text));
  EXPECT_EQ(text, message);
  EXPECT_FALSE(LibraryIsMapped(placed));
  WriteWholeFile(dir.File("a.cr2"), "FAKERAW");
  EXPECT_TRUE(std::isnan(OrvoRawExposures(dir.File("a.cr2"))));
  TOrvoCameraRaw raw;
  std::string error;
  EXPECT_FALSE(LoadCameraRaw(dir.File("a.cr2"), raw, error));
  EXPECT_EQ(error, message);
  // After a reset it is found.
  OrvoRawResetForTesting({placed});
  EXPECT_TRUE(OrvoRawAvailable(text)) << text;
  OrvoRawResetForTesting({});
}

TEST(OrvoRaw, FirstCallsOnTwoThreadsLoadOnce) {
  OrvoRawResetForTesting({FAKE_LIBRAW_OK});
  std::string a, b;
  bool okA = false, okB = false;
  // Each thread writes only its own text and flag, which are read after both joins. The equal
  // texts show that both calls saw the same loaded library.
  std::thread t1([&] { okA = OrvoRawAvailable(a); });
  std::thread t2([&] { okB = OrvoRawAvailable(b); });
  t1.join();
  t2.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ(a, b);
  OrvoRawResetForTesting({});
}

TEST(OrvoRaw, DefaultCandidatesAreThePlatformList) {
  OrvoRawResetForTesting({});
  const std::vector<std::string> candidates = OrvoLibRawCandidates();
  ASSERT_EQ(candidates.size(), 8u);
  // The first place is relative to the program's directory, so a copy shipped with the program
  // comes before the system's.
  EXPECT_EQ(candidates[0], OrvoExeDir() + "../lib/libraw_r.so.20");
}

TEST(OrvoRaw, CameraRawNames) {
  // Only the extension counts, in either case. A dot in a directory name does not make one, and
  // "cr22" must not match as "cr2".
  for (const char* name : {"IMG_0001.CR2", "scan.DNG", "a/b.nef", "x.3fr", "x.IIQ", "x.cr3"})
    EXPECT_TRUE(IsCameraRawFile(name)) << name;
  for (const char* name : {"photo.jpg", "noextension", "dir.cr2/file", "x.cr22", ".tif"})
    EXPECT_FALSE(IsCameraRawFile(name)) << name;
}

// Debian's LibRaw, found by its soname.
class OrvoRawDebian : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvoRawResetForTesting({});
    // Skipping here leaves out the test body, but TearDown still runs and resets the library.
    if (!OrvoRawAvailable(text_)) GTEST_SKIP() << text_;
  }
  void TearDown() override { OrvoRawResetForTesting({}); }
  std::string text_;
  TTempDir dir_;
};

TEST_F(OrvoRawDebian, ReadsNoFalseFiles) {
  EXPECT_TRUE(EndsText(")", text_));
  EXPECT_NE(text_.find("libraw"), std::string::npos) << text_;
  EXPECT_NE(text_.find(" (LibRaw 0.20"), std::string::npos) << text_;
  TOrvoCameraRaw raw;
  std::string error;
  WriteWholeFile(dir_.File("empty.cr2"), "");
  EXPECT_FALSE(LoadCameraRaw(dir_.File("empty.cr2"), raw, error));
  EXPECT_EQ(error, "empty file");
  WriteWholeFile(dir_.File("text.nef"), "This is a text file and no camera RAW file at all.\n");
  EXPECT_FALSE(LoadCameraRaw(dir_.File("text.nef"), raw, error));
  EXPECT_TRUE(StartsText("LibRaw: ", error)) << error;  // LibRaw's own text follows
  // The prefix alone has 8 characters, so a longer message proves that LibRaw's text was added.
  EXPECT_GT(error.size(), 8u);
  EXPECT_FALSE(OrvoRawInfo(dir_.File("text.nef"), raw, error));
  EXPECT_TRUE(std::isnan(OrvoRawExposures(dir_.File("text.nef"))));
  WriteWholeFile(dir_.File("photo.jpg"), "FAKERAW");
  EXPECT_TRUE(std::isnan(OrvoRawExposures(dir_.File("photo.jpg"))));
}

}  // namespace

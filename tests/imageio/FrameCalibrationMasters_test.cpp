// Master frames and calibrated images on synthetic frames with a known signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "CalibrationLists.h"
#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "OrvoCalibration.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RasterFixtures.h"
#include "RoddierCore.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Width and height differ so that swapped axes show up. The expected messages spell the size out
// as 6 x 5 px, so a change here has to be carried into those texts too. The 30 pixels also make
// every median of a frame one over an even number of samples.
constexpr int kW = 6;
constexpr int kH = 5;

// The model: light(60 s) = bias + 60 s x thermal + signal x gain. Calibrated
// with the thermal part of a 300 s dark scaled by 0.2 and a flat normalised
// twice by its median, the result is signal x median(gain).
double Signal(int x, int y, int plane = 0) { return 100.0 + 7.0 * x + 3.0 * y + 25.0 * plane; }
// Bias runs from 500 to 504 and has no linear gradient, so a bias left in a result could not pass
// for Signal or Thermal300.
double Bias(int x, int y) { return 500.0 + (x * y) % 5; }
// Runs from 30 at (0,0) to 69 at (5,4). A wrong dark scale therefore leaves a pattern that varies
// over the frame, not just a constant.
double Thermal300(int x, int y) { return 30.0 + 3.0 * (x + 2 * y); }  // 300 s worth
// Seven steps from 0.7 to 1.3. The plane number shifts the pattern, so a flat plane applied to the
// wrong colour gives wrong pixels.
double Gain(int x, int y, int plane = 0) { return 0.7 + 0.1 * ((x + y + plane) % 7); }

// f takes the column first while the image is indexed row first, so f(x, y) lands in img[y][x].
// Other sizes than the model's need w and h passed explicitly.
TDoubleImage MakeImage(const std::function<double(int, int)>& f, int w = kW, int h = kH) {
  TDoubleImage img = CreateImage(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y][x] = f(x, y);
  return img;
}

// The factor that stays in a calibrated image once the flat is normalised by its median. For plane
// 0 the 15th and 16th of the 30 sorted gains are both 0.7 + 0.1 x 3, so the result is about 1.
double GainMedian(int plane = 0) {
  return MedianOfSample(MakeImage([&](int x, int y) { return Gain(x, y, plane); }));
}

// Uses 0.2 of the thermal part because 60 s / 300 s = 0.2. At x = 2, y = 3 this gives 501 + 10.8 +
// 123 x 1.2 = 659.4; taking off bias and scaled thermal part leaves 147.6, and dividing by the
// gain 1.2 returns the signal 123.
TDoubleImage Light60(int plane = 0) {
  return MakeImage(
      [&](int x, int y) { return Bias(x, y) + 0.2 * Thermal300(x, y) + Signal(x, y, plane) * Gain(x, y, plane); });
}

// FITS stores numbers with the most significant byte first. Shifting the copied bits from byte 7
// down to byte 0 gives that order whatever the byte order of the host.
void PutBigEndian(std::string& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// A BITPIX -64 FITS file of one plane or a planar cube of three.
void WriteFits(const std::string& path, const std::vector<TDoubleImage>& planes, double exposure = -1) {
  // FITS requires these cards first and in this order. Width and height come from the first plane
  // alone, so all planes passed in must have the same size.
  std::vector<std::string> cards = {
      FitsCard("SIMPLE", "T"), FitsCard("BITPIX", "-64"), FitsCard("NAXIS", planes.size() > 1 ? "3" : "2"),
      FitsCard("NAXIS1", IntToStr(planes[0].Width())), FitsCard("NAXIS2", IntToStr(planes[0].Height()))};
  if (planes.size() > 1) cards.push_back(FitsCard("NAXIS3", IntToStr(static_cast<long long>(planes.size()))));
  // A negative exposure leaves the card out, which gives a file without EXPTIME. Zero is written
  // as a real value, as the bias frames use it.
  if (exposure >= 0) cards.push_back(FitsCard("EXPTIME", FloatToStr(exposure)));
  cards.push_back("END");
  std::string data;
  for (const auto& p : planes)
    for (double v : p) PutBigEndian(data, v);
  // FITS data fills whole blocks of 2880 bytes. One 6 x 5 plane has 240 bytes and gets 2640 zero
  // bytes; three planes have 720 and end at the same size.
  if (data.size() % 2880) data.resize(data.size() + 2880 - data.size() % 2880, '\0');
  WriteWholeFile(path, FitsCards(cards) + data);
}

void WriteFits(const std::string& path, const TDoubleImage& plane, double exposure = -1) {
  WriteFits(path, std::vector<TDoubleImage>{plane}, exposure);
}

// Rewrites a file with other content of the same size and gives it back its
// modification time: only reading it again could notice.
void RewriteKeepingStamp(const std::string& path, const std::function<void()>& write) {
  // The ASSERT macros return from this helper only, not from the test that called it. The calling
  // test goes on, although it is already marked as failed.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A changed size could give the rewrite away by itself, so the new content must have the same
  // dimensions and cards of the same length.
  ASSERT_EQ(after.st_size, st.st_size);
  // utimensat takes the access time first and the modification time second, both with nanoseconds.
  // The change time of the file cannot be restored this way and does move on.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Moves the modification time on by one nanosecond: a rewrite within the
// same second.
void TouchOneNanosecond(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Nanoseconds must stay below 1,000,000,000, or utimensat rejects them. 999,999,999 therefore
  // becomes 0 with one more second.
  if (++times[1].tv_nsec >= 1000000000) {
    times[1].tv_nsec = 0;
    ++times[1].tv_sec;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Turns an exception into its text so that a test can compare the full message. A call that does
// not throw yields a text no expected message equals, so the comparison fails visibly.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

void ExpectNear(const TDoubleImage& got, const std::function<double(int, int)>& expected, double tolerance,
                bool relative, const std::string& what) {
  // The size is asserted before the loop because the loop indexes got with the model's dimensions;
  // a smaller image would be read out of bounds.
  ASSERT_EQ(got.Width(), kW) << what;
  ASSERT_EQ(got.Height(), kH) << what;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double e = expected(x, y);
      // A relative tolerance follows the size of the expected value, as single precision rounding
      // does: 1e-6 at a signal of 100 allows 1e-4. Double precision results use the tolerance as
      // it is.
      EXPECT_NEAR(got[y][x], e, relative ? tolerance * std::fabs(e) : tolerance) << what << " at " << x << "," << y;
    }
}

class FrameCalibrationMastersTest : public ::testing::Test {
 protected:
  // The lists set by SetFrameCalibration live outside the fixture and outlast a test. Resetting
  // before and after keeps them from reaching the next test, also one in another fixture.
  void SetUp() override { FrameCalibrationInit(); }
  void TearDown() override { FrameCalibrationInit(); }

  std::string P(const std::string& name) const { return dir_.File(name); }

  // Writes N files of a kind, each a variant whose combination (mean or
  // median) is the model frame.
  std::vector<std::string> WriteBiases(int n) {
    std::vector<std::string> files;
    for (int k = 0; k < n; ++k) {
      // The offsets cancel in both the mean and the median: -1 and 1 for two files, -2, 0, 2 for
      // three, -3, -1, 1, 3 for four. Using one file in place of the combination would leave its
      // offset in the result.
      const double e = n == 1 ? 0.0 : (k - (n - 1) / 2.0) * 2.0;  // symmetric around 0
      files.push_back(P("bias" + IntToStr(k + 1) + ".fits"));
      WriteFits(files.back(), MakeImage([&](int x, int y) { return Bias(x, y) + e; }), 0.0);
    }
    return files;
  }
  std::vector<std::string> WriteDarks(int n, double exposure = 300.0) {
    std::vector<std::string> files;
    for (int k = 0; k < n; ++k) {
      // Steps of 3 instead of the 2 of the biases, so that the offsets of a dark and a bias with
      // the same number do not cancel each other. Two files get -1.5 and 1.5.
      const double e = n == 1 ? 0.0 : (k - (n - 1) / 2.0) * 3.0;
      files.push_back(P("dark" + IntToStr(k + 1) + ".fits"));
      WriteFits(files.back(), MakeImage([&](int x, int y) { return Bias(x, y) + Thermal300(x, y) + e; }), exposure);
    }
    return files;
  }
  // Flats at different levels over the bias: each normalises to the gain.
  std::vector<std::string> WriteFlats(int n) {
    std::vector<std::string> files;
    for (int k = 0; k < n; ++k) {
      // Levels of 10000, 20000 and so on differ far more than the gain does. Combining the flats
      // before normalising each one would not change the pattern, but the reported mean level
      // depends on these values.
      const double level = 10000.0 * (k + 1);
      files.push_back(P("flat" + IntToStr(k + 1) + ".fits"));
      WriteFits(files.back(), MakeImage([&](int x, int y) { return Bias(x, y) + level * Gain(x, y); }), 1.5);
    }
    return files;
  }

  TTempDir dir_;
};

TEST_F(FrameCalibrationMastersTest, OneToFourFilesPerKindGiveTheSignal) {
  // Means of one or two files keep double precision; medians of three or
  // more files carry single precision.
  for (int n : {1, 2, 3, 4}) {
    SCOPED_TRACE(n);
    // Each round writes files under the same names as the round before, such as dark1.fits, with
    // other content. The reset drops what the previous round left behind.
    FrameCalibrationInit();
    // The lists go in the order darks, flats, flat darks, biases. The empty third list makes the
    // bias serve as the offset of the flats, which the note reports as "flat dark bias".
    SetFrameCalibration(CalibrationLists(WriteDarks(n), WriteFlats(n), {}, WriteBiases(n)));
    TDoubleImage image = Light60();
    const std::string note = CalibrateMonoImage(image, 60.0, true);
    const std::string how = n == 1 ? "1 file" : n == 2 ? "2 files, mean" : IntToStr(n) + " files, median";
    EXPECT_EQ(note, "calibrated: bias (" + how + "), dark (" + how +
                        ", thermal part scaled x0.2 from 300 s to 60 s), flat (" + how + " - flat dark bias)");
    const double m = GainMedian();
    ExpectNear(
        image, [&](int x, int y) { return Signal(x, y) * m; }, n < 3 ? 1e-9 : 1e-6, n >= 3, "calibrated");
  }
}

TEST_F(FrameCalibrationMastersTest, FlatDarkOffsetsTheFlats) {
  // Flats over a flat dark of their own (the bias does not stand in then).
  std::vector<std::string> flats, flatDarks;
  for (int k = 0; k < 2; ++k) {
    flats.push_back(P("f" + IntToStr(k) + ".fits"));
    // The offset 800 + x differs from the model bias of 500 to 504 on purpose. Subtracting the
    // bias from these flats instead would leave about 300 + x in them and distort the gain beyond
    // the tolerance.
    WriteFits(flats.back(), MakeImage([&](int x, int y) { return 800.0 + x + 4000.0 * (k + 1) * Gain(x, y); }));
  }
  flatDarks.push_back(P("fd.fits"));
  WriteFits(flatDarks.back(), MakeImage([](int x, int) { return 800.0 + x; }));
  SetFrameCalibration(CalibrationLists(WriteDarks(1), flats, flatDarks, WriteBiases(1)));
  TDoubleImage image = Light60();
  EXPECT_EQ(CalibrateMonoImage(image, 60.0, true),
            "calibrated: bias (1 file), dark (1 file, thermal part scaled x0.2 from 300 s to 60 s), flat (2 files, "
            "mean - flat dark 1 file)");
  const double m = GainMedian();
  ExpectNear(
      image, [&](int x, int y) { return Signal(x, y) * m; }, 1e-9, false, "calibrated");
}

TEST_F(FrameCalibrationMastersTest, ColourImagesUseThreePlanes) {
  auto planes = [](const std::function<double(int, int, int)>& f) {
    std::vector<TDoubleImage> p;
    for (int c = 0; c < 3; ++c) p.push_back(MakeImage([&](int x, int y) { return f(x, y, c); }));
    return p;
  };
  // Each plane gets its own bias, thermal part, gain and signal. Plane 2, for example, has bias +
  // 2 and three times the thermal part, so masters mixed up between planes cannot give the
  // expected result.
  WriteFits(P("cbias.fits"), planes([](int x, int y, int c) { return Bias(x, y) + c; }), 0.0);
  WriteFits(P("cdark.fits"), planes([](int x, int y, int c) { return Bias(x, y) + c + Thermal300(x, y) * (c + 1); }),
            300.0);
  WriteFits(P("cflat.fits"), planes([](int x, int y, int c) { return Bias(x, y) + c + 9000.0 * Gain(x, y, c); }));
  SetFrameCalibration(CalibrationLists({P("cdark.fits")}, {P("cflat.fits")}, {}, {P("cbias.fits")}));
  TFitsRGBImage image;
  // Pointers in the order R, G, B match the plane order of the FITS cubes, so one loop can fill
  // the image and later check it.
  TDoubleImage* out[3] = {&image.R, &image.G, &image.B};
  for (int c = 0; c < 3; ++c)
    *out[c] = MakeImage([&](int x, int y) {
      return Bias(x, y) + c + 0.2 * Thermal300(x, y) * (c + 1) + Signal(x, y, c) * Gain(x, y, c);
    });
  EXPECT_EQ(CalibrateColorImage(image, DefaultFitsColorOptions(), 60.0, true),
            "calibrated: bias (1 file), dark (1 file, thermal part scaled x0.2 from 300 s to 60 s), flat (1 file - "
            "flat dark bias)");
  for (int c = 0; c < 3; ++c) {
    const double m = GainMedian(c);
    ExpectNear(
        *out[c], [&](int x, int y) { return Signal(x, y, c) * m; }, 1e-9, false, "plane " + IntToStr(c));
  }
}

TEST_F(FrameCalibrationMastersTest, NothingHappensWithoutApplyOrUsableFiles) {
  SetFrameCalibration(CalibrationLists(WriteDarks(1), {}, {}, {}));
  TDoubleImage image = Light60();
  const TDoubleImage original = image;
  // A usable dark is set here, so the false argument alone must keep the image as it is and the
  // note empty.
  EXPECT_EQ(CalibrateMonoImage(image, 60.0, false), "");
  EXPECT_EQ(image, original);
  TDoubleImage empty;
  EXPECT_EQ(CalibrateMonoImage(empty, 60.0, true), "");

  WriteFits(P("fd.fits"), MakeImage([](int, int) { return 1.0; }));
  // A flat dark only corrects flats. Without a flat there is nothing to apply, and the call must
  // behave as if no list had been set.
  SetFrameCalibration(CalibrationLists({}, {}, {P("fd.fits")}, {}));  // flat darks alone
  EXPECT_EQ(CalibrateMonoImage(image, 60.0, true), "");
  EXPECT_EQ(image, original);
  TFitsRGBImage colour{original, original, original};
  EXPECT_EQ(CalibrateColorImage(colour, DefaultFitsColorOptions(), 60.0, true), "");
  EXPECT_EQ(colour.R, original);
}

TEST_F(FrameCalibrationMastersTest, DarkScaleAndItsNotes) {
  // Without a bias the whole dark is subtracted unscaled, with a warning.
  const auto darks = WriteDarks(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, {}));
  TDoubleImage image = Light60();
  EXPECT_EQ(CalibrateMonoImage(image, 60.0, true),
            "calibrated: dark (1 file) (WARNING: dark exposure 300 s differs from the image exposure 60 s (add a bias "
            "to scale the dark))");
  const TDoubleImage light = Light60();
  // Without a bias the thermal part cannot be told from the offset, so all 300 s worth of it come
  // off a 60 s image. At x = 2, y = 3 this is 659.4 - 501 - 54 = 104.4.
  ExpectNear(
      image, [&](int x, int y) { return light[y][x] - Bias(x, y) - Thermal300(x, y); }, 1e-9, false, "unscaled");

  // A PNG image has no exposure: scale 1, no warning with a bias.
  SetFrameCalibration(CalibrationLists(darks, {}, {}, WriteBiases(1)));
  image = Light60();
  // An image exposure of 0 stands for an unknown one. With scale 1, bias plus thermal part add up
  // to the whole dark again, hence the same expected pixels as without a bias.
  EXPECT_EQ(CalibrateMonoImage(image, 0.0, true), "calibrated: bias (1 file), dark (1 file)");
  ExpectNear(
      image, [&](int x, int y) { return light[y][x] - Bias(x, y) - Thermal300(x, y); }, 1e-9, false, "scale 1");
  // Within 2 % of the dark's exposure: not scaled either.
  image = Light60();
  // 297 / 300 = 0.99 is one percent off, so the note must name no scaling and give no warning.
  EXPECT_EQ(CalibrateMonoImage(image, 297.0, true), "calibrated: bias (1 file), dark (1 file)");
}

TEST_F(FrameCalibrationMastersTest, FlatWithoutOffsetAndLowGainNotes) {
  // The level of this flat is its median, about 2000, so the 5 % limit lies near 100. The value 10
  // at (0,0) falls below it, while all other pixels are at least about 1400.
  WriteFits(P("flat.fits"), MakeImage([](int x, int y) { return (x == 0 && y == 0) ? 10.0 : 2000.0 * Gain(x, y); }));
  SetFrameCalibration(CalibrationLists({}, {P("flat.fits")}, {}, {}));
  TDoubleImage image = MakeImage([](int, int) { return 100.0; });
  EXPECT_EQ(CalibrateMonoImage(image, 60.0, true),
            "calibrated: flat (1 file) (WARNING: flat without flat dark or bias (its offset stays in the flat); 1 flat "
            "pixels below 5 % of the level left uncorrected; no dark or bias (the image offset is divided by the flat "
            "too))");
  // Exact equality holds because a pixel below the limit is divided by 1. Dividing by 10 / 2000
  // would have raised it to 20000.
  EXPECT_EQ(image[0][0], 100.0);  // gain 1

  WriteFits(P("fd.fits"), MakeImage([](int, int) { return 1.0; }));
  TMasterSet masters;
  BuildMasterSet(CalibrationLists(WriteDarks(1), {}, {P("fd.fits")}, {}), false, DefaultFitsColorOptions(), masters);
  // An unused flat dark is reported in the general notes and not in its own kind's note, yet its
  // file is still counted.
  EXPECT_EQ(masters.Notes, "flat dark ignored (no flat); ");
  EXPECT_EQ(masters.KindNotes[cfkFlatDark], "");
  EXPECT_TRUE(masters.Gain.empty());
  EXPECT_EQ(masters.FileCounts[cfkFlatDark], 1);
  EXPECT_EQ(masters.FileCounts[cfkDark], 1);
}

TEST_F(FrameCalibrationMastersTest, BandPlan) {
  int bands = 0, rows = 0;
  // The sample size is planes x files x width x height x 4 bytes, here 1 x 5 x 6000 x 4000 x 4.
  MedianBandPlan(1, 5, 6000, 4000, kMedianBandBytes, bands, rows);  // 480,000,000 bytes
  EXPECT_EQ(bands, 1);
  EXPECT_EQ(rows, 4000);
  MedianBandPlan(3, 100, 6000, 4000, kMedianBandBytes, bands, rows);  // 28,800,000,000 bytes
  EXPECT_EQ(bands, 18);
  // 4000 rows over 18 bands are 222.2, rounded up to 223 so that no row is left over. 17 bands of
  // 223 rows cover 3791, and the last band has the remaining 209.
  EXPECT_EQ(rows, 223);
  MedianBandPlan(1, 3, 10, 7, 1, bands, rows);  // at least one row per band
  EXPECT_EQ(bands, 7);
  EXPECT_EQ(rows, 1);
  // The budget is 2 x 5 x 6 x 4 = 240 bytes against 600 for all samples. That is 2.5 budgets,
  // hence 3 bands of 2, 2 and 1 rows.
  MedianBandPlan(1, 5, kW, kH, 2 * 5 * kW * 4, bands, rows);  // two rows of samples
  EXPECT_EQ(bands, 3);
  EXPECT_EQ(rows, 2);
}

TEST_F(FrameCalibrationMastersTest, ForcedBandsGiveTheOneBandMedian) {
  std::vector<std::string> files;
  for (int k = 0; k < 5; ++k) {
    files.push_back(P("d" + IntToStr(k) + ".fits"));
    // The phase step of 2.1 per file changes the order of the five samples from pixel to pixel, so
    // the median does not come from one file throughout. Each file also has its own exposure, 30
    // to 34 s.
    WriteFits(files.back(), MakeImage([&](int x, int y) { return std::sin(1.0 + x * 0.7 + y * 1.3 + k * 2.1) * 1e3; }),
              30.0 + k);
  }
  const auto settings = CalibrationLists(files, {}, {}, {});
  std::string note1, note3;
  double e1 = 0, e3 = 0;
  TLevelArray l1, l3;
  const TPlanes one = CombineFrameKind(settings, cfkDark, false, DefaultFitsColorOptions(), {}, false, note1, e1, l1);
  const TPlanes three =
      CombineFrameKind(settings, cfkDark, false, DefaultFitsColorOptions(), {}, false, note3, e3, l3, 2 * 5 * kW * 4);
  EXPECT_EQ(note1, "5 files, median");
  EXPECT_EQ(note3, "5 files, median in 3 bands (each file read 3 times)");
  EXPECT_EQ(e1, 30.0);  // the first file's exposure
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(one[0], three[0]);
  // And it is the median of the five samples at single precision.
  std::vector<float> v(5);
  // The samples are cut to float before the median, as the combination does with three or more
  // files. Column 2 and row 3 here belong to the index [3][2] below.
  for (int k = 0; k < 5; ++k) v[k] = static_cast<float>(std::sin(1.0 + 2 * 0.7 + 3 * 1.3 + k * 2.1) * 1e3);
  EXPECT_EQ(one[0][3][2], MedianOfValues(v, 5));
}

TEST_F(FrameCalibrationMastersTest, SecondCalibrationReadsNoFileAndATouchedFileRebuilds) {
  const auto darks = WriteDarks(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, WriteBiases(1)));
  TDoubleImage first = Light60();
  CalibrateMonoImage(first, 60.0, true);

  // Other content under the same stamp: the cache answers, the file is not read.
  RewriteKeepingStamp(darks[0], [&] {
    // The doubled thermal part makes a new reading visible: it would take off 0.4 instead of 0.2
    // of Thermal300.
    WriteFits(darks[0], MakeImage([](int x, int y) { return Bias(x, y) + 2.0 * Thermal300(x, y); }), 300.0);
  });
  TDoubleImage second = Light60();
  CalibrateMonoImage(second, 60.0, true);
  EXPECT_EQ(second, first);

  // The same settings again keep the masters too.
  SetFrameCalibration(CalibrationLists(darks, {}, {}, {P("bias1.fits")}));
  // The file named here does not exist. Building masters from this list would fail, so the
  // unchanged result shows that the earlier lists stay in force.
  SetFrameCalibrationOfSet(CalibrationLists({P("elsewhere.fits")}, {}, {}, {}), false);  // a set without lists
  second = Light60();
  CalibrateMonoImage(second, 60.0, true);
  EXPECT_EQ(second, first);

  // A rewrite within the same second still changes the key.
  TouchOneNanosecond(darks[0]);
  TDoubleImage third = Light60();
  CalibrateMonoImage(third, 60.0, true);
  const TDoubleImage light = Light60();
  // The content written earlier shows only now, after the stamp has moved: twice the thermal part
  // scaled by 0.2 gives 0.4.
  ExpectNear(
      third, [&](int x, int y) { return light[y][x] - Bias(x, y) - 0.4 * Thermal300(x, y); }, 1e-9, false, "rebuilt");
}

TEST_F(FrameCalibrationMastersTest, ChangedListsEmptyTheCache) {
  const auto darks = WriteDarks(2);
  const auto biases = WriteBiases(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, biases));
  TDoubleImage first = Light60();
  CalibrateMonoImage(first, 60.0, true);
  RewriteKeepingStamp(darks[0], [&] {
    // Keeps the -1.5 that WriteDarks gave the first of two files, so the offsets still cancel. The
    // mean of 3 and 1 times the thermal part is 2, which is the factor in the expected value
    // below.
    WriteFits(darks[0], MakeImage([](int x, int y) { return Bias(x, y) + 3.0 * Thermal300(x, y) - 1.5; }), 300.0);
  });
  // Swapped order: other lists, the masters are built again from the files.
  SetFrameCalibration(CalibrationLists({darks[1], darks[0]}, {}, {}, biases));
  TDoubleImage image = Light60();
  CalibrateMonoImage(image, 60.0, true);
  const TDoubleImage light = Light60();
  ExpectNear(
      image, [&](int x, int y) { return light[y][x] - Bias(x, y) - 0.2 * 2.0 * Thermal300(x, y); }, 1e-9, false,
      "rebuilt");
}

TEST_F(FrameCalibrationMastersTest, DeletedFileFailsAndEmptiesTheCache) {
  const auto darks = WriteDarks(1);
  const auto biases = WriteBiases(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, biases));
  TDoubleImage image = Light60();
  CalibrateMonoImage(image, 60.0, true);
  const TDoubleImage calibrated = image;

  fs::remove(darks[0]);
  image = Light60();
  const TDoubleImage before = image;
  EXPECT_EQ(ErrorOf([&] { CalibrateMonoImage(image, 60.0, true); }),
            "Frame calibration: Calibration file not found: " + darks[0]);
  // The masters are checked before the image is touched, so a failed call leaves the uncalibrated
  // light. The last calibration below relies on this and uses the image again without resetting
  // it.
  EXPECT_EQ(image, before);

  // Back again, and the bias changed under its old stamp: an emptied cache
  // reads every file.
  WriteDarks(1);
  RewriteKeepingStamp(biases[0],
                      [&] { WriteFits(biases[0], MakeImage([](int x, int y) { return Bias(x, y) - 10.0; }), 0.0); });
  CalibrateMonoImage(image, 60.0, true);
  // (image - (bias - 10) - 0.2 (dark - bias + 10)) = calibrated + 10 - 2
  ExpectNear(
      image, [&](int x, int y) { return calibrated[y][x] + 8.0; }, 1e-9, false, "new bias");
}

TEST_F(FrameCalibrationMastersTest, MonoAndColourCachesAreIndependent) {
  const auto darks = WriteDarks(1);
  const auto biases = WriteBiases(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, biases));
  TDoubleImage mono = Light60();
  CalibrateMonoImage(mono, 60.0, true);
  const TDoubleImage monoFirst = mono;
  TFitsRGBImage colour{Light60(), Light60(), Light60()};
  CalibrateColorImage(colour, DefaultFitsColorOptions(), 60.0, true);
  const TDoubleImage colourFirst = colour.R;
  // Files with a single plane must give each colour the same result as the mono path, which also
  // makes the later comparisons meaningful.
  EXPECT_EQ(colourFirst, monoFirst);

  RewriteKeepingStamp(darks[0], [&] {
    WriteFits(darks[0], MakeImage([](int x, int y) { return Bias(x, y) + 2.0 * Thermal300(x, y); }), 300.0);
  });
  // Other colour options rebuild the colour masters only.
  TFitsColorOptions other = DefaultFitsColorOptions();
  // With the dark rewritten under its old stamp, only the changed options can cause a new build.
  // The colour result then takes off the doubled thermal part, while the mono result still comes
  // from the old content.
  other.Layout = TFitsColorLayout::fclMono;
  colour = TFitsRGBImage{Light60(), Light60(), Light60()};
  CalibrateColorImage(colour, other, 60.0, true);
  EXPECT_NE(colour.R, colourFirst);
  mono = Light60();
  CalibrateMonoImage(mono, 60.0, true);
  EXPECT_EQ(mono, monoFirst);
}

TEST_F(FrameCalibrationMastersTest, SizeMessages) {
  // Masters and image of different sizes: the image stays as it was.
  const auto darks = WriteDarks(1);
  SetFrameCalibration(CalibrationLists(darks, {}, {}, {}));
  TDoubleImage small = CreateImage(3, 2, 7.0);
  EXPECT_EQ(ErrorOf([&] { CalibrateMonoImage(small, 60.0, true); }),
            "Frame calibration: the calibration frames have 6 x 5 px, the image 3 x 2 px (the same camera, binning "
            "and region are needed).");
  EXPECT_EQ(small, CreateImage(3, 2, 7.0));
  // R and G fit, but the empty B plane must stop the whole call. G is compared afterwards to show
  // that fitting planes are not calibrated before the unfit one is found.
  TFitsRGBImage partial{Light60(), Light60(), TDoubleImage()};
  EXPECT_EQ(ErrorOf([&] { CalibrateColorImage(partial, DefaultFitsColorOptions(), 60.0, true); }),
            "Frame calibration: the calibration frames have 6 x 5 px, the image 6 x 5 px (the same camera, binning "
            "and region are needed).");
  EXPECT_EQ(partial.G, Light60());

  // A second dark of another size names both files.
  WriteFits(P("dark2.fits"), CreateImage(3, 2, 1.0), 300.0);
  SetFrameCalibration(CalibrationLists({darks[0], P("dark2.fits")}, {}, {}, {}));
  // The darks are compared with each other while the master is built, so this error comes before
  // the image size is looked at, although that does not fit either. The message gives file names
  // without their folder.
  EXPECT_EQ(ErrorOf([&] { CalibrateMonoImage(small, 60.0, true); }),
            "Frame calibration: Dark dark2.fits: 3 x 2 px differs from dark1.fits (6 x 5 px).");

  // A bias of another size than the darks.
  WriteFits(P("smallbias.fits"), CreateImage(3, 2, 1.0), 0.0);
  TMasterSet masters;
  // BuildMasterSet is called directly here, so its messages come without the "Frame calibration: "
  // in front that the Calibrate calls add.
  EXPECT_EQ(ErrorOf([&] {
              BuildMasterSet(CalibrationLists(darks, {}, {}, {P("smallbias.fits")}), false, DefaultFitsColorOptions(),
                             masters);
            }),
            "The dark (6 x 5 px) and the other calibration frames (3 x 2 px) differ in size.");

  // A flat that does not fit its offset; a flat darker than its offset.
  WriteBiases(1);
  WriteFits(P("smallflat.fits"), CreateImage(3, 2, 1000.0));
  EXPECT_EQ(ErrorOf([&] {
              BuildMasterSet(CalibrationLists({}, {P("smallflat.fits")}, {}, {P("bias1.fits")}), false,
                             DefaultFitsColorOptions(), masters);
            }),
            "The flat dark / bias (6 x 5 px) and the flat smallflat.fits (3 x 2 px) differ in size.");
  // Subtracting the bias leaves -100 in every pixel. Normalising by a negative median would turn
  // this into a plausible flat of 1 everywhere, so the level has to be checked for its sign.
  WriteFits(P("darkflat.fits"), MakeImage([](int x, int y) { return Bias(x, y) - 100.0; }));
  EXPECT_EQ(ErrorOf([&] {
              BuildMasterSet(CalibrationLists({}, {P("darkflat.fits")}, {}, {P("bias1.fits")}), false,
                             DefaultFitsColorOptions(), masters);
            }),
            "Flat darkflat.fits: the level (median -100) is not positive - flat dark brighter than the flat, or an "
            "empty flat?");
}

TEST_F(FrameCalibrationMastersTest, FileKinds) {
  double exposure = -1;
  WriteWholeFile(P("frame.jpg"), "not really a jpeg");
  EXPECT_EQ(ErrorOf([&] { LoadCalibrationFile(P("frame.jpg"), false, DefaultFitsColorOptions(), exposure); }),
            "frame.jpg: calibration frames must be FITS, PNG or TIFF files.");
  EXPECT_EQ(ErrorOf([&] { LoadCalibrationFile(P("frame.jpg"), true, DefaultFitsColorOptions(), exposure); }),
            "frame.jpg: calibration frames must be FITS, PNG or TIFF files.");
  // The content begins like the PNG signature and then breaks off. Mono and colour loading report
  // it with different texts, so both modes are checked.
  WriteWholeFile(P("broken.png"), "\x89PNG garbage");
  EXPECT_EQ(ErrorOf([&] { LoadCalibrationFile(P("broken.png"), false, DefaultFitsColorOptions(), exposure); }),
            "broken.png: calibration frames must be FITS, PNG or TIFF files.");
  EXPECT_EQ(ErrorOf([&] { LoadCalibrationFile(P("broken.png"), true, DefaultFitsColorOptions(), exposure); }),
            "broken.png: the file is not a PNG image.");
  EXPECT_EQ(ErrorOf([&] { LoadCalibrationFile(P("missing.fits"), false, DefaultFitsColorOptions(), exposure); }),
            "Calibration file not found: " + P("missing.fits"));

  // A 16-bit RGB PNG in colour mode: three planes of channel / 257, no exposure.
  TRasterFixture png;
  png.Width = 2;
  png.Height = 1;
  png.Channels = 3;
  png.Bits = 16;
  // Samples are interleaved by pixel: 65535, 1000, 3 is the first and 257, 40000, 12345 the
  // second. Division by 257 maps 16 bits to the 8-bit scale, 65535 to 255 and 257 to 1. The
  // upper-case extension must be accepted as well.
  png.Samples = {65535, 1000, 3, 257, 40000, 12345};
  ASSERT_TRUE(WritePngFixture(P("flat.PNG"), png));
  const TPlanes planes = LoadCalibrationFile(P("flat.PNG"), true, DefaultFitsColorOptions(), exposure);
  // The exposure started at -1, so the 0 shows that the loader sets it also for a format without
  // one.
  EXPECT_EQ(exposure, 0.0);
  ASSERT_EQ(planes.size(), 3u);
  for (int c = 0; c < 3; ++c)
    for (int x = 0; x < 2; ++x)
      EXPECT_EQ(planes[c][0][x], static_cast<double>(static_cast<float>(png.Samples[3 * x + c]) / 257.0f));

  // A grey TIFF in colour mode: the grey value in all three planes.
  TRasterFixture tif;
  tif.Width = 1;
  tif.Height = 2;
  tif.Channels = 1;
  tif.Bits = 8;
  tif.Samples = {10, 200};
  ASSERT_TRUE(WriteTiffFixture(P("grey.tif"), tif));
  const TFitsRGBImage rgb = LoadColorRasterFrame(P("grey.tif"));
  EXPECT_EQ(rgb.R[1][0], 200.0);
  EXPECT_EQ(rgb.G[1][0], 200.0);
  EXPECT_EQ(rgb.B[0][0], 10.0);

  WriteFits(P("d.fits"), CreateImage(3, 3, 4.0), 12.5);
  EXPECT_EQ(LoadCalibrationFile(P("d.fits"), false, DefaultFitsColorOptions(), exposure).size(), 1u);
  EXPECT_EQ(exposure, 12.5);
}

TEST_F(FrameCalibrationMastersTest, SignatureFollowsOptionsFilesAndStamps) {
  const auto darks = WriteDarks(1);
  const auto s = CalibrationLists(darks, {}, {}, {});
  TFitsColorOptions o = DefaultFitsColorOptions();
  o.Layout = TFitsColorLayout::fclBayer;
  o.BayerPattern = "GRBG";
  o.XBayerOffset = 1;
  const std::string sig = MasterSignature(s, true, o);
  // rfind with position 0 only tests the beginning of the text. The colour options stand ahead of
  // the file lists, so another pattern or offset gives another key.
  EXPECT_EQ(sig.rfind("C4/GRBG/1/0;Dark:" + darks[0] + "@", 0), 0u) << sig;
  // Kinds without files keep their names in the key, so moving a file from one list to another
  // changes it.
  EXPECT_NE(sig.find("|Flat:FlatDark:Bias:"), std::string::npos) << sig;
  // The mono key leaves out the colour options although they are passed in, so changing them does
  // not rebuild mono masters.
  EXPECT_EQ(MasterSignature(s, false, o).rfind("M;Dark:", 0), 0u);
  // A missing file gets the stamp -1 instead of an error. Its key changes as soon as the file
  // appears.
  EXPECT_EQ(FileListSignature({P("nothing.fits")}), P("nothing.fits") + "@-1|");
  TouchOneNanosecond(darks[0]);
  EXPECT_NE(MasterSignature(s, true, o), sig);
}

TEST_F(FrameCalibrationMastersTest, DescribeCalibrationFrames) {
  auto settings = CalibrationLists(WriteDarks(1), WriteFlats(2), {}, WriteBiases(1));
  // Gain median 1 would make the level 15000; here it is the mean of the two
  // flats' median levels over the bias.
  const double level = (10000.0 + 20000.0) * 0.5 * GainMedian();
  EXPECT_EQ(DescribeCalibrationFrames(settings),
            "Master frames 6 x 5 px.\n"
            "Dark: 1 file, EXPTIME 300 s; thermal part (dark - bias) scaled to the image EXPTIME when it differs\n"
            "Flat: 2 files, mean, each flat normalised by its median (mean level after the flat dark " +
                Format("%.6g", level) +
                ")\n"
                "Flat dark: bias\n"
                "Bias (offset): 1 file\n");

  // A dark without exposure next to a bias; a flat without offset.
  WriteFits(P("noexp.fits"), MakeImage([](int x, int y) { return Bias(x, y) + 1.0; }));
  settings = CalibrationLists({P("noexp.fits")}, {}, {}, {P("bias1.fits")});
  EXPECT_EQ(DescribeCalibrationFrames(settings),
            "Master frames 6 x 5 px.\nDark: 1 file; no usable EXPTIME - not scaled\nBias (offset): 1 file\n");
  settings = CalibrationLists({}, {P("flat1.fits")}, {}, {});
  // Only the text from the last "Notes" on is compared, which leaves the lines on the master
  // frames out of this check.
  EXPECT_EQ(DescribeCalibrationFrames(settings).substr(DescribeCalibrationFrames(settings).rfind("Notes")),
            "Notes: flat without flat dark or bias (its offset stays in the flat); no dark or bias (the image offset "
            "is divided by the flat too)\n");

  EXPECT_EQ(DescribeCalibrationFrames(CalibrationLists({}, {}, {}, {})),
            "No dark, flat or bias file selected - the images are loaded unchanged.");
  // The description returns the failure as text with "ERROR: " in front, where the Calibrate calls
  // throw.
  EXPECT_EQ(DescribeCalibrationFrames(CalibrationLists({P("gone.fits")}, {}, {}, {})),
            "ERROR: Calibration file not found: " + P("gone.fits"));
}

}  // namespace

/*
 * Checks the path from lists of calibration files to corrected pixels, and how those lists are
 * stored. Most master tests write small 16-bit frames into a temporary folder, build masters from
 * their paths, and compare planes, messages and descriptions with values worked out by hand.
 * Building comes first: applying masters, or asking for their planes, uses the record the build
 * filled in, including the message of a failed build. Further tests count frame loads to see when
 * a build reads files again. The list tests need no image files and cover summaries, comparison
 * and the round trip through an ini file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "OrvoCalibrationSuite.h"
#include "OrvoText.h"
#include "OrvoXisf.h"
#include "TestSupport.h"

namespace {

// The usual frame size, which ExpectPlane also demands. The width is even, so a split at kW / 2
// gives two halves of equal count and a median midway between their levels.
constexpr int kW = 16;
constexpr int kH = 16;

// Calls f with column first, then row, while the plane is indexed by row first.
TDoubleImage Plane(const std::function<double(int, int)>& f, int w = kW, int h = kH) {
  TDoubleImage p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y][x] = f(x, y);
  return p;
}

TDoubleImage Flat(double v, int w = kW, int h = kH) {
  return Plane([v](int, int) { return v; }, w, h);
}

// The parameters run dark, flat, flat dark, bias; a test that skips a kind has to pass {} in its
// place. The arrays are taken by value and moved into the record.
TOrvoCalibFiles Lists(TStringArray darks, TStringArray flats = {}, TStringArray flatDarks = {},
                      TStringArray biases = {}) {
  TOrvoCalibFiles f;
  f.Files[ockDark] = std::move(darks);
  f.Files[ockFlat] = std::move(flats);
  f.Files[ockFlatDark] = std::move(flatDarks);
  f.Files[ockBias] = std::move(biases);
  return f;
}

// A failed ASSERT leaves only this helper, so the calling test runs on; the text in what tells
// which comparison failed. A tolerance of 0 demands exact equality, and the size must be kW x kH.
void ExpectPlane(const TDoubleImage& got, const std::function<double(int, int)>& expected, double tolerance,
                 const std::string& what) {
  ASSERT_EQ(got.Width(), kW) << what;
  ASSERT_EQ(got.Height(), kH) << what;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_NEAR(got[y][x], expected(x, y), tolerance) << what << " at " << x << "," << y;
}

// Runs Rewrite and then sets the file's modification time within the second
// it had before: only the nanoseconds tell the two apart.
void RewriteInTheSameSecond(const std::string& path, const std::function<void()>& rewrite) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  rewrite();
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // One nanosecond forward, except at 999999999, where adding would leave the valid range; there
  // it goes one back. The second therefore stays the same.
  times[1].tv_nsec += times[1].tv_nsec < 999999999 ? 1 : -1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Were the size to change as well, a cache that compares sizes would notice the rewrite without
  // looking at the nanoseconds.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// GoogleTest creates a new fixture object for each test, so each has its own folder and names such
// as dark.xisf can be used again without meeting another test's frames.
class OrvoCalibrationMasters : public ::testing::Test {
 protected:
  // A UInt16 XISF frame (saturation 65535) of one plane or three.
  std::string Frame(const std::string& name, const std::vector<TDoubleImage>& planes, double exposure = 0.0) {
    TXisfWriteOptions options = DefaultXisfWriteOptions();
    options.SampleFormat = xsUInt16;
    std::vector<std::string> keywords;
    // An exposure of 0 writes no EXPTIME at all, which is how the tests make a frame of unknown
    // exposure.
    if (exposure > 0.0) keywords.push_back("EXPTIME=" + FloatToStr(exposure));
    WriteXisf(dir_.File(name), planes, options, keywords);
    return dir_.File(name);
  }
  std::string Frame(const std::string& name, const TDoubleImage& plane, double exposure = 0.0) {
    return Frame(name, std::vector<TDoubleImage>{plane}, exposure);
  }

  TTempDir dir_;
};

TEST(OrvoCalibrationCombine, MeanMedianAndCopy) {
  std::string note = "old";
  // An empty list gives an empty plane and also clears the note, so text from an earlier call
  // cannot remain.
  EXPECT_TRUE(CombineCalibrationFrames({}, note).Empty());
  EXPECT_EQ(note, "");

  const TDoubleImage a = Flat(1.0), b = Flat(4.0), c = Flat(2.0), d = Flat(10.0);
  EXPECT_EQ(CombineCalibrationFrames({a}, note), a);
  EXPECT_EQ(note, "1 file");
  ExpectPlane(CombineCalibrationFrames({a, b}, note), [](int, int) { return 2.5; }, 0, "mean");
  EXPECT_EQ(note, "2 files, mean");
  ExpectPlane(CombineCalibrationFrames({a, b, c}, note), [](int, int) { return 2.0; }, 0, "median of 3");
  EXPECT_EQ(note, "3 files, median");
  // An even count takes the mean of the two middle values: sorted 1, 2, 4, 10 gives (2 + 4) / 2 =
  // 3, where the plain mean would be 4.25.
  ExpectPlane(CombineCalibrationFrames({a, b, c, d}, note), [](int, int) { return 3.0; }, 0, "median of 4");
  EXPECT_EQ(note, "4 files, median");
  // The median works in single precision.
  const TDoubleImage fine = Flat(0.1);
  // 0.1 has no exact binary form and its float and double roundings differ, so this exact
  // comparison would fail if the median kept double precision.
  EXPECT_EQ(CombineCalibrationFrames({fine, fine, fine}, note)[3][3], static_cast<double>(0.1f));
}

TEST_F(OrvoCalibrationMasters, NothingChosen) {
  TOrvoCalibMasters m;
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({}), m), "No calibration frame chosen.");
  EXPECT_FALSE(m.Valid);
  TDoubleImage image = Flat(100.0);
  std::string message;
  // The failed build left its message in m, and applying m reports that same message instead of a
  // general one.
  EXPECT_FALSE(ApplyOrvoCalibration(image, m, false, ocAuto, 65535, 0, message));
  EXPECT_EQ(message, "No calibration frame chosen.");
  EXPECT_EQ(DescribeOrvoCalib(Lists({})), "ERROR: No calibration frame chosen.");
  // A record never built has no message of its own.
  EXPECT_FALSE(ApplyOrvoCalibration(image, TOrvoCalibMasters{}, false, ocAuto, 65535, 0, message));
  EXPECT_EQ(message, "no calibration frame");
  EXPECT_EQ(image, Flat(100.0));
}

TEST_F(OrvoCalibrationMasters, DarksCombineByMedianOrMean) {
  // The factors 1, 5 and 3 make the median of three and the mean of the first two the same ramp:
  // at (0, 0) the files hold 10, 50 and 30, and both ways give 30. Only the description tells
  // which was used.
  auto ramp = [](double k) { return Plane([k](int x, int y) { return k * (10 + x + 2 * y); }); };
  const std::string d1 = Frame("d1.xisf", ramp(1), 100), d2 = Frame("d2.xisf", ramp(5), 200),
                    d3 = Frame("d3.xisf", ramp(3));
  TOrvoCalibMasters m;
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d2, d3}), m), "");
  EXPECT_TRUE(m.Valid && m.HasDark && !m.HasBias && !m.HasFlat);
  ExpectPlane(m.Dark.R, [](int x, int y) { return 3.0 * (10 + x + 2 * y); }, 0, "median");
  // Compares the beginning only; further text may follow the combining note here.
  EXPECT_EQ(m.Description.rfind("dark (3 files, median)", 0), 0u) << m.Description;
  EXPECT_EQ(m.DarkExposure, 150.0);  // the file without EXPTIME does not count
  EXPECT_EQ(m.Dark.Saturation, 65535.0);

  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d2}), m), "");
  ExpectPlane(m.Dark.R, [](int x, int y) { return 3.0 * (10 + x + 2 * y); }, 0, "mean");
  EXPECT_EQ(m.Description, "dark (2 files, mean)");
}

TEST_F(OrvoCalibrationMasters, ThermalPartScaledToTheImageExposure) {
  const std::string dark = Frame("dark.xisf", Plane([](int x, int) { return 1000.0 + 10 * x; }), 300);
  const std::string bias = Frame("bias.xisf", Flat(200.0));
  TOrvoCalibMasters m;
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({dark}, {}, {}, {bias}), m), "");
  EXPECT_EQ(m.BiasExposure, 0.0);
  TDoubleImage d, g;
  // Starts as true so that the check after the call proves the function writes the flag.
  bool unscaled = true;
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 150);
  EXPECT_FALSE(unscaled);
  EXPECT_TRUE(g.Empty());
  // Only the part above the bias grows with time. At x = 0 the dark is 1000 and the bias 200, so
  // half the exposure gives 200 + 0.5 * 800 = 600, not 500.
  ExpectPlane(d, [](int x, int) { return 200.0 + 0.5 * (800.0 + 10 * x); }, 1e-12, "150 s");
  // 303 s against 300 s is a difference of 1 %, which counts as equal: the dark comes back
  // exactly, without scaling.
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 303);
  EXPECT_EQ(d, m.Dark.R);
  // Unknown image exposure: the dark as it is.
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 0);
  EXPECT_EQ(d, m.Dark.R);

  // Dark alone: unscaled; bias alone: the bias.
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({dark}), m), "");
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 150);
  // Without a bias the thermal part cannot be separated from the offset, so the dark is used whole
  // and the flag reports it.
  EXPECT_TRUE(unscaled);
  EXPECT_EQ(d, m.Dark.R);
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {}, {}, {bias}), m), "");
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 150);
  EXPECT_FALSE(unscaled);
  EXPECT_EQ(d, m.Bias.R);
}

TEST_F(OrvoCalibrationMasters, FlatsAndTheirOffset) {
  // Vignetted flat: the centre twice as bright as the edge.
  auto flatOf = [](double offset) {
    return Plane([offset](int x, int) { return offset + (x < kW / 2 ? 1000.0 : 2000.0); });
  };
  const std::string flat = Frame("f1.xisf", flatOf(500));
  const std::string flatDark = Frame("fd.xisf", Flat(500));
  const std::string bias = Frame("b.xisf", Flat(500));
  // The sampled median of 1500 / 2500 halves is their mean.
  const auto gain = [](double lo, double hi) {
    return [lo, hi](int x, int) { return (x < kW / 2 ? lo : hi) / ((lo + hi) / 2); };
  };

  TOrvoCalibMasters m;
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {flat}), m), "");
  EXPECT_EQ(m.Description,
            "flat (1 file, no flat dark) - WARNING: flat without flat dark or bias, the vignetting is "
            "under-corrected (add flat darks or bias frames)");
  ExpectPlane(m.Flat.R, gain(1500, 2500), 1e-12, "no offset");
  // The normalised flat holds ratios, no longer counts of the camera, and its saturation reads 0.
  EXPECT_EQ(m.Flat.Saturation, 0.0);

  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {flat}, {flatDark}), m), "");
  EXPECT_EQ(m.Description, "flat (1 file, flat dark 1 file)");
  ExpectPlane(m.Flat.R, gain(1000, 2000), 1e-12, "flat dark");

  // With no flat dark in the lists, the bias takes over as the flat's offset and gives the same
  // gain as the flat dark did.
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {flat}, {}, {bias}), m), "");
  EXPECT_EQ(m.Description, "bias (1 file), flat (1 file, minus bias)");
  ExpectPlane(m.Flat.R, gain(1000, 2000), 1e-12, "bias");

  // A dead pixel gets the gain 1 and is counted.
  TDoubleImage dead = flatOf(0);
  dead[2][3] = 0;
  const std::string deadFlat = Frame("dead.xisf", dead);
  // The same path listed twice counts as two files, and their mean is still 500. The dead pixel
  // becomes 0 - 500 = -500, which is no usable gain, while the halves stay positive at 500 and
  // 1500.
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {deadFlat}, {flatDark, flatDark}), m), "");
  EXPECT_EQ(m.UncorrectedFlatPixels, 1);
  EXPECT_EQ(m.Flat.R[2][3], 1.0);
  EXPECT_EQ(m.Description, "flat (1 file, flat dark 2 files, mean), 1 flat pixels not corrected");

  // A flat at or below its flat dark.
  const std::string bright = Frame("bright.xisf", Flat(1100));
  const std::string dim = Frame("dim.xisf", Flat(1000));
  // The level is 1000 - 1100 = -100 in every pixel. Dividing by a median that is not positive
  // would turn or blow up the image, so the build fails instead.
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({}, {dim}, {bright}), m),
            "Flat dim.xisf: level (median -100) not positive - flat dark brighter than the flat, or an empty flat?");
  // The record held a valid flat from the build before; a failed build must clear it, or old gains
  // would be applied.
  EXPECT_FALSE(m.Valid || m.HasFlat);
}

TEST_F(OrvoCalibrationMasters, LayoutAndLoadErrors) {
  const std::string mono = Frame("mono.xisf", Flat(100));
  const std::string wide = Frame("wide.xisf", Flat(100, 20, 16));
  const std::string colour = Frame("colour.xisf", {Flat(100), Flat(110), Flat(120)});
  const std::string flat = Frame("flat.xisf", Flat(1000));
  const std::string wideFlat = Frame("wideflat.xisf", Flat(1000, 20, 16));
  WriteWholeFile(dir_.File("junk.png"), "not a picture");
  // Within a list the first file sets the size and colour the others must match. Across lists the
  // bias is held against the dark, the flat dark against the flat, and the flat against the dark
  // or, without one, the bias. A folder in place of a file counts as not found.
  struct {
    TOrvoCalibFiles files;
    std::string expected;
  } cases[] = {
      {Lists({mono, wide}), "Dark: wide.xisf is 20 x 16 mono, the first file 16 x 16 mono"},
      {Lists({mono, colour}), "Dark: colour.xisf is 16 x 16 colour, the first file 16 x 16 mono"},
      {Lists({mono}, {}, {}, {wide}), "Bias 20 x 16 mono differs from the dark 16 x 16 mono"},
      {Lists({}, {flat}, {wide}), "Flat dark 20 x 16 mono differs from the flat 16 x 16 mono"},
      {Lists({wide}, {flat}), "Flat 16 x 16 mono differs from the dark 20 x 16 mono"},
      {Lists({}, {flat}, {}, {wide}), "Flat 16 x 16 mono differs from the bias 20 x 16 mono"},
      {Lists({}, {flat, wideFlat}), "Flat: wideflat.xisf is 20 x 16 mono, the first file 16 x 16 mono"},
      {Lists({}, {}, {}, {dir_.File("none.xisf")}), "Bias (offset): file not found - none.xisf"},
      {Lists({}, {}, {}, {dir_.Path()}), "Bias (offset): file not found - "},
  };
  for (const auto& c : cases) {
    TOrvoCalibMasters m;
    EXPECT_EQ(BuildOrvoCalibMasters(c.files, m), c.expected);
    EXPECT_FALSE(m.Valid || m.HasDark || m.HasBias || m.HasFlat) << c.expected;
    // The record keeps the returned text, since a later attempt to apply it has to give the
    // reason.
    EXPECT_EQ(m.Message, c.expected);
  }
  TOrvoCalibMasters m;
  // The junk file would fail to load, so an empty message shows that it was never opened.
  const std::string junk = BuildOrvoCalibMasters(Lists({}, {}, {dir_.File("junk.png")}, {mono}), m);
  EXPECT_EQ(junk, "") << "flat darks are not read without a flat";
}

TEST_F(OrvoCalibrationMasters, LoaderFailureNamesTheFile) {
  WriteWholeFile(dir_.File("junk.png"), "not a picture");
  TOrvoCalibMasters m;
  const std::string message = BuildOrvoCalibMasters(Lists({dir_.File("junk.png")}), m);
  // The message opens with the kind and the file name and ends with the name again; the loader's
  // reason between them is left open.
  EXPECT_EQ(message.rfind("Dark: Cannot read junk.png: ", 0), 0u) << message;
  EXPECT_TRUE(EndsText(" - junk.png", message)) << message;
}

TEST_F(OrvoCalibrationMasters, ApplyDarkOnly) {
  // Dark 100 everywhere but one hot pixel of 300: median 100.
  TDoubleImage darkPlane = Flat(100);
  // A single hot pixel does not move the median, so the level added back after the subtraction
  // stays 100, not the slightly higher mean.
  darkPlane[4][4] = 300;
  TOrvoCalibMasters m;
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({Frame("dark.xisf", darkPlane)}), m), "");

  TOrvoRawImage light;
  std::string message;
  TDoubleImage lightPlane = Plane([](int x, int y) { return 1000.0 + 50 * x + y; });
  lightPlane[0][0] = 65300;  // at 99.5 % of 65535 and above: kept
  lightPlane[0][1] = 65208;  // just below
  lightPlane[4][4] = 150;    // below the hot dark pixel: clipped to 0
  // The frame goes through a file because the loader supplies the saturation of 65535 that the
  // apply call needs.
  ASSERT_TRUE(LoadOrvoRaw(Frame("light.xisf", lightPlane), light, message)) << message;
  ASSERT_EQ(light.Saturation, 65535.0);
  TDoubleImage image = light.R;
  ASSERT_TRUE(ApplyOrvoCalibration(image, m, false, ocAuto, light.Saturation, 60, message)) << message;
  EXPECT_EQ(message, "");
  // Each pixel loses its own dark value and gets the dark's median of 100 back, which keeps the
  // image at its level. For the hot pixel that is 150 - 300 + 100 = -50, and a negative result is
  // clipped to 0.
  ExpectPlane(
      image,
      [&](int x, int y) {
        if (x == 0 && y == 0) return 65300.0;
        if (x == 4 && y == 4) return 0.0;
        return lightPlane[y][x] - darkPlane[y][x] + 100;
      },
      0, "dark only");
}

TEST_F(OrvoCalibrationMasters, ApplyDarkAndFlat) {
  const std::string dark = Frame("dark.xisf", Flat(100));
  const std::string flat = Frame("flat.xisf", Plane([](int x, int) { return x < kW / 2 ? 1000.0 : 3000.0; }));
  TOrvoCalibMasters m;
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({dark}, {flat}), m), "");
  // Gain 0.5 on the left, 1.5 on the right.
  TDoubleImage image = Flat(600);
  // A pixel without a value must stay NaN; turning it into a number would make it look like data.
  image[1][1] = std::numeric_limits<double>::quiet_NaN();
  // The limit is 99.5 % of the saturation, here 0.995 * 1005 = 999.975, so 1000 is passed through
  // without dark or flat.
  image[1][2] = 1000;  // at the limit of a saturation of 1005: kept
  std::string message;
  ASSERT_TRUE(ApplyOrvoCalibration(image, m, false, ocRed, 1005, 0, message)) << message;
  EXPECT_TRUE(std::isnan(image[1][1]));
  EXPECT_EQ(image[1][2], 1000.0);
  // Both special pixels lie in the left half; they are set to its expected value so that the whole
  // plane can be compared in one go.
  image[1][1] = image[1][2] = 1100;
  // The dark comes off before the division and its median is added back after it: (600 - 100) /
  // 0.5 + 100 = 1100 on the left, 500 / 1.5 + 100 = 433.3 on the right.
  ExpectPlane(image, [](int x, int) { return x < kW / 2 ? 1100.0 : 100 + 500 / 1.5; }, 1e-9, "dark and flat");

  // Flat alone divides and adds nothing.
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {flat}), m), "");
  image = Flat(600);
  // A saturation of 0 means no limit is known. Taken literally it would put every pixel above the
  // limit and leave the image as it was.
  ASSERT_TRUE(ApplyOrvoCalibration(image, m, false, ocAuto, 0, 0, message)) << message;
  ExpectPlane(image, [](int x, int) { return x < kW / 2 ? 1200.0 : 400.0; }, 1e-9, "flat only");
}

TEST_F(OrvoCalibrationMasters, ApplyRefusesWhatDoesNotFit) {
  const std::string colourDark = Frame("cdark.xisf", {Flat(100), Flat(110), Flat(120)});
  TOrvoCalibMasters m;
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({colourDark}), m), "");
  TDoubleImage image = Flat(500);
  std::string message;
  // The third argument tells whether the image is a channel of a colour picture; with false, a
  // colour master is refused even though the sizes agree.
  EXPECT_FALSE(ApplyOrvoCalibration(image, m, false, ocAuto, 0, 0, message));
  EXPECT_EQ(message, "colour / mono differs from the image");
  // A colour image: the master's plane follows the channel (auto: luminance).
  ASSERT_TRUE(ApplyOrvoCalibration(image, m, true, ocBlue, 0, 0, message)) << message;
  // Blue takes the third plane: 120 is subtracted and that plane's own median, also 120, is added
  // back.
  EXPECT_EQ(image[5][5], 500.0 - 120 + 120);
  TDoubleImage d, g;
  bool unscaled = false;
  OrvoCalibPlanes(m, ocAuto, d, g, unscaled, 0);
  // Automatic choice weights the three planes as luminance: 29.9 + 64.57 + 13.68 = 108.15.
  EXPECT_NEAR(d[0][0], 0.299 * 100 + 0.587 * 110 + 0.114 * 120, 1e-9);
  OrvoCalibPlanes(m, ocGreen, d, g, unscaled, 0);
  EXPECT_EQ(d[0][0], 110.0);

  ASSERT_EQ(BuildOrvoCalibMasters(Lists({Frame("dark.xisf", Flat(100))}), m), "");
  TDoubleImage wide = Flat(500, 20, 16);
  EXPECT_FALSE(ApplyOrvoCalibration(wide, m, false, ocAuto, 0, 0, message));
  EXPECT_EQ(message, "the dark frame has a different size (16 x 16, image 20 x 16)");
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({}, {Frame("flat.xisf", Flat(1000))}), m), "");
  EXPECT_FALSE(ApplyOrvoCalibration(wide, m, false, ocAuto, 0, 0, message));
  EXPECT_EQ(message, "the flat has a different size (16 x 16, image 20 x 16)");
  // The size is checked before any pixel is touched, so a refused image keeps its values.
  EXPECT_EQ(wide, Flat(500, 20, 16));
}

TEST(OrvoCalibrationPlanes, FlatAndPlaneSteps) {
  TDoubleImage image = Flat(100);
  image[0][0] = 995;
  image[0][1] = std::numeric_limits<double>::quiet_NaN();
  // An empty flat means there is nothing to divide by, and the image stays as it is.
  ApplyOrvoFlat(image, TDoubleImage(), 1000);
  EXPECT_EQ(image[3][3], 100.0);
  // With a saturation of 1000 the limit is 995, and a pixel exactly on it is kept; 100 becomes 50
  // and NaN stays NaN.
  ApplyOrvoFlat(image, Flat(2), 1000);
  EXPECT_EQ(image[3][3], 50.0);
  EXPECT_EQ(image[0][0], 995.0);
  EXPECT_TRUE(std::isnan(image[0][1]));
  // Here a wrong size is raised as an error, while ApplyOrvoCalibration reports it through its
  // result and message.
  EXPECT_EQ(OrvoErrorMessage([&] { ApplyOrvoFlat(image, Flat(2, 4, 4), 0); }),
            "the flat has a different size (4 x 4, image 16 x 16)");

  TDoubleImage plane = Flat(100);
  ApplyCalibrationPlane(plane, Flat(20), TDoubleImage());
  EXPECT_EQ(plane[2][2], 80.0);
  ApplyCalibrationPlane(plane, TDoubleImage(), Flat(4));
  EXPECT_EQ(plane[2][2], 20.0);
  // The offset goes first, then the gain: (20 - 10) / 2 = 5, where the other order would give 0.
  // No median is added back at this step, unlike in ApplyOrvoCalibration.
  ApplyCalibrationPlane(plane, Flat(10), Flat(2));
  EXPECT_EQ(plane[2][2], 5.0);
}

TEST_F(OrvoCalibrationMasters, DescriptionLines) {
  const std::string dark = Frame("dark.xisf", Flat(300), 300);
  const std::string bias = Frame("bias.xisf", Flat(200), 0.001);
  const std::string flatDark = Frame("fd.xisf", Flat(50));
  // The flat dark is missing from the list of masters because there is no flat to use it on; the
  // last line says so. The scaling line appears here with both a dark and a bias present.
  EXPECT_EQ(DescribeOrvoCalib(Lists({dark}, {}, {flatDark}, {bias})),
            "Masters: dark (1 file), bias (1 file).\n"
            "Size 16 x 16 mono.\n"
            "Dark EXPTIME 300 s.\n"
            "Bias EXPTIME 0.001 s.\n"
            "The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs.\n"
            "Flat dark without a flat is not used.");
  const std::string colourFlat = Frame("cflat.xisf", {Flat(1000), Flat(900), Flat(800)});
  // Neither file carries EXPTIME, so no exposure lines are written.
  EXPECT_EQ(DescribeOrvoCalib(Lists({}, {colourFlat}, {Frame("cfd.xisf", {Flat(10), Flat(10), Flat(10)})})),
            "Masters: flat (1 file, flat dark 1 file).\n"
            "Size 16 x 16 colour.");
  EXPECT_EQ(DescribeOrvoCalib(Lists({dir_.File("gone.xisf")})), "ERROR: Dark: file not found - gone.xisf");
}

TEST_F(OrvoCalibrationMasters, CacheFollowsListsAndFiles) {
  const std::string d1 = Frame("d1.xisf", Flat(100)), d2 = Frame("d2.xisf", Flat(200));
  TOrvoCalibMasters m;
  // The counter keeps running across builds and tests, so only differences from a stored value are
  // meaningful.
  std::int64_t loaded = OrvoCalibFramesLoaded();
  ASSERT_EQ(BuildOrvoCalibMasters(Lists({d1, d2}), m), "");
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 2);
  loaded = OrvoCalibFramesLoaded();
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d2}), m), "");
  EXPECT_EQ(OrvoCalibFramesLoaded(), loaded) << "same lists, untouched files";
  EXPECT_TRUE(m.Valid);

  // Rewritten within the same second: rebuilt.
  RewriteInTheSameSecond(d2, [&] { Frame("d2.xisf", Flat(300)); });
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d2}), m), "");
  // One changed file makes the build read the whole list again, hence two loads, and the mean
  // moves from 150 to (100 + 300) / 2 = 200.
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 2);
  EXPECT_EQ(m.Dark.R[0][0], 200.0);
  loaded = OrvoCalibFramesLoaded();
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d2, d1}), m), "");
  // The order is part of what the cache compares, even though the mean of two files does not
  // depend on it.
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 2) << "another order";

  // A missing file fails again without reading until it appears.
  const std::string d3 = dir_.File("d3.xisf");
  loaded = OrvoCalibFramesLoaded();
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d3}), m), "Dark: file not found - d3.xisf");
  // The first file is read before the missing one stops the build. The repeat below adds no load,
  // because the failure itself is remembered.
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 1);
  EXPECT_FALSE(m.Valid || m.HasDark);
  EXPECT_TRUE(m.Dark.R.Empty());
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d3}), m), "Dark: file not found - d3.xisf");
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 1);
  Frame("d3.xisf", Flat(400));
  EXPECT_EQ(BuildOrvoCalibMasters(Lists({d1, d3}), m), "");
  // The one load of the failed build plus both files, read once d3 exists; their mean is (100 +
  // 400) / 2 = 250.
  EXPECT_EQ(OrvoCalibFramesLoaded() - loaded, 3);
  EXPECT_EQ(m.Dark.R[0][0], 250.0);
}

// ---- File lists ----------------------------------------------------------------

TEST(OrvoCalibrationLists, KindNamesAndKeys) {
  // Both arrays are indexed by the kind's numeric value, so their order has to follow the
  // enumeration.
  const char* names[] = {"Dark", "Flat", "Flat dark", "Bias (offset)"};
  const char* keys[] = {"Dark", "Flat", "FlatDark", "Bias"};
  for (TOrvoCalibKind kind : kOrvoCalibKinds) {
    EXPECT_EQ(OrvoCalibKindName(kind), names[kind]);
    EXPECT_EQ(OrvoCalibKindKey(kind), keys[kind]);
  }
}

TEST(OrvoCalibrationLists, Summary) {
  // The single dark and the dark list are counted together. One dark alone is shown by its file
  // name, any other choice as counts, with empty kinds left out. A dark of blanks counts as none,
  // and TStringArray(10, "b") is ten equal entries.
  struct {
    std::string dark;
    TOrvoCalibFiles files;
    std::string expected;
  } cases[] = {
      {"", Lists({}), "not chosen"},
      {"   ", Lists({}), "not chosen"},
      {"/data/d1.fits", Lists({}), "d1.fits"},
      {"", Lists({"/data/d1.fits"}), "d1.fits"},
      {"", Lists({}, {"/data/f1.fits"}), "flat 1 file(s)"},
      {"/data/d1.fits", Lists({"/data/d2.fits"}, {}, {"/data/fd.fits"}), "dark 2, flat dark 1 file(s)"},
      {"", Lists({"a", "b", "c"}, {"1", "2", "3", "4", "5"}, {"x", "y"}, TStringArray(10, "b")),
       "dark 3, flat 5, flat dark 2, bias 10 file(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrvoCalibSummary(c.dark, c.files), c.expected) << c.expected;
}

TEST(OrvoCalibrationLists, AllSplitCountSame) {
  const TOrvoCalibFiles start = Lists({"/d/a.fits"}, {"/f/1.fits"}, {}, {"/b/1.fits", "/b/2.fits"});
  // An empty or blank dark adds no entry, so the lists come back unchanged.
  EXPECT_TRUE(OrvoCalibSame(OrvoCalibAll("", start), start));
  EXPECT_TRUE(OrvoCalibSame(OrvoCalibAll(" \t", start), start));

  const TOrvoCalibFiles all = OrvoCalibAll(" /d/first.fits", start);
  EXPECT_EQ(all.Files[ockDark], (TStringArray{" /d/first.fits", "/d/a.fits"}));  // inserted untrimmed
  EXPECT_EQ(OrvoCalibCount(all), 5);
  std::string dark;
  TOrvoCalibFiles rest;
  // Splitting reverses OrvoCalibAll: the first dark leaves the list and the rest moves up, so the
  // original lists return.
  OrvoCalibSplit(all, dark, rest);
  EXPECT_EQ(dark, " /d/first.fits");
  EXPECT_TRUE(OrvoCalibSame(rest, start));
  OrvoCalibSplit(Lists({}, {"/f/1.fits"}), dark, rest);
  // With no dark in the lists the output is set to empty, replacing the path left by the split
  // above.
  EXPECT_EQ(dark, "");
  EXPECT_EQ(rest.Files[ockFlat], TStringArray{"/f/1.fits"});

  // Lists are the same only with equal paths in equal order under the same kind, and letter case
  // counts.
  EXPECT_FALSE(OrvoCalibSame(Lists({"/a", "/b"}), Lists({"/b", "/a"})));
  EXPECT_FALSE(OrvoCalibSame(Lists({"/a"}), Lists({"/a", "/b"})));
  EXPECT_FALSE(OrvoCalibSame(Lists({}, {"/a"}), Lists({}, {}, {}, {"/a"})));
  EXPECT_FALSE(OrvoCalibSame(Lists({"/data/A.fits"}), Lists({"/data/a.fits"})));
  EXPECT_EQ(OrvoCalibCount(Lists({})), 0);
}

TEST(OrvoCalibrationLists, WriteAndReadBackRelativeToTheBase) {
  TOrvoIniFile ini;
  const TOrvoCalibFiles files = Lists({"/data/set/d1.fits", "/data/other/d2.fits"}, {"/data/set/flats/f1.fits"});
  WriteOrvoCalibIni(ini, "Calibration", "/data/set", files);
  // The dark list is numbered from 2, because Dark1 belongs to the separately chosen dark; the
  // other kinds start at 1. Empty lists write no key.
  EXPECT_EQ(ini.ReadSection("Calibration"), (std::vector<std::string>{"Dark2", "Dark3", "Flat1"}));
  EXPECT_EQ(ini.ReadString("Calibration", "Dark2", "?"), "d1.fits");
  EXPECT_EQ(ini.ReadString("Calibration", "Dark3", "?"), "../other/d2.fits");
  EXPECT_EQ(ini.ReadString("Calibration", "Flat1", "?"), "flats/f1.fits");
  TOrvoCalibFiles back;
  // The base is given with a trailing slash here and without one when writing; both must resolve
  // to the same paths.
  ReadOrvoCalibIni(ini, "Calibration", "/data/set/", back);
  EXPECT_TRUE(OrvoCalibSame(back, files));

  // Without a base folder the paths are written as they are.
  TOrvoIniFile plain;
  WriteOrvoCalibIni(plain, "C", "", Lists({}, {}, {"rel/fd.fits"}, {"/b.fits"}));
  EXPECT_EQ(plain.ReadString("C", "FlatDark1", "?"), "rel/fd.fits");
  EXPECT_EQ(plain.ReadString("C", "Bias1", "?"), "/b.fits");
}

TEST(OrvoCalibrationLists, ReadStopsAtAGapAndResolvesValues) {
  TOrvoIniFile ini;
  // Dark1 is passed over as it is not part of the list. Flat3 stays unread since Flat2 is missing,
  // and the empty FlatDark1 ends its list before FlatDark2. Bias values are trimmed, backslashes
  // become slashes, and ../up is resolved against /data/set to /data/up.
  ini.SetText(
      "[C]\n"
      "Dark1=/data/own.fits\n"
      "Flat1=f1.fits\n"
      "Flat3=f3.fits\n"
      "Bias1= sub\\b1.fits \n"
      "Bias2=/abs/b2.fits\n"
      "Bias3=../up/b3.fits\n"
      "FlatDark1=\n"
      "FlatDark2=/never.fits\n");
  // Starts with an entry in place, because reading has to replace the lists and not add to them.
  TOrvoCalibFiles files = Lists({"stale"});
  // The section is written as C in the text, so finding it as c shows that case does not matter.
  ReadOrvoCalibIni(ini, "c", "/data/set", files);
  EXPECT_TRUE(files.Files[ockDark].empty());
  EXPECT_EQ(files.Files[ockFlat], TStringArray{"/data/set/f1.fits"});
  EXPECT_TRUE(files.Files[ockFlatDark].empty());
  EXPECT_EQ(files.Files[ockBias], (TStringArray{"/data/set/sub/b1.fits", "/abs/b2.fits", "/data/up/b3.fits"}));

  ReadOrvoCalibIni(ini, "Missing", "/data/set", files);
  EXPECT_EQ(OrvoCalibCount(files), 0);
}

// A list written shorter than before leaves no key of the files it dropped
// (a later read, or a longer list written later, would bring them back);
// Dark1, the keys of the other lists and foreign keys stay.
TEST(OrvoCalibrationLists, WriteRemovesTheKeysPastTheNewCountOnly) {
  TOrvoIniFile ini;
  ini.SetText("[C]\nDark1=/own/dark.fits\nForeign=kept\nFlat7=/old/gap.fits\nFlat07=/not/read.fits\n"
              "FlatDark3=/fd.fits\n");
  // Three files take Dark2 to Dark4; the shorter write that follows keeps Dark2 and has to remove
  // the other two.
  WriteOrvoCalibIni(ini, "C", "", Lists({"/d/a.fits", "/d/b.fits", "/d/c.fits"}));
  WriteOrvoCalibIni(ini, "C", "", Lists({"/d/x.fits"}));
  EXPECT_EQ(ini.ReadString("C", "Dark1", "?"), "/own/dark.fits");
  EXPECT_EQ(ini.ReadString("C", "Foreign", "?"), "kept");
  EXPECT_EQ(ini.ReadString("C", "Dark2", "?"), "/d/x.fits");
  EXPECT_FALSE(ini.ValueExists("C", "Dark3"));
  EXPECT_FALSE(ini.ValueExists("C", "Dark4"));
  EXPECT_FALSE(ini.ValueExists("C", "Flat7"));  // beyond a gap: read once a longer list fills it
  // Flat07 is not a name the writer would produce for number 7, so it counts as foreign and stays.
  EXPECT_EQ(ini.ReadString("C", "Flat07", "?"), "/not/read.fits");
  EXPECT_FALSE(ini.ValueExists("C", "FlatDark3"));  // the flat-dark list is written empty
  TOrvoCalibFiles back;
  ReadOrvoCalibIni(ini, "C", "", back);
  EXPECT_EQ(back.Files[ockDark], TStringArray{"/d/x.fits"});
  // Written longer again: exactly the new files come back.
  TOrvoCalibFiles files = Lists({"/d/p.fits"});
  files.Files[ockFlat] = {"/f/1.fits", "/f/2.fits"};
  WriteOrvoCalibIni(ini, "C", "", files);
  ReadOrvoCalibIni(ini, "C", "", back);
  EXPECT_EQ(back.Files[ockFlat], (TStringArray{"/f/1.fits", "/f/2.fits"}));
  // One dark and two flats: neither Dark1 nor any key of an earlier list is counted.
  EXPECT_EQ(OrvoCalibCount(back), 3);
}

}  // namespace

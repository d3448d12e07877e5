// Colour input checks, channel discs and the common pupil grid of the
// chromatic analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ChromaticCore.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

// What OrvoErrorMessage returns when the call does not throw; the tables also use it to mark cases
// that have to pass.
const std::string kPass = "(no exception)";

// A star disc in the middle of the frame. With pixel centres at whole coordinates the middle of 64
// columns is 31.5, hence the - 0.5. The radius is a third of the shorter side, 16 px for a 48 px
// frame, which leaves a star-free border for noise estimates.
TDoubleImage StarPlane(int w, int h, double plateau, double noise, std::uint64_t seed) {
  TSyntheticDisc d;
  d.Width = w;
  d.Height = h;
  d.CenterX = w / 2.0 - 0.5;
  d.CenterY = h / 2.0 - 0.5;
  d.Radius = std::min(w, h) / 3.0;
  d.Plateau = plateau;
  d.NoiseSigma = noise;
  d.Seed = seed;
  return MakeSyntheticDisc(d);
}

// Three planes of one star with independent noise.
TFitsRGBImage IndependentStar(int w, int h) {
  // The planes share their geometry and differ in brightness and noise seed. The seeds matter:
  // with the same noise, or none, the planes would match up to gain and offset and be refused as
  // duplicates.
  TFitsRGBImage im;
  im.R = StarPlane(w, h, 1100, 5, 1);
  im.G = StarPlane(w, h, 800, 5, 2);
  im.B = StarPlane(w, h, 600, 5, 3);
  return im;
}

TFitsColorInfo ColourLayout() {
  TFitsColorInfo info;
  info.Layout = TFitsColorLayout::fclRGBPlanes;
  return info;
}

// Runs ValidateColorInput on images with one defect each, next to a few that have to pass.
// Messages are compared by prefix because some go on with measured noise figures.
TEST(ChromaticInput, ValidationTable) {
  struct TCase {
    const char* What;
    // Receives an empty image and the RGB-planes layout, and has to fill in the image.
    std::function<void(TFitsRGBImage&, TFitsColorInfo&)> Make;
    std::string Message;  // a prefix of the message; kPass: passes
  };
  // Only the file name appears here, although the call passes a path with directories: messages
  // leave the directories out.
  const std::string dup = "star.fits contains duplicate RGB planes (";
  const TCase cases[] = {
      {"15 x 20", [](auto& im, auto&) { im = IndependentStar(15, 20); }, "The colour image is too small."},
      {"20 x 15", [](auto& im, auto&) { im = IndependentStar(20, 15); }, "The colour image is too small."},
      {"16 x 16", [](auto& im, auto&) { im = IndependentStar(16, 16); }, kPass},
      {"green of another height",
       [](auto& im, auto&) {
         im = IndependentStar(40, 40);
         im.G = StarPlane(40, 41, 800, 5, 2);
       },
       "RGB planes must have identical dimensions."},
      {"blue of another width",
       [](auto& im, auto&) {
         // A differing width is reported with another text than the differing height above.
         im = IndependentStar(40, 40);
         im.B = StarPlane(41, 40, 600, 5, 3);
       },
       "RGB planes must be rectangular with identical dimensions."},
      {"monochrome layout with differing planes",
       [](auto& im, auto& info) {
         // The pixel data would pass as independent colour; the layout alone leads to the refusal.
         im = IndependentStar(48, 48);
         info.Layout = TFitsColorLayout::fclMono;
       },
       "star.fits is monochromatic; chromatic analysis requires independent RGB data."},
      {"one NaN in blue",
       [](auto& im, auto&) {
         im = IndependentStar(48, 48);
         im.B[30][17] = std::numeric_limits<double>::quiet_NaN();
       },
       "RGB data contain NaN or infinity."},
      {"infinity off the sampling lattice",
       [](auto& im, auto&) {
         im = IndependentStar(300, 300);  // lattice step 2
         // Row 1, column 1 is skipped when every second pixel is sampled, so the search for NaN
         // and infinity has to visit all pixels, not just the lattice used for the statistics.
         im.G[1][1] = std::numeric_limits<double>::infinity();
       },
       "RGB data contain NaN or infinity."},
      {"three identical planes",
       [](auto& im, auto&) {
         // All three pairs match here; the message names the first one, R and G.
         im = IndependentStar(48, 48);
         im.G = im.R;
         im.B = im.R;
       },
       dup + "R and G are identical up to gain and offset); chromatic analysis requires independent colour data."},
      {"blue = 2 x red + 5",
       [](auto& im, auto&) {
         // An exact linear copy, red 100 becoming 205. Comparing pixel values directly would miss
         // it; gain and offset have to be fitted first.
         im = IndependentStar(48, 48);
         for (int y = 0; y < 48; ++y)
           for (int x = 0; x < 48; ++x) im.B[y][x] = 2 * im.R[y][x] + 5;
       },
       dup + "R and B are identical up to gain and offset); chromatic analysis requires independent colour data."},
      {"a constant plane",
       [](auto& im, auto&) {
         im = IndependentStar(48, 48);
         im.G.Fill(300);
       },
       "A colour channel has no measurable spatial variation."},
      {"green = red + noise far below the pixel noise",
       [](auto& im, auto&) {
         im = IndependentStar(48, 48);
         im.G = im.R;
         // Noise of 0.05 is a hundredth of the sigma 5 in the plane itself. The copy is no longer
         // exact, yet its difference from red is much too small for two separate exposures.
         AddGaussianNoise(im.G, 0.05, 9);
       },
       "star.fits contains nearly duplicate RGB planes: the R-G difference after gain/offset correction is "},
      {"independent noisy planes of one star", [](auto& im, auto&) { im = IndependentStar(64, 64); }, kPass},
      {"an inverted plane",
       [](auto& im, auto&) {
         im = IndependentStar(64, 64);
         // Also exactly linear in red, but with gain -1 and offset 5000. It passes, so only a
         // positive gain counts as duplication.
         for (int y = 0; y < 64; ++y)
           for (int x = 0; x < 64; ++x) im.B[y][x] = 5000 - im.R[y][x];
       },
       kPass},
  };
  for (const TCase& c : cases) {
    TFitsRGBImage im;
    TFitsColorInfo info = ColourLayout();
    c.Make(im, info);
    const std::string message = OrvoErrorMessage([&] { ValidateColorInput(im, "/data/night 1/star.fits", info); });
    if (c.Message == kPass)
      EXPECT_EQ(message, kPass) << c.What;
    else
      EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << c.What << ": " << message;
  }
}

TEST(ChromaticInput, NearlyDuplicateMessagePrintsTheShareAndBothRMS) {
  TFitsRGBImage im = IndependentStar(48, 48);
  im.G = im.R;
  AddGaussianNoise(im.G, 0.05, 9);
  const std::string message = OrvoErrorMessage([&] { ValidateColorInput(im, "star.fits", ColourLayout()); });
  // The text is searched in two pieces because the RMS figures between them depend on the
  // generated noise.
  EXPECT_NE(message.find(" RMS, below 32% of the independent pixel noise ("), std::string::npos) << message;
  EXPECT_NE(message.find(" RMS). The data look like a monochrome image stored as RGB; chromatic analysis requires "
                         "independent colour data."),
            std::string::npos)
      << message;
}

TEST(ChromaticInput, BorderNoiseSigmaEstimatesThePixelNoise) {
  // An image only 15 px wide and a constant one both give 0 instead of an exception, so callers
  // have to expect a sigma of 0.
  EXPECT_EQ(BorderNoiseSigma(TDoubleImage(15, 64, 1.0)), 0.0);
  EXPECT_EQ(BorderNoiseSigma(TDoubleImage(64, 64, 7.0)), 0.0);
  // The star in the middle does not disturb the band estimate.
  const TDoubleImage plane = StarPlane(128, 128, 5000, 4.0, 11);
  // The disc radius is 128 / 3 = 42.7 px around 63.5, which leaves about 20 px of border on each
  // side. Plateau pixels of 5000 in the estimate would swamp the noise of 4.
  EXPECT_NEAR(BorderNoiseSigma(plane), 4.0, 0.3);
}

// A disc without noise. The centre is fractional and differs in x and y, so rounding to whole
// pixels or swapping the axes would show.
TDoubleImage CleanDisc(double radius, double blur = 1.0) {
  TSyntheticDisc d;
  d.Radius = radius;
  d.CenterX = 60.3;
  d.CenterY = 66.8;
  d.EdgeBlurSigma = blur;
  return MakeSyntheticDisc(d);
}

TEST(ChromaticDisc, ThresholdStatsOfFlatTinyAndCleanDiscs) {
  // Nothing rises above the background, so no disc is found, but Background and Peak are still
  // reported.
  const TDiscStats flat = ThresholdDiscStats(TDoubleImage(64, 64, 100.0), 0.15);
  EXPECT_FALSE(flat.Valid);
  EXPECT_EQ(flat.Diameter, 0.0);
  EXPECT_EQ(flat.Background, 100.0);
  EXPECT_EQ(flat.Peak, 100.0);

  // Radius 2 covers pi x 4 = 12.6 px, too few for a valid disc. The diameter is reset to 0 while
  // the flux stays, so Valid has to be read before the other fields are used.
  const TDiscStats tiny = ThresholdDiscStats(CleanDisc(2.0, 0.0), 0.15);  // about 13 px above the threshold
  EXPECT_FALSE(tiny.Valid);
  EXPECT_EQ(tiny.Diameter, 0.0);
  EXPECT_GT(tiny.Flux, 0.0);

  const TDiscStats clean = ThresholdDiscStats(CleanDisc(40.0), 0.15);
  EXPECT_TRUE(clean.Valid);
  EXPECT_NEAR(clean.CenterX, 60.3, 0.05);
  EXPECT_NEAR(clean.CenterY, 66.8, 0.05);
  EXPECT_NEAR(clean.Diameter, 80.0, 2.0);
  EXPECT_NEAR(clean.Background, 100.0, 1e-9);
  EXPECT_TRUE(std::isinf(clean.SNR));  // no noise
  EXPECT_EQ(clean.DiameterSigma, 0.0);  // the edge-fit fields stay 0

  EXPECT_EQ(ThresholdDiscStats(TDoubleImage(15, 64, 1.0), 0.15).Peak, 0.0);  // too small: all zero
}

// The threshold is a fraction between background and peak, limited to 0.03 through 0.8. Values
// outside act exactly like the nearest limit, hence the exact comparisons.
TEST(ChromaticDisc, ThresholdIsClampedToItsRange) {
  const TDoubleImage image = CleanDisc(30.0, 3.0);  // soft edge: the diameter depends on the threshold
  const TDiscStats at08 = ThresholdDiscStats(image, 0.8);
  const TDiscStats at09 = ThresholdDiscStats(image, 0.9);
  EXPECT_EQ(at09.Diameter, at08.Diameter);
  EXPECT_EQ(at09.CenterX, at08.CenterX);
  // Shows that the equality above comes from the limit and not from a diameter that ignores the
  // threshold.
  EXPECT_NE(ThresholdDiscStats(image, 0.5).Diameter, at08.Diameter);
  EXPECT_EQ(ThresholdDiscStats(image, 0.01).Diameter, ThresholdDiscStats(image, 0.03).Diameter);
}

TEST(ChromaticDisc, AnalyzeCombinesTheEdgeFitAndBothThresholds) {
  const TDoubleImage image = CleanDisc(40.0);
  // The two extra thresholds are 0.75 and 1.25 times the given one, and only the lower is raised
  // to 0.03 in the record. For 0.02 that gives 0.015, stored as 0.03, and 0.025, so the "low"
  // value is the larger one here.
  const TDiscStats low = AnalyzeChromaticDisc(image, 0.02);
  EXPECT_EQ(low.LowThreshold, 0.03);
  EXPECT_EQ(low.HighThreshold, 0.025);
  // 0.025 is used as 0.03: both diameters agree.
  EXPECT_TRUE(low.ThresholdDiametersValid);
  EXPECT_EQ(low.LowThresholdDiameter, low.HighThresholdDiameter);
  EXPECT_EQ(low.ThresholdSpread, 0.0);

  const TDiscStats s = AnalyzeChromaticDisc(image, 0.15);
  EXPECT_TRUE(s.Valid);
  EXPECT_NEAR(s.CenterX, 60.3, 0.1);
  EXPECT_NEAR(s.CenterY, 66.8, 0.1);
  EXPECT_NEAR(s.Diameter, 80.0, 2.5);  // the edge fit sits on the outer part of the soft edge
  EXPECT_GT(s.EdgeSamples, 0);
  // The centre error shrinks with the root of the number of edge points: 200 samples give a tenth
  // of the edge scatter.
  EXPECT_NEAR(s.CenterSigma, std::sqrt(2.0 / s.EdgeSamples) * s.EdgeScatter, 1e-12);
  EXPECT_NEAR(s.LowThreshold, 0.1125, 1e-12);
  EXPECT_NEAR(s.HighThreshold, 0.1875, 1e-12);
  EXPECT_TRUE(s.ThresholdDiametersValid);
  EXPECT_NEAR(s.LowThresholdDiameter, 80.0, 3.0);
  EXPECT_NEAR(s.HighThresholdDiameter, 80.0, 3.0);
  // Half the difference of the two diameters, so 81 and 79 px would give a spread of 1 px.
  EXPECT_NEAR(s.ThresholdSpread, 0.5 * std::fabs(s.LowThresholdDiameter - s.HighThresholdDiameter), 1e-12);
  EXPECT_NEAR(s.Background, 100.0, 1e-9);  // from the threshold pass

  const TDiscStats none = AnalyzeChromaticDisc(TDoubleImage(64, 64, 100.0), 0.15);
  EXPECT_FALSE(none.Valid);
  EXPECT_EQ(none.Diameter, 0.0);
}

TEST(ChromaticDisc, CommonPupilGeometryChecksItsArguments) {
  const TDoubleImage image = CleanDisc(40.0);
  const TDiscStats disc = AnalyzeChromaticDisc(image, 0.15);
  ASSERT_TRUE(disc.Valid);
  const std::string grid = "Invalid normalized pupil grid.";
  const std::string geometry = "Invalid pupil normalization geometry.";
  // Each copy spoils one field of a disc that is otherwise valid, so the exception can be traced
  // to that field.
  TDiscStats invalid = disc;
  invalid.Valid = false;
  TDiscStats small = disc;
  small.Diameter = 4.0;
  TDiscStats infinite = disc;
  infinite.Diameter = std::numeric_limits<double>::infinity();
  // The grid size has to be odd, more than 15, and hold the pupil with room to spare: 81 has its
  // centre at 40, so radius 40 fails, while 17 with centre 8 still takes 7.5. An invalid disc
  // combined with the even size 64 gives the geometry message, so the disc's Valid flag is checked
  // before the grid.
  struct TCase {
    const TDiscStats* Disc;
    int N;
    double R;
    const std::string* Message;
  } const cases[] = {
      {&disc, 65, 40, &grid},     {&disc, 64, 20, &grid},        {&disc, 15, 5, &grid},
      {&disc, 81, 40, &grid},     {&invalid, 65, 20, &geometry}, {&invalid, 64, 20, &geometry},
      {&disc, 65, 2, &geometry},  {&small, 65, 20, &geometry},   {&infinite, 65, 20, &geometry},
      {&disc, 17, 7.5, nullptr},
  };
  for (const TCase& c : cases) {
    const std::string message = OrvoErrorMessage([&] { CommonPupilGeometry(image, *c.Disc, c.N, c.R); });
    EXPECT_EQ(message, c.Message ? *c.Message : kPass) << c.N << " " << c.R;
  }
}

TEST(ChromaticDisc, CommonPupilGeometryPutsTheDiscOnTheGridCentre) {
  // Covers shrinking, 40 to 20 px and 45 to 12.5 px, as well as enlarging, 20 to 30 px.
  struct TCase {
    double SourceRadius;
    int N;
    double R;
  } const cases[] = {{40.0, 65, 20.0}, {40.0, 91, 30.0}, {20.0, 81, 30.0}, {45.0, 45, 12.5}};
  for (const TCase& c : cases) {
    const TDoubleImage image = CleanDisc(c.SourceRadius);
    const TDiscStats disc = AnalyzeChromaticDisc(image, 0.15);
    ASSERT_TRUE(disc.Valid);
    const TDoubleImage grid = CommonPupilGeometry(image, disc, c.N, c.R);
    ASSERT_EQ(grid.Width(), c.N);
    ASSERT_EQ(grid.Height(), c.N);
    // In the first case one grid step is about 40 / 20 = 2 source pixels, so the corner lies some
    // 64 px left of x = 60.3, outside the source image. It has to receive the background there,
    // not 0, or a false edge would appear.
    EXPECT_NEAR(grid[0][0], disc.Background, 1e-9);
    // Measuring the resampled disc with the same analysis closes the loop: it has to sit on the
    // centre, 32 for N = 65, with radius R.
    const TDiscStats again = AnalyzeChromaticDisc(grid, 0.15);
    ASSERT_TRUE(again.Valid) << c.N;
    const double centre = (c.N - 1) / 2.0;
    EXPECT_NEAR(again.CenterX, centre, 0.1) << c.N;
    EXPECT_NEAR(again.CenterY, centre, 0.1) << c.N;
    EXPECT_NEAR(again.Diameter / 2.0, c.R, 1.0) << c.N;
  }
}

TEST(ChromaticRecords, NamesPlanesAndDefaults) {
  EXPECT_EQ(ChromaticChannelName(ccBlue), "Blue");
  EXPECT_EQ(ChromaticChannelName(ccGreen), "Green");
  EXPECT_EQ(ChromaticChannelName(ccRed), "Red");
  // Values outside the enumeration fall through to "Red" instead of failing.
  EXPECT_EQ(ChromaticChannelName(static_cast<TChromaticChannel>(7)), "Red");
  EXPECT_EQ(ChromaticChannelName(static_cast<TChromaticChannel>(-1)), "Red");

  const TFitsRGBImage im = IndependentStar(16, 16);
  // Comparing addresses proves that a reference into the image is returned, so it must not be used
  // after the image is gone.
  EXPECT_EQ(&ChromaticChannelImage(im, ccBlue), &im.B);  // shared, not copied
  EXPECT_EQ(&ChromaticChannelImage(im, ccGreen), &im.G);
  EXPECT_EQ(&ChromaticChannelImage(im, ccRed), &im.R);

  const TChromaticInput in = DefaultChromaticInput();
  EXPECT_EQ(in.ApertureMm, 0.0);
  EXPECT_EQ(in.FocalLengthMm, 0.0);
  EXPECT_EQ(in.PixelSizeUm, 0.0);
  EXPECT_EQ(in.Binning, 1.0);
  EXPECT_EQ(in.Obstruction, 0.0);
  EXPECT_EQ(in.DiscThreshold, 0.15);
  EXPECT_EQ(in.WavelengthNm[ccBlue], 486.1);
  EXPECT_EQ(in.WavelengthNm[ccGreen], 546.1);
  EXPECT_EQ(in.WavelengthNm[ccRed], 656.3);
  // The weights add up to 1: 0.25 + 0.5 + 0.25.
  EXPECT_EQ(in.SpectralWeight[ccBlue], 0.25);
  EXPECT_EQ(in.SpectralWeight[ccGreen], 0.5);
  EXPECT_EQ(in.SpectralWeight[ccRed], 0.25);
  EXPECT_EQ(in.Solver.SORIterations, DefaultChromaticSolverOptions().SORIterations);
  EXPECT_TRUE(in.Solver.RemoveTilt);

  // Declared without braces, so the zeros have to come from the record's own initialisers; the
  // hand-filled records in the focus tests rely on this too.
  const TChromaticResult none;
  EXPECT_FALSE(none.Valid);
  EXPECT_TRUE(none.Notes.empty());
  EXPECT_EQ(none.Channels[ccRed].Intra.Diameter, 0.0);
}

}  // namespace

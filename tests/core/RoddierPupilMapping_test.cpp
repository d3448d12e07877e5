/*
 * Maps synthetic INTRA and EXTRA discs of known centre and radius onto a common square image, then
 * measures the mapped discs again to see where they landed. Most tests start from the default
 * options, change a few fields and run the mapping on the same pair, whose discs lie 3 px apart.
 * Conditions that stop the mapping are expected as errors, while doubtful but usable results
 * appear as text in the notes. The last tests call the resampling and the gradient correlation
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OrvoError.h"
#include "RoddierPupilGeometry.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

// A real defocused disc has a soft, diffraction-blurred edge; the mild blur
// keeps the bicubic resampling from shifting a razor-sharp edge by a few
// hundredths of a pixel, which would blur what these tests look at.
TSyntheticDisc MappingDisc() {
  TSyntheticDisc d;
  d.Width = 150;
  d.Height = 140;
  // The centre lies off the pixel grid and away from the image centre at (74.5, 69.5), so centring
  // takes a real sub-pixel resampling.
  d.CenterX = 73.37;
  d.CenterY = 69.21;
  d.Radius = 46.3;
  d.Obstruction = 0.3;
  d.Background = 50.0;
  d.Plateau = 1050.0;
  d.NoiseSigma = 10.0;  // 1 % of the plateau
  d.EdgeBlurSigma = 0.7;
  return d;
}

// Keeps the true disc parameters beside the rendered images, so a test can compare with them or
// render a variant.
struct TPair {
  TSyntheticDisc Intra, Extra;
  TDoubleImage IntraImage, ExtraImage;
};

// The EXTRA disc 3 px right of the INTRA disc.
TPair PairMovedRight() {
  TPair p;
  p.Intra = MappingDisc();
  p.Extra = p.Intra;
  p.Extra.CenterX += 3.0;
  // Noise repeated pixel by pixel in both images would favour a zero shift in the gradient
  // correlation, hence a separate seed.
  p.Extra.Seed = 5;
  p.IntraImage = MakeSyntheticDisc(p.Intra);
  p.ExtraImage = MakeSyntheticDisc(p.Extra);
  return p;
}

const char* kBiasNote = "gradient-correlation registration is biased on aberrated discs";

TEST(MapPairToCommonPupil, EachMethodCentresBothDiscs) {
  const TPair p = PairMovedRight();
  for (TRegistrationMethod method : {rmDiscCentroid, rmDiscEdge, rmGradientCorrelation}) {
    SCOPED_TRACE(RegistrationMethodText(method));
    TPupilMappingOptions o = DefaultPupilMappingOptions();
    o.Method = method;
    o.Obstruction = 0.3;
    TPupilMappingResult r;
    MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
    EXPECT_TRUE(r.Registered);
    EXPECT_EQ(r.Method, method);
    // The shift is the INTRA centre minus the EXTRA centre: 73.37 - 76.37 = -3. It is negative
    // because the EXTRA disc has to move left.
    EXPECT_NEAR(r.ShiftX, -3.0, 0.05);
    EXPECT_NEAR(r.ShiftY, 0.0, 0.05);
    EXPECT_TRUE(r.IntraDisc.Valid);
    EXPECT_TRUE(r.ExtraDisc.Valid);
    ASSERT_EQ(r.IntraImage.Width(), r.IntraImage.Height());
    ASSERT_TRUE(r.IntraImage.SameSize(r.ExtraImage));
    // The centre of n pixels counted from 0 is (n - 1) / 2; for an even n it falls between two
    // pixels, for example 7.5 for n = 16.
    const double c = (r.IntraImage.Width() - 1) / 2.0;
    TDiscMeasurement mi, me;
    ASSERT_TRUE(MeasureDiscRobust(r.IntraImage, 0.3, mi)) << mi.Reason;
    ASSERT_TRUE(MeasureDiscRobust(r.ExtraImage, 0.3, me)) << me.Reason;
    EXPECT_NEAR(mi.CenterX, c, 0.05);
    EXPECT_NEAR(mi.CenterY, c, 0.05);
    EXPECT_NEAR(me.CenterX, c, 0.05);
    EXPECT_NEAR(me.CenterY, c, 0.05);
    EXPECT_NEAR(mi.Radius, p.Intra.Radius, 0.1);
    EXPECT_GT(r.Score, 0.9);
    // Without scaling, the correlation method hands on the images of its own registration
    // unchanged. The disc methods leave that registration empty and take their centres from the
    // disc measurements.
    if (method == rmGradientCorrelation) {
      EXPECT_EQ(r.Notes, kBiasNote);
      EXPECT_EQ(r.IntraCenterX, r.Registration.IntraCenterX);
      EXPECT_EQ(r.Score, r.Registration.Score);
      EXPECT_EQ(r.IntraImage, r.Registration.IntraImage);
    } else {
      EXPECT_EQ(r.Notes, "");
      EXPECT_TRUE(r.Registration.IntraImage.Empty());
      const bool edge = method == rmDiscEdge;
      EXPECT_EQ(r.IntraCenterX, edge ? r.IntraDisc.CenterX : r.IntraDisc.CentroidX);
      EXPECT_EQ(r.ExtraCenterY, edge ? r.ExtraDisc.CenterY : r.ExtraDisc.CentroidY);
      EXPECT_DOUBLE_EQ(r.ShiftX, r.IntraCenterX - r.ExtraCenterX);
      // The mismatch is the distance between the shift from the centroids and the shift from the
      // edge circles. Shifts of (-3.00, 0.00) and (-2.96, 0.03) would give hypot(0.04, 0.03) =
      // 0.05 px.
      const double expected = std::hypot(
          (r.IntraDisc.CentroidY - r.ExtraDisc.CentroidY) - (r.IntraDisc.CenterY - r.ExtraDisc.CenterY),
          (r.IntraDisc.CentroidX - r.ExtraDisc.CentroidX) - (r.IntraDisc.CenterX - r.ExtraDisc.CenterX));
      EXPECT_NEAR(r.CenterMismatch, expected, 1e-12);
      // n = 2 floor(h): h from the disc nearest its border.
      EXPECT_EQ(r.IntraImage.Width() % 2, 0);
    }
  }
}

TEST(MapPairToCommonPupil, ShiftBeyondTheLimitIsANote) {
  const TPair p = PairMovedRight();
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.MaxShiftPx = 2;
  TPupilMappingResult r;
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  // The limit does not stop the mapping: the 3 px offset is reported and the images are still
  // produced.
  EXPECT_EQ(r.Notes, "disc offset 3.0 px exceeds max shift 2 px");
  EXPECT_FALSE(r.IntraImage.Empty());
  o.MaxShiftPx = 0;  // no limit
  // The same result object is used again, so the note of the previous call has to be cleared.
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  EXPECT_EQ(r.Notes, "");
}

TEST(MapPairToCommonPupil, WithoutRegistration) {
  const TPair p = PairMovedRight();
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.UseRegistration = false;
  o.Method = rmGradientCorrelation;  // ignored without registration
  TPupilMappingResult r;
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  EXPECT_FALSE(r.Registered);
  // Both images are resampled about one point, the mean of the two centroids: about (73.37 +
  // 76.37) / 2 = 74.87. The INTRA disc therefore lands 1.5 px left of the output centre and the
  // EXTRA disc 1.5 px right of it.
  const double mx = (r.IntraDisc.CentroidX + r.ExtraDisc.CentroidX) / 2.0;
  EXPECT_DOUBLE_EQ(r.IntraCenterX, mx);
  EXPECT_DOUBLE_EQ(r.ExtraCenterX, mx);
  EXPECT_EQ(r.ShiftX, 0.0);
  EXPECT_EQ(r.ShiftY, 0.0);
  EXPECT_EQ(r.Notes, "");
  EXPECT_TRUE(r.Registration.IntraImage.Empty());
  // The discs keep their offset: each 1.5 px from the centre.
  TDiscMeasurement mi;
  ASSERT_TRUE(MeasureDiscRobust(r.IntraImage, 0.0, mi));
  EXPECT_NEAR(mi.CenterX, (r.IntraImage.Width() - 1) / 2.0 - 1.5, 0.05);

  // One extra column is enough to be refused, because without registration the two pixel grids
  // must already correspond.
  TSyntheticDisc wider = p.Extra;
  wider.Width += 1;
  const TDoubleImage wide = MakeSyntheticDisc(wider);
  ExpectOrvoError([&] { MapPairToCommonPupil(r, p.IntraImage, wide, o); },
               "Without registration, paired images must have identical dimensions.");
  o.UseRegistration = true;
  o.Method = rmDiscCentroid;
  MapPairToCommonPupil(r, p.IntraImage, wide, o);  // registered pairs may differ in size
  EXPECT_TRUE(r.Registered);
}

TEST(MapPairToCommonPupil, DiscNearTheBorder) {
  // A small disc whose centroid lies 10.4 px from the left border gives
  // h = 8.4 and n = 16; at 9.6 px, h = 7.6 and n = 14 is refused.
  TSyntheticDisc d;
  d.Width = d.Height = 64;
  d.Radius = 6.0;
  d.Background = 0.0;
  d.Plateau = 1000.0;
  d.CenterY = 31.5;
  // This disc alone would allow h = 31.5 - 2 = 29.5 and n = 58. The disc near the border sets the
  // smaller size that both outputs share.
  TSyntheticDisc centred = d;
  centred.CenterX = 31.5;
  const TDoubleImage extra = MakeSyntheticDisc(centred);
  TPupilMappingResult r;
  d.CenterX = 10.4;
  MapPairToCommonPupil(r, MakeSyntheticDisc(d), extra, DefaultPupilMappingOptions());
  EXPECT_EQ(r.IntraImage.Width(), 16);
  EXPECT_EQ(r.ExtraImage.Width(), 16);
  d.CenterX = 9.6;
  const TDoubleImage intra = MakeSyntheticDisc(d);
  ExpectOrvoError([&] { MapPairToCommonPupil(r, intra, extra, DefaultPupilMappingOptions()); },
               "The disc is too close to the image border for centring.");
}

TEST(MapPairToCommonPupil, FailedDiscMeasurements) {
  const TPair p = PairMovedRight();
  const TDoubleImage blank(150, 140, 50.0);
  TPupilMappingResult r;
  const TPupilMappingOptions o = DefaultPupilMappingOptions();
  // With both images blank the error names INTRA, so that disc is reported first.
  ExpectOrvoError([&] { MapPairToCommonPupil(r, blank, blank, o); },
               "INTRA disc measurement failed: no disc above background");
  ExpectOrvoError([&] { MapPairToCommonPupil(r, p.IntraImage, blank, o); },
               "EXTRA disc measurement failed: no disc above background");

  // The correlation method goes on when the robust measurement fails.
  TPupilMappingOptions c = o;
  c.Method = rmGradientCorrelation;
  c.Obstruction = 0.9;  // the plateau annulus then lies outside the disc
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, c);
  // Here a failed measurement is recorded in the disc's own fields instead of being thrown, since
  // the correlation finds its centres by itself.
  EXPECT_FALSE(r.IntraDisc.Valid);
  EXPECT_EQ(r.IntraDisc.Reason, "plateau region too small");
  EXPECT_TRUE(r.Registered);
  EXPECT_NEAR(r.ShiftX, -3.0, 0.05);
  // Its own failures pass through.
  ExpectOrvoError([&] { MapPairToCommonPupil(r, blank, blank, c); }, "Cannot determine the INTRA disk center.");
}

TEST(MapPairToCommonPupil, ScalesMagnifyAboutTheDiscCentre) {
  const TPair p = PairMovedRight();
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.IntraScale = 0.8;
  o.ExtraScale = -1.0;  // counts as 1
  TPupilMappingResult r;
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  EXPECT_EQ(r.IntraScale, 0.8);
  // The result reports the scale that was applied, not the one that was asked for.
  EXPECT_EQ(r.ExtraScale, 1.0);
  TDiscMeasurement mi, me;
  // Flux scaling lifts the background as well, from 50 to about 78.1, while the step above it
  // grows from 1000 to 1562.5. The ratio below therefore compares differences from the background.
  ASSERT_TRUE(MeasureDiscRobust(r.IntraImage, 0.0, mi));
  ASSERT_TRUE(MeasureDiscRobust(r.ExtraImage, 0.0, me));
  // 0.8 * 46.3 = 37.04 px.
  EXPECT_NEAR(mi.Radius, 0.8 * p.Intra.Radius, 0.1);
  EXPECT_NEAR(me.Radius, p.Extra.Radius, 0.1);
  const double c = (r.IntraImage.Width() - 1) / 2.0;
  EXPECT_NEAR(mi.CenterX, c, 0.05);
  EXPECT_NEAR(mi.CenterY, c, 0.05);
  // Flux is preserved: the plateau rises by 1 / 0.8^2.
  EXPECT_NEAR((mi.Plateau - mi.Background) / (me.Plateau - me.Background), 1.0 / 0.64, 0.01);
}

TEST(MapPairToCommonPupil, CorrelationNotesWithAndWithoutScaling) {
  const TPair p = PairMovedRight();
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.Method = rmGradientCorrelation;
  TPupilMappingResult r;
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  EXPECT_EQ(r.Notes, kBiasNote);
  // The registration runs before the scaling and does not depend on it, so its size from this run
  // also holds for the next one. For m = 101, c = 50 and h = (50 - 2) * 0.9 = 43.2, which gives a
  // width of 86.
  const int m = r.Registration.IntraImage.Width();
  o.ExtraScale = 0.9;
  MapPairToCommonPupil(r, p.IntraImage, p.ExtraImage, o);
  // Notes are joined by a semicolon and a space, the scaling note first.
  EXPECT_EQ(r.Notes, std::string("correlation registration: pupil scaling applied as a second resampling; ") + kBiasNote);
  // h = min((c - 2) * 0.9, (c - 2) * 1) with c = (m - 1) / 2.
  EXPECT_EQ(r.IntraImage.Width(), 2 * static_cast<int>(std::floor(((m - 1) / 2.0 - 2.0) * 0.9)));
  TDiscMeasurement me;
  ASSERT_TRUE(MeasureDiscRobust(r.ExtraImage, 0.0, me));
  EXPECT_NEAR(me.Radius, 0.9 * p.Extra.Radius, 0.1);
}

TEST(RegistrationMethodText, Names) {
  EXPECT_EQ(RegistrationMethodText(rmDiscCentroid), "disc centroid");
  EXPECT_EQ(RegistrationMethodText(rmDiscEdge), "disc edge fit");
  EXPECT_EQ(RegistrationMethodText(rmGradientCorrelation), "gradient correlation (legacy)");
  // Values past either end of the enumeration must give a text too.
  EXPECT_EQ(RegistrationMethodText(static_cast<TRegistrationMethod>(7)), "unknown");
  EXPECT_EQ(RegistrationMethodText(static_cast<TRegistrationMethod>(-1)), "unknown");
}

// The other tests rely on these defaults. For instance, the limit of 40 px lets the 3 px offset
// pass without a note.
TEST(DefaultPupilMappingOptions, Values) {
  const TPupilMappingOptions o = DefaultPupilMappingOptions();
  EXPECT_EQ(o.Method, rmDiscCentroid);
  EXPECT_TRUE(o.UseRegistration);
  EXPECT_EQ(o.IntraScale, 1.0);
  EXPECT_EQ(o.ExtraScale, 1.0);
  EXPECT_EQ(o.MaxShiftPx, 40);
  EXPECT_EQ(o.SubPixelRadius, 1);
  EXPECT_EQ(o.SubPixelStep, 0.05);
  EXPECT_EQ(o.Obstruction, 0.0);
}

TEST(ResampleAboutCenter, WholePixelCopyFluxAndBicubic) {
  // The surface differs along x and y, so swapped axes or a copy that is off by one pixel would
  // show.
  TDoubleImage img(12, 10, 0.0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) img[y][x] = 100.0 * y + x + 0.5 * x * y;
  // Centre on (n - 1) / 2 plus a whole offset: a plain copy, clamped at the border.
  TDoubleImage out = ResampleAboutCenter(img, 9, false, 4.0 + 3.0, 4.0 - 1.0, 1.0);
  // Output column j reads x = j - 4 + 7 = j + 3 and row i reads y = i - 4 + 3 = i - 1. Row 0 asks
  // for y = -1 and gets the border row. The comparison is exact, so a whole-pixel offset must not
  // add rounding errors.
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j)
      EXPECT_EQ(out[i][j], img[std::clamp(i - 1, 0, 9)][std::clamp(j + 3, 0, 11)]) << i << "," << j;
  // An even size: (n - 1) / 2 = 3.5, so a centre at 5.5 copies too.
  out = ResampleAboutCenter(img, 8, true, 5.5, 4.5, 1.0);
  // Pixel (0, 0) reads x = 5.5 - 3.5 = 2 and y = 4.5 - 3.5 = 1.
  EXPECT_EQ(out[0][0], img[1][2]);

  // PreserveFlux with scale 2 divides every value by 4.
  const TDoubleImage flat(20, 20, 8.0);
  // The fractional centre makes the kernel interpolate; its weights must sum to 1 for a flat image
  // to stay flat.
  out = ResampleAboutCenter(flat, 16, true, 9.3, 10.1, 2.0);
  for (double v : out) EXPECT_NEAR(v, 2.0, 1e-12);
  out = ResampleAboutCenter(flat, 16, false, 9.3, 10.1, 2.0);
  for (double v : out) EXPECT_NEAR(v, 8.0, 1e-12);

  // Keys' kernel reproduces a quadratic surface exactly away from the border.
  TDoubleImage quad(30, 30, 0.0);
  auto f = [](double x, double y) { return 3.0 + 0.5 * x - 0.25 * y + 0.01 * x * x + 0.02 * x * y - 0.015 * y * y; };
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) quad[y][x] = f(x, y);
  // The output index runs 5 either side of the centre, which is 4 px in the source at scale 1.25.
  // The samples span x from 10.3 to 18.3 and y from 11.8 to 19.8, so the kernel never reaches the
  // border.
  out = ResampleAboutCenter(quad, 11, false, 14.3, 15.8, 1.25);
  for (int i = 0; i < 11; ++i)
    for (int j = 0; j < 11; ++j) EXPECT_NEAR(out[i][j], f((j - 5) / 1.25 + 14.3, (i - 5) / 1.25 + 15.8), 1e-9);
}

TEST(ResampleAboutCenter, InvalidParameters) {
  const TDoubleImage img(20, 20, 1.0);
  const std::string msg = "Invalid resampling parameters.";
  ExpectOrvoError([&] { ResampleAboutCenter(img, 16, true, 10, 10, 0.0); }, msg);
  ExpectOrvoError([&] { ResampleAboutCenter(img, 16, true, 10, 10, -1.0); }, msg);
  // A size of 7 is refused, while 8 is accepted in the last check below.
  ExpectOrvoError([&] { ResampleAboutCenter(img, 7, true, 10, 10, 1.0); }, msg);
  ExpectOrvoError([&] { ResampleAboutCenter(img, 16, true, std::nan(""), 10, 1.0); }, msg);
  ExpectOrvoError([&] { ResampleAboutCenter(TDoubleImage(), 16, true, 10, 10, 1.0); }, msg);
  // Converting 1e30 to int is undefined in C++, so such a coordinate has to be limited while it is
  // still a double.
  EXPECT_EQ(ResampleAboutCenter(img, 8, true, 1e30, -1e30, 1.0).Width(), 8);  // far away: border values
}

TEST(GradientCorrelationAtZero, Cases) {
  const TDoubleImage disc = MakeSyntheticDisc(MappingDisc());
  TDoubleImage negative = disc;
  for (double& v : negative) v = -v;
  EXPECT_NEAR(GradientCorrelationAtZero(disc, disc), 1.0, 1e-12);
  EXPECT_NEAR(GradientCorrelationAtZero(disc, negative), 1.0, 1e-12);  // magnitudes only
  // Pairs that cannot be compared score 0 instead of raising an error: unequal sizes, images 2 px
  // wide, and flat images, whose zero gradients would turn a normalised product into 0 / 0.
  EXPECT_EQ(GradientCorrelationAtZero(disc, TDoubleImage(10, 10, 0.0)), 0.0);
  EXPECT_EQ(GradientCorrelationAtZero(TDoubleImage(2, 30, 1.0), TDoubleImage(2, 30, 1.0)), 0.0);
  EXPECT_EQ(GradientCorrelationAtZero(TDoubleImage(30, 30, 1.0), TDoubleImage(30, 30, 1.0)), 0.0);
  const TPair p = PairMovedRight();
  const double moved = GradientCorrelationAtZero(p.IntraImage, p.ExtraImage);
  // The gradient sits mostly in the narrow disc edges, which a 3 px offset pulls apart. The mapped
  // pairs above must exceed this same 0.9, so the score tells aligned discs from shifted ones.
  EXPECT_LT(moved, 0.9);
  EXPECT_GT(moved, -1.0);
}

}  // namespace

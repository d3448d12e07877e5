/*
 * Checks how a star image is turned into a fit-ready plane and how scale and background are then
 * solved for it. Small helpers build synthetic images, derive a matching geometry and run
 * PreparePlane, so a test states just the settings it is about. The first group examines
 * background, noise, validity, variance and error messages of the prepared plane; the second feeds
 * the photometry solvers data built from a known scale and background and expects those numbers
 * back. Random images come from fixed seeds, and the tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "DiffractionObjective.h"
#include "OrvoText.h"

namespace {

TMeasurementPlane Plane(int width, int height, double value) {
  TMeasurementPlane plane = DefaultMeasurementPlane("p");
  plane.Image.Resize(width, height, value);
  plane.PitchXUm = plane.PitchYUm = 4.0;
  return plane;
}

// The axis is the centre of the pixel grid counted from pixel 0, so a width of 10 gives 4.5,
// between two pixels. Size and axis are all that is set here; the other members keep their initial
// values.
TPlaneGeometry GeometryOf(const TMeasurementPlane& plane) {
  TPlaneGeometry g;
  g.Width = plane.Image.Width();
  g.Height = plane.Image.Height();
  g.AxisX = (g.Width - 1) / 2.0;
  g.AxisY = (g.Height - 1) / 2.0;
  return g;
}

TObjectiveSettings Settings(TDiffractionVarianceModel model, TDiffractionCriterion criterion = dcLeastSquares) {
  TObjectiveSettings s = DefaultObjectiveSettings();
  s.VarianceModel = model;
  s.Criterion = criterion;
  return s;
}

// Without a variance argument an empty image is passed on, which dvmGiven rejects. Errors from
// PreparePlane pass through to the caller, so RaisedMessage can catch them.
TPreparedPlane Prepare(const TMeasurementPlane& plane, const TObjectiveSettings& settings, double radius,
                       const TDoubleImage& variance = {}) {
  TPreparedPlane prepared;
  PreparePlane(prepared, plane, GeometryOf(plane), settings, variance, radius);
  return prepared;
}

// Returns a text instead of failing when nothing is thrown, so a missing error appears as an
// ordinary string mismatch. An object not derived from std::exception is not caught and ends the
// test.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Background of Sigma around Level plus a bright disc of Radius at the centre.
TMeasurementPlane NoisyPlane(int size, double level, double sigma, double discRadius, std::uint32_t seed) {
  TMeasurementPlane plane = Plane(size, size, level);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  // The same centre as in GeometryOf, so the disc is concentric with the circle that PreparePlane
  // excludes from the background.
  const double c = (size - 1) / 2.0;
  // One noise value is drawn per pixel in row order, inside the disc as well. The background for a
  // given seed and size therefore does not depend on discRadius; changing the loop order or the
  // number of draws changes every image and may upset the tolerances below.
  for (int r = 0; r < size; ++r)
    for (int col = 0; col < size; ++col)
      plane.Image[r][col] = level + noise(rng) + (std::hypot(col - c, r - c) < discRadius ? 500.0 : 0.0);
  return plane;
}

TEST(DiffractionPhotometry, Texts) {
  EXPECT_EQ(CriterionText(dcLeastSquares), "weighted least squares");
  EXPECT_EQ(CriterionText(dcPoissonGauss), "Poisson-Gauss likelihood (deviance, gain + read noise)");
  // A value outside the enumeration must still yield a text: the criterion reads as least squares,
  // and the variance model 9 further down reads as the given image.
  EXPECT_EQ(CriterionText(static_cast<TDiffractionCriterion>(7)), "weighted least squares");
  EXPECT_EQ(VarianceModelText(dvmUniform), "uniform (unweighted)");
  EXPECT_EQ(VarianceModelText(dvmBackground), "background sigma (read-noise dominated)");
  EXPECT_EQ(VarianceModelText(dvmGainReadNoise), "photon + read noise (gain)");
  EXPECT_EQ(VarianceModelText(dvmGiven), "given variance image");
  EXPECT_EQ(VarianceModelText(dvmBalanced), "balanced planes (uniform per plane, ~ (disc radius x level)^2)");
  EXPECT_EQ(VarianceModelText(static_cast<TDiffractionVarianceModel>(9)), "given variance image");
  const TObjectiveSettings s = DefaultObjectiveSettings();
  EXPECT_EQ(s.VarianceModel, dvmBackground);
  EXPECT_EQ(s.Criterion, dcLeastSquares);
  // LegacyCriterion is off by default while background fitting and user weights are on; the tests
  // built on Settings rely on these defaults.
  EXPECT_TRUE(s.FitBackground && s.UserWeights && !s.LegacyCriterion);
}

TEST(DiffractionPhotometry, ExclusionRadius) {
  // 200 mm f/5 at 500 nm, 4 um pixels: margin 30 x 2.5 / 4 = 18.75 px.
  EXPECT_NEAR(BackgroundExclusionRadiusPx(200, 1000, 500, 0, 4), 18.75, 1e-12);
  // Defocus adds the radius of the blurred disc to the margin, regardless of its sign: 2 mm x 200
  // / 2000 = 0.2 mm = 200 um, or 50 px of 4 um, for a total of 68.75 px.
  EXPECT_NEAR(BackgroundExclusionRadiusPx(200, 1000, 500, -2, 4), 18.75 + 2 * 200 / 2000.0 * 1000 / 4, 1e-12);
  // A small margin is raised to 8 px.
  EXPECT_NEAR(BackgroundExclusionRadiusPx(200, 1000, 500, 0, 40), 8.0, 1e-12);
}

// The exclusion radius of 100 px covers the whole 10 x 10 image, so no pixel lies beyond it and
// the background has to come from the border. The interior of 1000 would show at once if it leaked
// into the sample.
TEST(DiffractionPhotometry, SmallPlaneTakesItsBackgroundFromTheFrame) {
  TMeasurementPlane plane = Plane(10, 10, 1000.0);
  TDoubleVector frame;
  // The frame is three pixels wide, which leaves a 4 x 4 interior and 100 - 16 = 84 samples. Their
  // values run from 10 to 16, so the median is well below the interior level.
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c)
      if (r < 3 || c < 3 || r >= 7 || c >= 7) {
        plane.Image[r][c] = 10.0 + (r * 10 + c) % 7;
        frame.push_back(plane.Image[r][c]);
      }
  ASSERT_EQ(frame.size(), 84u);
  const TPreparedPlane p = Prepare(plane, Settings(dvmBackground), 100.0);
  EXPECT_EQ(p.ValidCount, 100);
  EXPECT_EQ(p.Background, SampleMedian(frame));
  // The last 14 characters are exactly the sample count text; the part before them depends on the
  // measured sigma.
  EXPECT_EQ(p.NoiseText.substr(p.NoiseText.size() - 14), "from 84 pixels");
  EXPECT_TRUE(std::isnan(p.Reserved1) && std::isnan(p.Reserved2));
  EXPECT_EQ(p.Reserved3, 0.0);

  TMeasurementPlane masked = Plane(10, 10, 5.0);
  masked.Mask.Resize(10, 10, 1);
  // Clearing 37 of 100 pixels leaves 63, which is too few to be accepted. The radius of 1 keeps
  // the shortage of valid pixels the sole obstacle.
  for (int i = 0; i < 37; ++i) masked.Mask.Data()[i] = 0;
  EXPECT_EQ(RaisedMessage([&] { Prepare(masked, Settings(dvmBackground), 1.0); }),
            "PreparePlane: only 63 valid pixels");
}

TEST(DiffractionPhotometry, ConstantBackgroundUsesTheQuantisationNoise) {
  const TMeasurementPlane plane = Plane(32, 32, 7.0);
  const TPreparedPlane p = Prepare(plane, Settings(dvmBackground), 5.0);
  // The expected value is close to 1 / sqrt(12), the deviation of a rounding error spread evenly
  // over one unit, but differs from it in the ninth decimal (0.288675135). The comparison is
  // exact, so replacing the constant in the implementation by a value computed in full double
  // precision breaks this line.
  EXPECT_EQ(p.BackgroundSigma, 0.28867513889640756);
  EXPECT_EQ(p.BackgroundNote, "background constant (clipped or padded) - quantisation noise 0.29 ADU used");
  EXPECT_EQ(p.Variance[0][0], p.BackgroundSigma * p.BackgroundSigma);

  // A median deviation of zero with some outliers falls back to the RMS.
  TMeasurementPlane spiky = plane;
  // Ten pixels in the top row, far outside the 5 px radius, are raised by 10. They are about one
  // percent of the background, so more than half of the deviations from the median stay zero,
  // while the mean square does not.
  for (int i = 0; i < 10; ++i) spiky.Image[0][i] = 17.0;
  const TPreparedPlane q = Prepare(spiky, Settings(dvmUniform), 5.0);
  EXPECT_GT(q.BackgroundSigma, 0.0);
  // The expected number goes through the same formatter as the note, so the test fixes the wording
  // and the digits shown without depending on the exact RMS.
  EXPECT_EQ(q.BackgroundNote, "background median deviation zero (clipped or padded background?) - RMS deviation " +
                                  FormatFloat("0.###", q.BackgroundSigma) + " ADU used");
  // The uniform model still measures the background and writes its note, yet every pixel gets a
  // variance of 1 whatever that sigma is.
  EXPECT_EQ(q.NoiseText, "uniform (sigma = 1)");
  EXPECT_EQ(q.Variance[5][5], 1.0);
}

TEST(DiffractionPhotometry, SaturationAndMask) {
  TMeasurementPlane plane = NoisyPlane(24, 100.0, 2.0, 3.0, 3);
  plane.Image[12][12] = 4000.0;
  // One pixel sits exactly at the saturation level and its neighbour just above: both count as
  // saturated, so the limit itself is inclusive. The NaN in the corner is invalid without being
  // saturated, which makes three invalid pixels but a saturated count of two.
  plane.Image[12][13] = 4000.5;
  plane.Image[0][0] = std::numeric_limits<double>::quiet_NaN();
  plane.Saturation = 4000.0;
  TPreparedPlane p = Prepare(plane, Settings(dvmBackground), 6.0);
  EXPECT_EQ(p.SaturatedCount, 2);
  EXPECT_EQ(p.ValidCount, 24 * 24 - 3);
  EXPECT_EQ(p.Valid[12][12], 0);
  EXPECT_EQ(p.Valid[12][11], 1);

  // A level of zero or below switches the saturation test off. The two bright pixels become valid
  // again and the NaN remains the single loss.
  for (double level : {0.0, -5.0}) {
    plane.Saturation = level;
    p = Prepare(plane, Settings(dvmBackground), 6.0);
    EXPECT_EQ(p.SaturatedCount, 0);
    EXPECT_EQ(p.ValidCount, 24 * 24 - 1);
  }
  // The mask is filled with 1, meaning usable, and one pixel is cleared. Mask and NaN check add
  // up, hence two invalid pixels.
  plane.Mask.Resize(24, 24, 1);
  plane.Mask[3][4] = 0;
  p = Prepare(plane, Settings(dvmBackground), 6.0);
  EXPECT_EQ(p.Valid[3][4], 0);
  EXPECT_EQ(p.ValidCount, 24 * 24 - 2);
}

TEST(DiffractionPhotometry, GaussianBackgroundSigma) {
  const TMeasurementPlane plane = NoisyPlane(128, 250.0, 3.0, 10.0, 11);
  const TPreparedPlane p = Prepare(plane, Settings(dvmBackground), 16.0);
  // Some 16384 - 804 = 15580 pixels lie outside the radius. The median of that many samples with
  // sigma 3 scatters by about 1.25 x 3 / sqrt(15580) = 0.03, so the limit of 0.1 on the level
  // leaves a margin of three; the sigma is allowed 4 percent.
  EXPECT_NEAR(p.BackgroundSigma, 3.0, 0.04 * 3.0);
  EXPECT_NEAR(p.Background, 250.0, 0.1);
  EXPECT_TRUE(p.BackgroundNote.empty());
  EXPECT_GT(p.ValidCount - static_cast<int>(3.1416 * 16 * 16), 10000);
}

// The lowest background a fit may give: the measured level less its noise
// where the samples lie beyond the exclusion radius; from the frame of a
// small image, which may hold light of the star, zero (or a negative
// measured level) less the noise.
TEST(DiffractionPhotometry, LowestBackgroundOfThePreparedPlane) {
  const TPreparedPlane ring = Prepare(NoisyPlane(128, 250.0, 3.0, 10.0, 11), Settings(dvmBackground), 16.0);
  EXPECT_EQ(ring.LowestBackground, ring.Background - ring.BackgroundSigma);
  // A radius of 100 px exceeds the half diagonal of a 40 px image, so the frame is used. With a
  // sigma near 2, level 12 gives a bound of about 0 - 2 = -2, and level -6 gives about -6 - 2 =
  // -8.
  for (const double level : {12.0, -6.0}) {
    const TPreparedPlane frame = Prepare(NoisyPlane(40, level, 2.0, 6.0, 3), Settings(dvmBackground), 100.0);
    EXPECT_EQ(frame.LowestBackground, std::min(frame.Background, 0.0) - frame.BackgroundSigma) << level;
  }
  // A plane that was never prepared has no lower bound, so a fit on it is not restricted.
  EXPECT_EQ(TPreparedPlane{}.LowestBackground, -std::numeric_limits<double>::infinity());
}

TEST(DiffractionPhotometry, GainModel) {
  TMeasurementPlane plane = NoisyPlane(64, 300.0, 4.0, 6.0, 5);
  plane.Gain = 2.0;
  plane.Weight = 0.5;

  // No read noise: the background variance is the base.
  TPreparedPlane p = Prepare(plane, Settings(dvmGainReadNoise), 10.0);
  EXPECT_EQ(p.NoiseText, "photon noise (gain 2 e/ADU) + background sigma " +
                             FormatFloat("0.###", p.BackgroundSigma) + " ADU");
  const double base = p.BackgroundSigma * p.BackgroundSigma;
  // A signal of S ADU is 2S electrons with a variance of 2S in electrons squared; dividing by the
  // squared gain of 4 gives S / 2. For a disc pixel of about 500 ADU over a base near 16 this is
  // roughly 266 ADU squared. Signals below the background are cut to zero, so the variance cannot
  // fall under the base.
  EXPECT_NEAR(p.Variance[32][32], std::max(0.0, plane.Image[32][32] - p.Background) / 2.0 + base, 1e-12);
  EXPECT_EQ(p.Variance[0][1], std::max(0.0, plane.Image[0][1] - p.Background) / 2.0 + base);
  // ReadVariance is kept in electrons squared, while Variance is in ADU squared: the factor
  // between them is the squared gain, 2 x 2 = 4.
  EXPECT_NEAR(p.ReadVariance, base * 4.0, 1e-9);
  EXPECT_EQ(p.Gain, 2.0);
  EXPECT_EQ(p.Weight, 0.5);

  // A read noise of 8 e = 4 ADU explains the background: no sky term.
  plane.ReadNoise = 8.0;
  p = Prepare(plane, Settings(dvmGainReadNoise), 10.0);
  EXPECT_EQ(p.NoiseText, "photon noise (gain 2 e/ADU) + read noise 8 e");
  // Exactly 8 squared: once the read noise accounts for the background, the scatter of the
  // measured sigma no longer enters.
  EXPECT_EQ(p.ReadVariance, 64.0);

  // 1 e read noise against 8 e of background noise: the excess is sky.
  plane.ReadNoise = 1.0;
  p = Prepare(plane, Settings(dvmGainReadNoise), 10.0);
  const std::string prefix = "photon noise (gain 2 e/ADU) + read noise 1 e + sky noise ";
  ASSERT_EQ(p.NoiseText.substr(0, prefix.size()), prefix) << p.NoiseText;
  // The number between prefix and ending depends on the noise drawn, so both ends of the text are
  // compared and the number is left out.
  EXPECT_EQ(p.NoiseText.substr(p.NoiseText.size() - 31), " e (measured in the background)");
  // Undoes the sum inside ReadVariance: the 1 e read noise contributes 1, and the rest is sky,
  // divided by 4 to reach ADU squared. The read noise itself is 1 / 4 = 0.25 ADU squared, and both
  // together must give back the generated sigma of 4 ADU.
  const double sky = (p.ReadVariance - 1.0) / 4.0;  // ADU^2
  EXPECT_NEAR(std::sqrt(sky + 0.25), 4.0, 0.4);
  EXPECT_NEAR(p.Variance[0][1], std::max(0.0, plane.Image[0][1] - p.Background) / 2.0 + 0.25 + sky, 1e-9);

  TObjectiveSettings unweighted = Settings(dvmGainReadNoise);
  unweighted.UserWeights = false;
  // The plane still carries a weight of 0.5; with UserWeights off it is ignored and 1 takes its
  // place.
  EXPECT_EQ(Prepare(plane, unweighted, 10.0).Weight, 1.0);
}

TEST(DiffractionPhotometry, GivenVariance) {
  const TMeasurementPlane plane = NoisyPlane(16, 10.0, 1.0, 2.0, 9);
  TDoubleImage variance(16, 16, 2.5);
  TPreparedPlane p = Prepare(plane, Settings(dvmGiven), 4.0, variance);
  EXPECT_EQ(p.NoiseText, "given variance image");
  EXPECT_EQ(p.Variance, variance);
  // Invalid pixels may hold anything.
  TMeasurementPlane masked = plane;
  masked.Mask.Resize(16, 16, 1);
  masked.Mask[2][2] = 0;
  variance[2][2] = -1.0;
  EXPECT_NO_THROW(Prepare(masked, Settings(dvmGiven), 4.0, variance));
}

TEST(DiffractionPhotometry, ErrorTexts) {
  const TMeasurementPlane plane = NoisyPlane(20, 10.0, 1.0, 2.0, 7);
  TMeasurementPlane gained = plane;
  gained.Gain = 1.5;
  // Only the interior is valid and the disc covers it: no background.
  TMeasurementPlane interior = plane;
  // The 14 x 14 interior keeps 196 valid pixels, enough to pass the check on their number, but it
  // misses the 3 px frame completely. With the disc over everything, neither source of background
  // has a sample left.
  interior.Mask.Resize(20, 20, 0);
  for (int r = 3; r < 17; ++r)
    for (int c = 3; c < 17; ++c) interior.Mask[r][c] = 1;
  // A read noise whose square underflows, on a constant background.
  TMeasurementPlane underflow = Plane(20, 20, 4.0);
  underflow.Gain = 1.0;
  // The square would be 1e-400, below the smallest double, and becomes 0 although the read noise
  // itself is positive.
  underflow.ReadNoise = 1e-200;

  // Each case runs one faulty call and names the exact message. The lambdas capture the planes
  // above by reference and run inside this test, so those planes must stay alive until the loop is
  // done.
  struct TCase {
    const char* Name;
    std::function<void()> Run;
    std::string Message;
  } cases[] = {
      {"geometry",
       [&] {
         // PreparePlane is called directly because Prepare derives the geometry from the image,
         // and the two could then never disagree.
         TPreparedPlane p;
         TPlaneGeometry g = GeometryOf(plane);
         g.Width = 19;
         PreparePlane(p, plane, g, Settings(dvmBackground), {}, 3.0);
       },
       "PreparePlane: image and geometry differ in size"},
      {"no background", [&] { Prepare(interior, Settings(dvmBackground), 50.0); },
       "PreparePlane: no background pixels (image too small around the star)"},
      {"gain unknown", [&] { Prepare(plane, Settings(dvmGainReadNoise), 3.0); },
       "PreparePlane: gain unknown; enter the gain or use the background variance model"},
      {"variance missing", [&] { Prepare(plane, Settings(dvmGiven), 3.0); },
       "PreparePlane: variance image missing or of another size"},
      {"variance size", [&] { Prepare(plane, Settings(dvmGiven), 3.0, TDoubleImage(20, 19, 1.0)); },
       "PreparePlane: variance image missing or of another size"},
      {"variance zero",
       [&] {
         TDoubleImage v(20, 20, 1.0);
         v[10][10] = 0.0;
         Prepare(plane, Settings(dvmGiven), 3.0, v);
       },
       "PreparePlane: variance must be positive at valid pixels"},
      {"variance NaN",
       [&] {
         TDoubleImage v(20, 20, 1.0);
         // NaN compares false with everything, so a test for values at or below zero would let it
         // through; the check has to demand a value above zero. This pixel lies in the background,
         // the zero of the previous case inside the disc.
         v[1][1] = std::numeric_limits<double>::quiet_NaN();
         Prepare(plane, Settings(dvmGiven), 3.0, v);
       },
       "PreparePlane: variance must be positive at valid pixels"},
      {"Poisson without gain", [&] { Prepare(plane, Settings(dvmBackground, dcPoissonGauss), 3.0); },
       "PreparePlane: the Poisson-Gauss criterion needs the gain of the camera"},
      {"underflow, gain model", [&] { Prepare(underflow, Settings(dvmGainReadNoise), 3.0); },
       "PreparePlane: read noise and background sigma are zero"},
      {"underflow, Poisson", [&] { Prepare(underflow, Settings(dvmBackground, dcPoissonGauss), 3.0); },
       "PreparePlane: read noise and background sigma are zero (Poisson-Gauss criterion)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(RaisedMessage(c.Run), c.Message) << c.Name;
  // The counterpart of the gain errors: the same image with a gain of 1.5 is accepted by both the
  // gain model and the Poisson-Gauss criterion.
  EXPECT_NO_THROW(Prepare(gained, Settings(dvmGainReadNoise, dcPoissonGauss), 3.0));
}

// A smooth model with a few zero pixels and a mask.
void PhotometryFixture(TDoubleImage& model, TDoubleImage& variance, TByteMask& valid) {
  // Resize takes width before height, whereas pixels are addressed by row and then column. The
  // unequal sides of 12 and 10 reveal a mix-up of the two.
  model.Resize(12, 10);
  variance.Resize(12, 10);
  valid.Resize(12, 10, 1);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 12; ++c) {
      model[r][c] = std::exp(-((c - 5.5) * (c - 5.5) + (r - 4.2) * (r - 4.2)) / 6.0);
      // Variances from 1.0 to 1.4 in an uneven pattern make a weighted mean differ from a plain
      // one.
      variance[r][c] = 1.0 + 0.1 * ((r + 2 * c) % 5);
    }
  valid[0][3] = 0;
  valid[7][7] = 0;
}

TEST(DiffractionPhotometry, LeastSquaresPhotometry) {
  TDoubleImage model, variance;
  TByteMask valid;
  PhotometryFixture(model, variance, valid);
  TDoubleImage data(12, 10);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 12; ++c) data[r][c] = 1234.5 * model[r][c] + 87.25;
  // An outlier this large under the mask would ruin the 1e-12 agreement if the solver read even
  // one invalid pixel.
  data[7][7] = 1e9;  // invalid
  double scale = 0, background = 0;
  // Starts as true so that the later expectation of false proves that the solver writes the flag.
  bool clamped = true;
  FitPhotometry(model, data, variance, valid, true, 0.0, scale, background, clamped);
  EXPECT_NEAR(scale, 1234.5, 1e-12 * 1234.5);
  EXPECT_NEAR(background, 87.25, 1e-12 * 87.25);
  EXPECT_FALSE(clamped);
  // With the background held, the value passed in is returned bit for bit, and the scale alone is
  // solved for.
  FitPhotometry(model, data, variance, valid, false, 87.25, scale, background, clamped);
  EXPECT_NEAR(scale, 1234.5, 1e-12 * 1234.5);
  EXPECT_EQ(background, 87.25);

  // Anti-correlated data: the scale is clamped at 0.
  TDoubleImage inverted = data;
  // Negated data would need a scale of about -1234.5, which is not allowed for a star.
  for (double& v : inverted) v = -v;
  FitPhotometry(model, inverted, variance, valid, false, 0.0, scale, background, clamped);
  EXPECT_EQ(scale, 0.0);
  EXPECT_TRUE(clamped);

  // A model that is zero at every valid pixel.
  const TDoubleImage zero(12, 10, 0.0);
  // With no model signal the two-parameter equations are singular, since the scale has no effect.
  // The solver must then report scale 0, set the flag and leave the background as the mean
  // weighted by 1 / variance, or as the fixed value when it is held.
  FitPhotometry(zero, data, variance, valid, true, 0.0, scale, background, clamped);
  double sw = 0, sd = 0;
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 12; ++c)
      if (valid[r][c]) {
        sw += 1 / variance[r][c];
        sd += data[r][c] / variance[r][c];
      }
  EXPECT_EQ(scale, 0.0);
  EXPECT_TRUE(clamped);
  EXPECT_NEAR(background, sd / sw, 1e-12 * std::fabs(sd / sw));
  FitPhotometry(zero, data, variance, valid, false, 3.0, scale, background, clamped);
  EXPECT_EQ(scale, 0.0);
  EXPECT_EQ(background, 3.0);

  // A lowest background above the fitted one holds it there, and the scale
  // is that of the fixed background; one below it changes nothing.
  FitPhotometry(model, data, variance, valid, true, 0.0, scale, background, clamped, 90.0);
  double fixedScale = 0, fixedBackground = 0;
  FitPhotometry(model, data, variance, valid, false, 90.0, fixedScale, fixedBackground, clamped);
  EXPECT_EQ(background, 90.0);
  EXPECT_NEAR(scale, fixedScale, 1e-12 * fixedScale);
  EXPECT_LT(scale, 1234.5);
  FitPhotometry(model, data, variance, valid, true, 0.0, scale, background, clamped, 80.0);
  EXPECT_NEAR(background, 87.25, 1e-12 * 87.25);
  // With the scale clamped the background is the weighted mean, kept above it.
  FitPhotometry(zero, data, variance, valid, true, 0.0, scale, background, clamped, sd / sw + 5.0);
  EXPECT_TRUE(clamped);
  EXPECT_EQ(background, sd / sw + 5.0);
}

TEST(DiffractionPhotometry, DevianceDerivatives) {
  const double e = 0.8;  // switch level of a read variance of 1.6 e^2
  const double mu = 3.7;
  // Two counts lie above the switch level and three below it, including zero and a negative one,
  // where the logarithm of the plain Poisson deviance is undefined. None is within the step h of
  // 0.8, so no difference quotient straddles the switch.
  for (double y : {5.3, 1.9, 0.3, 0.0, -2.5}) {
    const TDevianceTerms t = PoissonDevianceTerms(y, mu, e);
    EXPECT_TRUE(std::isfinite(t.D)) << y;
    const double h = 1e-5;
    auto d = [&](double yy, double mm) { return PoissonDevianceTerms(yy, mm, e).D; };
    auto dy = [&](double yy, double mm) { return PoissonDevianceTerms(yy, mm, e).DY; };
    auto dmu = [&](double yy, double mm) { return PoissonDevianceTerms(yy, mm, e).DMu; };
    EXPECT_NEAR(t.DY, (d(y + h, mu) - d(y - h, mu)) / (2 * h), 1e-7) << y;
    EXPECT_NEAR(t.DMu, (d(y, mu + h) - d(y, mu - h)) / (2 * h), 1e-7) << y;
    // Second derivatives are compared with differences of the analytic first ones. Second
    // differences of D itself would divide rounding errors by h squared = 1e-10 and miss the
    // tolerance.
    EXPECT_NEAR(t.DYY, (dy(y + h, mu) - dy(y - h, mu)) / (2 * h), 1e-6) << y;
    EXPECT_NEAR(t.DMuMu, (dmu(y, mu + h) - dmu(y, mu - h)) / (2 * h), 1e-6) << y;
    EXPECT_NEAR(t.DMuY, (dmu(y + h, mu) - dmu(y - h, mu)) / (2 * h), 1e-6) << y;
  }
  // Continuous at the switch level, zero where the counts equal the expectation.
  EXPECT_NEAR(PoissonDevianceTerms(e * (1 + 1e-12), mu, e).D, PoissonDevianceTerms(e * (1 - 1e-12), mu, e).D, 1e-9);
  EXPECT_NEAR(PoissonDevianceTerms(mu, mu, e).D, 0.0, 1e-15);
  // A vanishing expectation is raised to 1e-6.
  EXPECT_EQ(PoissonDevianceTerms(2.0, -1.0, e).D, PoissonDevianceTerms(2.0, 1e-6, e).D);
}

TEST(DiffractionPhotometry, PoissonPhotometry) {
  TDoubleImage model, variance;
  TByteMask valid;
  PhotometryFixture(model, variance, valid);
  const double gain = 1.7, readVariance = 9.0;
  TDoubleImage data(12, 10);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 12; ++c) data[r][c] = 850.0 * model[r][c] + 41.5;
  // The data equal the model exactly at scale 850 and background 41.5, so the deviance has its
  // minimum of zero there and the fits below have a known target.
  EXPECT_NEAR(PoissonDeviance(model, data, valid, gain, readVariance, 850.0, 41.5), 0.0, 1e-12);

  struct TStart {
    double Scale, Background;
  } starts[] = {{1.0, 0.0}, {2000.0, 60.0}, {-5.0, std::numeric_limits<double>::quiet_NaN()}};
  // A start far too low, one too high and one that is unusable (negative scale, NaN background)
  // must all reach the same minimum.
  for (const TStart& s : starts) {
    double scale = s.Scale, background = s.Background;
    bool clamped = true;
    FitPhotometryPoisson(model, data, valid, gain, readVariance, true, 40.0, scale, background, clamped);
    EXPECT_NEAR(scale, 850.0, 1e-9 * 850.0) << s.Scale;
    EXPECT_NEAR(background, 41.5, 1e-9 * 41.5) << s.Scale;
    EXPECT_FALSE(clamped);
  }
  double scale = 100.0, background = 0.0;
  bool clamped = true;
  FitPhotometryPoisson(model, data, valid, gain, readVariance, false, 41.5, scale, background, clamped);
  EXPECT_NEAR(scale, 850.0, 1e-9 * 850.0);
  EXPECT_EQ(background, 41.5);

  // A lowest background above the best one holds it at that level with the
  // scale of that fixed background.
  for (const TStart& s : starts) {
    // The starts fall on both sides of the bound of 45: background 0 is below it, 60 above it, and
    // the third is NaN. The reference fit holds 45 from the outset.
    double bounded = s.Scale, level = s.Background, fixedScale = 100.0, fixedLevel = 0.0;
    FitPhotometryPoisson(model, data, valid, gain, readVariance, true, 40.0, bounded, level, clamped, 45.0);
    FitPhotometryPoisson(model, data, valid, gain, readVariance, false, 45.0, fixedScale, fixedLevel, clamped);
    EXPECT_EQ(level, 45.0) << s.Scale;
    EXPECT_NEAR(bounded, fixedScale, 1e-9 * fixedScale) << s.Scale;
  }

  // No signal: the scale ends exactly at 0.
  const TDoubleImage flat(12, 10, 41.5);
  // On a flat image the best scale is zero whether or not the background is free. The exact
  // comparison demands that the iteration lands on the limit rather than on a small remainder.
  for (bool fitBackground : {true, false}) {
    scale = 300.0;
    background = 30.0;
    FitPhotometryPoisson(model, flat, valid, gain, readVariance, fitBackground, 41.5, scale, background, clamped);
    EXPECT_EQ(scale, 0.0) << fitBackground;
    EXPECT_TRUE(clamped);
    EXPECT_NEAR(background, 41.5, 1e-9 * 41.5);
  }
}

TEST(DiffractionPhotometry, SampleMedian) {
  // An empty sample gives NaN instead of an error. For an even count the two middle values are
  // averaged: 1, 2, 4, 7 gives (2 + 4) / 2 = 3.
  TDoubleVector none;
  EXPECT_TRUE(std::isnan(SampleMedian(none)));
  TDoubleVector odd = {5, 1, 4, 2, 3};
  EXPECT_EQ(SampleMedian(odd), 3.0);
  TDoubleVector even = {7, 1, 4, 2};
  EXPECT_EQ(SampleMedian(even), 3.0);
}

}  // namespace

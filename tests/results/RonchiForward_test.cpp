#include "RonchiForward.h"

#include <gtest/gtest.h>

#include <cmath>

#include "OpticalAnalysisUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "SyntheticResults.h"
#include "SyntheticWavefront.h"

namespace {

TEST(RonchiForwardTest, Defaults) {
  const TRonchiOptics o = DefaultRonchiOptics();
  EXPECT_EQ(o.ApertureMm, 200);
  EXPECT_EQ(o.FocalLengthMm, 1000);
  EXPECT_EQ(o.WavelengthNm, 555);
  EXPECT_EQ(o.PassMode, rpmSinglePass);
  const TRonchiGrating g = DefaultRonchiGrating();
  EXPECT_EQ(g.LinesPerMm, 10);
  EXPECT_EQ(g.DistanceMm, -2.5);
  EXPECT_EQ(g.Profile, rpSquare);
  EXPECT_EQ(g.Softness, 0.08);
  const TRonchiPupilGeometry geo = DefaultRonchiGeometry(1);
  EXPECT_EQ(geo.Width, 3);
  EXPECT_EQ(geo.CenterX, 1);
  EXPECT_DOUBLE_EQ(geo.RadiusPx, 1.44);
  TRonchiOptics two = o;
  two.PassMode = rpmDoublePass;
  EXPECT_EQ(RonchiPassFactor(two), 2);
  EXPECT_EQ(RonchiPassFactor(o), 1);
}

// Rising edges (dark to clear) along the middle row of a Ronchigram.
std::vector<int> RisingEdges(const TDoubleImage& in, const TByteMask& mask, int row) {
  std::vector<int> edges;
  for (int x = 1; x < in.Width(); ++x)
    if (mask[row][x] && mask[row][x - 1] && in[row][x] > 0.5 && in[row][x - 1] <= 0.5) edges.push_back(x);
  return edges;
}

TEST(RonchiForwardTest, FlatWavefrontGivesStraightBandsOfTheGeometricPeriod) {
  // 200 mm / 1000 mm optic, the grating 2.5 mm inside focus with 10 lines/mm:
  // u = 0.0025 x, a band period of F / (|D| lpm) = 40 mm, 5 periods across.
  const TWavefrontResult r = FlatResult(201, 100, 0, 0.0);
  TRonchiOptics o = DefaultRonchiOptics();
  TRonchiGrating g = DefaultRonchiGrating();
  g.Softness = 0;
  double cx, cy, radius;
  ASSERT_TRUE(RonchiMaskPupil(r.Mask, cx, cy, radius));
  EXPECT_EQ(cx, 100);
  EXPECT_EQ(radius, 100.5);
  const double q = radius / 100;  // pixels per mm
  EXPECT_DOUBLE_EQ(RonchiGratingCoordinate(o, g, 40, 0, 0, 0), 0.1);
  for (double distance : {-2.5, 4.0}) {
    g.DistanceMm = distance;
    TDoubleImage in;
    std::string problem;
    ASSERT_TRUE(RonchigramFromWavefrontMap(o, g, r.SORMap, r.Mask, in, problem)) << problem;
    const std::vector<int> edges = RisingEdges(in, r.Mask, 100);
    const double period = 1000 / (std::fabs(distance) * 10) * q;
    ASSERT_GE(edges.size(), 2u);
    for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_NEAR(edges[i] - edges[i - 1], period, 1.0);
    // Straight bands along y (grating lines along y).
    for (int y = 0; y < 201; ++y)
      for (int x = 0; x < 201; ++x)
        if (r.Mask[y][x] && r.Mask[100][x]) {
          EXPECT_EQ(in[y][x], in[100][x]);
        }
  }
  // Five periods across the pupil for the default distance: the grating
  // phase runs from -2.5 to 2.5.
  g.DistanceMm = -2.5;
  EXPECT_NEAR(RonchiGratingCoordinate(o, g, 100, 0, 0, 0) * g.LinesPerMm -
                  RonchiGratingCoordinate(o, g, -100, 0, 0, 0) * g.LinesPerMm,
              5.0, 1e-12);
}

TEST(RonchiForwardTest, TransmissionBranches) {
  EXPECT_EQ(RonchiTransmission(0.25, rpSquare, 0.002), 0);  // f = 0.25 is not below 0.25
  EXPECT_EQ(RonchiTransmission(0.75, rpSquare, 0.002), 1);
  EXPECT_EQ(RonchiTransmission(-0.1, rpSquare, 0), 1);
  EXPECT_EQ(RonchiTransmission(0.5, rpSquare, -1), 0);
  // Just above 0.002 the blurred series: nearly hard, but not exactly 0 or 1.
  const double soft = RonchiTransmission(0.1, rpSquare, 0.0021);
  EXPECT_NEAR(soft, 1, 0.02);
  EXPECT_NE(RonchiTransmission(0.25, rpSquare, 0.0021), 0);
  // The blurred bars stay symmetric: T(u) + T(u + 1/2) = 1.
  for (double u : {0.0, 0.1, 0.3})
    EXPECT_NEAR(RonchiTransmission(u, rpSquare, 0.06) + RonchiTransmission(u + 0.5, rpSquare, 0.06), 1, 1e-12);
  EXPECT_GT(RonchiTransmission(0, rpSquare, 0.06), 0.9);
  // The series with s = 0.06 takes the harmonics 1 .. 15.
  double sum = 0;
  for (int k = 1; k <= 15; k += 2) sum += (((k - 1) / 2) % 2 == 0 ? 1 : -1) * std::exp(-2 * std::pow(M_PI * k * 0.06, 2)) / k * std::cos(2 * M_PI * k * 0.2);
  EXPECT_NEAR(RonchiTransmission(0.2, rpSquare, 0.06), std::clamp(0.5 + 2 / M_PI * sum, 0.0, 1.0), 1e-15);
  EXPECT_TRUE(std::isnan(RonchiTransmission(0.2, rpSquare, std::nan(""))));
  EXPECT_DOUBLE_EQ(RonchiTransmission(3, rpSine, 0.5), 1);
  EXPECT_NEAR(RonchiTransmission(2.5, rpSine, 0), 0, 1e-15);
}

TEST(RonchiForwardTest, InputProblemsInOrder) {
  const TRonchiOptics o = DefaultRonchiOptics();
  const TRonchiGrating g = DefaultRonchiGrating();
  EXPECT_EQ(RonchiInputProblem(o, g), "");
  TRonchiOptics bad = o;
  bad.ApertureMm = 0;
  bad.FocalLengthMm = -1;  // the aperture is reported first
  EXPECT_EQ(RonchiInputProblem(bad, g), "Aperture must be greater than zero.");
  bad = o;
  bad.FocalLengthMm = 0;
  EXPECT_EQ(RonchiInputProblem(bad, g), "Focal length must be greater than zero.");
  bad = o;
  bad.Obstruction = 0.95;
  EXPECT_EQ(RonchiInputProblem(bad, g), "");
  bad.Obstruction = 0.951;
  EXPECT_EQ(RonchiInputProblem(bad, g), "Obstruction must be between 0 and 0.95.");
  bad.Obstruction = -0.01;
  EXPECT_EQ(RonchiInputProblem(bad, g), "Obstruction must be between 0 and 0.95.");
  TRonchiGrating gb = g;
  gb.LinesPerMm = 0;
  EXPECT_EQ(RonchiInputProblem(o, gb), "Grating density must be greater than zero.");
  gb = g;
  gb.DistanceMm = -1000;
  EXPECT_EQ(RonchiInputProblem(o, gb), "Grating distance from focus must be smaller than the focal length.");
  gb.DistanceMm = 999.99;
  EXPECT_EQ(RonchiInputProblem(o, gb), "");
  bad = o;
  bad.ApertureMm = std::nan("");
  EXPECT_EQ(RonchiInputProblem(bad, g), "");
}

TEST(RonchiForwardTest, MaskPupilGradientAndMapProblems) {
  // A single pupil pixel: radius 0.5 and a one-pixel Ronchigram.
  TDoubleImage map = CreateImage(5, 4, 0.0);
  TByteMask mask(5, 4, 0);
  mask[2][3] = 1;
  double cx, cy, r;
  ASSERT_TRUE(RonchiMaskPupil(mask, cx, cy, r));
  EXPECT_EQ(cx, 3);
  EXPECT_EQ(cy, 2);
  EXPECT_EQ(r, 0.5);
  TDoubleImage in;
  std::string problem;
  ASSERT_TRUE(RonchigramFromWavefrontMap(DefaultRonchiOptics(), DefaultRonchiGrating(), map, mask, in, problem));
  EXPECT_EQ(in.Width(), 5);
  EXPECT_GT(in[2][3], 0.5);  // the centre of the pupil lies on a clear stripe
  EXPECT_EQ(in[0][0], 0);    // background
  EXPECT_FALSE(RonchiMaskPupil(TByteMask(3, 3, 0), cx, cy, r));
  EXPECT_EQ(r, 0);
  // A mask with fewer rows than the map.
  EXPECT_FALSE(RonchigramFromWavefrontMap(DefaultRonchiOptics(), DefaultRonchiGrating(), map, TByteMask(5, 3, 1), in,
                                          problem));
  EXPECT_EQ(problem, "The pupil mask is empty.");
  EXPECT_TRUE(in.Empty());
  EXPECT_FALSE(SimulateRonchigramFromMap(DefaultRonchiOptics(), DefaultRonchiGrating(), map, mask, 0, 0, 0, 0, 1, in,
                                         problem));
  EXPECT_EQ(problem, "Invalid wavefront map for the Ronchigram.");
  TRonchiOptics noF = DefaultRonchiOptics();
  noF.FocalLengthMm = 0;
  EXPECT_FALSE(SimulateRonchigramFromMap(noF, DefaultRonchiGrating(), map, mask, 0, 0, 0, 0, 1, in, problem));
  EXPECT_EQ(problem, "Focal length must be greater than zero.");

  // Slopes: central inside, one-sided at the edge, 0 without an inside neighbour.
  TDoubleImage ramp = CreateImage(4, 3, 0.0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) ramp[y][x] = x * x + 10 * y;
  TByteMask m(4, 3, 1);
  m[0][1] = 0;
  TDoubleImage gx, gy;
  RonchiMapGradient(ramp, m, gx, gy);
  EXPECT_EQ(gx[1][1], (4 - 0) / 2.0);
  EXPECT_EQ(gx[1][3], 9 - 4);      // only the left neighbour
  EXPECT_EQ(gx[0][0], 0);          // (0, 1) is outside: no neighbour on the row
  EXPECT_EQ(gy[1][1], 10);         // only the lower neighbour, (1, 0) is outside
  EXPECT_EQ(gx[0][1], 0);          // outside pixels keep 0
  EXPECT_EQ(gy[1][2], 10);
}

TEST(RonchiForwardTest, ModalFormAgreesWithHandZernikes) {
  for (auto [n, m] : {std::pair{2, 0}, {2, 2}, {3, -1}, {4, 0}, {4, -2}, {6, 0}}) {
    for (auto [x, y] : {std::pair{0.3, -0.4}, {-0.7, 0.2}, {0.0, 0.5}}) {
      double v, dx, dy;
      RonchiZernikeValueGradient(n, m, x, y, v, dx, dy);
      EXPECT_NEAR(v, HandZernike(n, m, x, y, 0, 0, 1), 1e-12) << n << m;
      const double h = 1e-6;
      EXPECT_NEAR(dx, (HandZernike(n, m, x + h, y, 0, 0, 1) - HandZernike(n, m, x - h, y, 0, 0, 1)) / (2 * h), 1e-6);
      EXPECT_NEAR(dy, (HandZernike(n, m, x, y + h, 0, 0, 1) - HandZernike(n, m, x, y - h, 0, 0, 1)) / (2 * h), 1e-6);
    }
  }
  double v, dx, dy;
  RonchiZernikeValueGradient(2, 0, 0, 0, v, dx, dy);  // finite at the centre
  EXPECT_NEAR(v, -std::sqrt(3.0), 1e-12);
  EXPECT_EQ(dx, 0);
  RonchiZernikeValueGradient(13, 1, 0.5, 0.5, v, dx, dy);
  EXPECT_EQ(v, 0);
  RonchiZernikeValueGradient(3, 0, 0.5, 0.5, v, dx, dy);  // n - m odd
  EXPECT_EQ(v, 0);
  double r, dr, rr;
  RonchiRadialPolynomial(4, 0, 0.5, r, dr, rr);
  EXPECT_NEAR(r, 6 * 0.0625 - 6 * 0.25 + 1, 1e-15);
  EXPECT_NEAR(dr, 24 * 0.125 - 12 * 0.5, 1e-15);
  EXPECT_NEAR(rr, (6 * 0.0625 - 6 * 0.25) / 0.5, 1e-15);  // the constant term adds nothing
  EXPECT_EQ(RonchiFactorial(0), 1);
  EXPECT_EQ(RonchiFactorial(5), 120);

  // Rotating astigmatism 0 by 45 degrees turns it into astigmatism 45.
  const TRonchiModes rotated = RotateRonchiModes({RonchiMode(2, 2, 10), RonchiMode(4, 0, 3), RonchiMode(2, 2, 1)}, 45);
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_EQ(rotated[0].M, 2);
  EXPECT_NEAR(rotated[0].Coefficient, 0, 1e-12);
  EXPECT_EQ(rotated[1].M, -2);
  EXPECT_NEAR(rotated[1].Coefficient, 11, 1e-12);
  EXPECT_EQ(rotated[2].N, 4);
  EXPECT_EQ(rotated[2].Coefficient, 3);
  RonchiModalWavefront({RonchiMode(2, 0, 5), RonchiMode(3, 1, 0)}, 0.5, 0, v, dx, dy);
  EXPECT_NEAR(v, 5 * HandZernike(2, 0, 0.5, 0, 0, 0, 1), 1e-12);
}

TEST(RonchiForwardTest, ModalSimulationAndValidity) {
  const TRonchiOptics o = DefaultRonchiOptics();
  TRonchiGrating g = DefaultRonchiGrating();
  TDoubleImage in;
  TByteMask mask;
  std::string problem;
  TRonchiPupilGeometry geo = DefaultRonchiGeometry(64);
  geo.Supersample = 2;
  ASSERT_TRUE(SimulateRonchigram(o, g, geo, {}, 0.1, 0.8, in, mask, problem)) << problem;
  EXPECT_EQ(mask[32][32], 1);
  EXPECT_EQ(mask[0][0], 0);
  EXPECT_EQ(in[0][0], 0.1);
  EXPECT_GE(in[32][32], 0.1);
  EXPECT_LE(in[32][32], 0.9);
  EXPECT_FALSE(SimulateRonchigram(o, g, geo, {RonchiMode(2, 0, 1), RonchiMode(14, 0, 1)}, 0, 1, in, mask, problem));
  EXPECT_EQ(problem, "Zernike order 14 is above the Ronchi limit 12.");
  geo.RadiusPx = 0;
  EXPECT_FALSE(SimulateRonchigram(o, g, geo, {}, 0, 1, in, mask, problem));
  EXPECT_EQ(problem, "Invalid Ronchigram image geometry.");

  TRonchiValidity v = RonchiValidity(o, g);
  EXPECT_DOUBLE_EQ(v.LinesAcrossPupil, 5);
  EXPECT_DOUBLE_EQ(v.DiffractionShear, 555e-6 * 5 * 10);
  EXPECT_EQ(v.Message, "");
  g.LinesPerMm = 40;
  v = RonchiValidity(o, g);
  EXPECT_EQ(v.Message, Format("Diffraction orders of the grating are sheared by %.0f %% of the pupil (limit 10 %%): "
                              "the geometric Ronchi model is inaccurate, use a coarser grating.",
                              100 * v.DiffractionShear));
  g.LinesPerMm = 10;
  g.DistanceMm = 0.5;
  v = RonchiValidity(o, g);
  EXPECT_EQ(v.Message,
            "Only 1.0 grating lines across the pupil (minimum 2): low sensitivity, move the grating further from focus.");
}

TEST(RonchiForwardTest, RonchigramPicture) {
  const TWavefrontResult r = FlatResult(41, 20, 0, 0.0);
  TRGB24Image img;
  ASSERT_TRUE(ComposeRonchigramImage(r, true, 200, 1000, -2.5, 10, 82, 82, img));
  EXPECT_EQ(img.Width, 82);
  // Corner: outside the pupil, black; centre on a clear stripe.
  EXPECT_EQ(RGB24Line(img, 0)[0], 0);
  EXPECT_GT(RGB24Line(img, 41)[3 * 41], 200);
  // Nothing to show clears; a focal length of 0 is refused.
  EXPECT_FALSE(ComposeRonchigramImage(TWavefrontResult{}, true, 200, 1000, -2.5, 10, 82, 82, img));
  TWavefrontResult noMask = r;
  noMask.Mask.Fill(0);
  EXPECT_FALSE(ComposeRonchigramImage(noMask, true, 200, 1000, -2.5, 10, 82, 82, img));
  EXPECT_THROW(ComposeRonchigramImage(r, true, 200, 0, -2.5, 10, 82, 82, img), EOrvoError);
  // A distance beyond the focal length is clamped, a density of 0 counts as 1.
  EXPECT_TRUE(ComposeRonchigramImage(r, true, 0.5, 1000, -5000, 0, 10, 10, img));
}

TEST(RonchiForwardTest, PupilEdgeIsAnAntialiasedCircle) {
  // A grating so close to the focus that the whole pupil is clear: what is
  // drawn is the pupil alone, a 41-pixel mask on a 400-pixel picture.
  for (double obstruction : {0.0, 0.4}) {
    const TWavefrontResult r = FlatResult(41, 20, obstruction, 0.0);
    TRGB24Image img;
    ASSERT_TRUE(ComposeRonchigramImage(r, true, 200, 1000, 0.001, 1, 400, 400, img));
    double lit = 0;
    int partial = 0;
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 400; ++x) {
        const int g = RGB24Line(img, y)[3 * x];
        lit += g / 255.0;
        partial += g > 0 && g < 255;
      }
    // The disc of radius 20.5 map pixels (half the mask's span plus half a
    // pixel) is 200 picture pixels in radius; the edge is a ring of partly
    // covered pixels, not steps of map pixels.
    const double outer = 20.5 * 399 / 40.0;
    const double expected = M_PI * outer * outer * (1 - (obstruction > 0 ? 0.16 : 0.0));
    EXPECT_NEAR(lit / expected, 1.0, 0.03) << obstruction;
    EXPECT_GT(partial, 2 * M_PI * outer * 0.6) << obstruction;
  }
}

}  // namespace

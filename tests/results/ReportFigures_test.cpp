/*
 * Checks the figures of the report from small synthetic wavefronts whose results can be worked out
 * by hand. Map selection and value range come first, since the images and the profile are computed
 * from the selected map within the pupil mask. Images are then compared byte by byte or by single
 * grey levels, and curves are compared as the exact PDF operators appended to a content string.
 * Calculation errors are checked by their message text.
 */
#include "ReportFigures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "OpticalAnalysisUnit.h"
#include "OrvoText.h"
#include "ReportPdfWriter.h"
#include "WavefrontProfileUnit.h"
#include "TestSupport.h"

namespace {

// Builds a constant map. The default mask puts every sample in the pupil; passing 0 closes it, so
// a test can open single samples by hand.
TWavefrontResult Result(int w, int h, double fill, std::uint8_t maskFill = 1) {
  TWavefrontResult r;
  r.SORMap = CreateImage(w, h, fill);
  r.Mask = TByteMask(w, h, maskFill);
  return r;
}

// Counts lines by their ending, which separates the points of a curve, with one operator to a
// line, from grid lines, which end in " l S".
int CountLines(const std::string& content, const std::string& suffix) {
  int n = 0;
  for (const std::string& line : SplitLines(content))
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  return n;
}

TEST(ReportFigures, ReportMapFollowsTheSelectedMapRule) {
  TWavefrontResult r = Result(4, 3, 1.0);
  r.ModalMap = CreateImage(4, 3, 2.0);
  EXPECT_EQ(ReportMap(r, true)[0][0], 2.0);
  EXPECT_EQ(ReportMap(r, false)[0][0], 1.0);
  // Swapped dimensions have the same number of samples, so this shows that width and height are
  // compared and not the total. On a mismatch the SOR map is used instead of raising an error.
  r.ModalMap = CreateImage(3, 4, 2.0);
  EXPECT_EQ(ReportMap(r, true)[0][0], 1.0);
  r.ModalMap = TDoubleImage();
  EXPECT_EQ(ReportMap(r, true)[0][0], 1.0);
}

TEST(ReportFigures, MapRange) {
  TWavefrontResult r = Result(5, 4, 0.0, 0);
  r.SORMap[1][2] = -3;
  r.SORMap[2][3] = 9;  // outside the pupil
  r.SORMap[3][0] = 4;
  r.Mask[1][2] = r.Mask[3][0] = 1;
  double lo = 0, hi = 0;
  ReportMapRange(r, false, lo, hi);
  EXPECT_EQ(lo, -3);
  EXPECT_EQ(hi, 4);

  TWavefrontResult flat = Result(3, 3, 7.25);
  ReportMapRange(flat, true, lo, hi);
  // A flat map has no spread and later scaling would divide by zero, so the range is widened by
  // 0.5 to each side: 7.25 gives 6.75 to 7.75.
  EXPECT_EQ(lo, 6.75);
  EXPECT_EQ(hi, 7.75);

  EXPECT_EQ(OrvoErrorMessage([] {
              double a, b;
              ReportMapRange(Result(3, 3, 1.0, 0), false, a, b);
            }),
            "The pupil mask is empty.");
  EXPECT_EQ(OrvoErrorMessage([] {
              double a, b;
              ReportMapRange(TWavefrontResult(), false, a, b);
            }),
            "The pupil mask is empty.");
  // A mask smaller than the map only covers its own part.
  TWavefrontResult small = Result(6, 6, 1.0);
  small.Mask = TByteMask(2, 2, 1);
  small.SORMap[5][5] = 100;
  ReportMapRange(small, false, lo, hi);
  // The 100 lies outside the 2 by 2 mask and is ignored. What remains is flat at 1 and is widened
  // to 0.5 and 1.5.
  EXPECT_EQ(lo, 0.5);
  EXPECT_EQ(hi, 1.5);
}

// Grey follows 0.5 + 0.475 * cos(phase), so pupil samples stay between 6 and 249 and pure black is
// left for samples outside the pupil or without a value.
TEST(ReportFigures, InterferogramFringesAndRowOrder) {
  const int n = 21;
  TWavefrontResult r;
  r.SORMap = CreateImage(n, n, 0.0);
  r.Mask = MakeCircularMask(n, n, 10, 10, 10);
  r.SORMap[0][10] = 555.0 / 2;  // half a wave: the phase turns by pi
  const TReportImage img = BuildInterferogramImage(r, false, 0);  // 0 nm means 555 nm
  ASSERT_EQ(img.Width, n);
  ASSERT_EQ(img.Height, n);
  ASSERT_EQ(img.Rgb.size(), static_cast<std::size_t>(n * n * 3));
  auto grey = [&](int x, int mapRow) {
    const std::size_t k = (static_cast<std::size_t>(n - 1 - mapRow) * n + x) * 3;  // last map row first
    EXPECT_EQ(img.Rgb[k], img.Rgb[k + 1]);
    EXPECT_EQ(img.Rgb[k], img.Rgb[k + 2]);
    return static_cast<unsigned char>(img.Rgb[k]);
  };
  EXPECT_EQ(grey(10, 10), 249);  // round(255 * 0.975)
  EXPECT_EQ(grey(0, 0), 0);      // outside the pupil
  EXPECT_EQ(grey(10, 0), 6);     // round(255 * 0.025): dark fringe from the half wave
  // Five fringes across the diameter along x: dark where (x - cx) / R = +-0.2, +-0.6, +-1.
  EXPECT_EQ(grey(12, 10), 6);
  EXPECT_EQ(grey(14, 10), 249);
  EXPECT_EQ(grey(0, 10), 6);
  const TReportImage same = BuildInterferogramImage(r, false, 555);
  EXPECT_EQ(same.Rgb, img.Rgb);
  EXPECT_NE(BuildInterferogramImage(r, false, 600).Rgb, img.Rgb);

  // One pupil sample at the exact centre has no radius.
  TWavefrontResult centre = Result(3, 3, 0.0, 0);
  centre.Mask[1][1] = 1;
  EXPECT_EQ(OrvoErrorMessage([&] { BuildInterferogramImage(centre, false, 550); }), "The pupil mask is empty.");
  double lo, hi;
  ReportMapRange(centre, false, lo, hi);  // succeeds on it
  EXPECT_EQ(OrvoErrorMessage([] { BuildInterferogramImage(TWavefrontResult(), false, 550); }),
            "The wavefront for the interferogram is unavailable.");
  // A NaN sample in the pupil is drawn black.
  r.SORMap[10][10] = std::nan("");
  // The middle row is its own mirror image, so no flipping is needed in this index.
  EXPECT_EQ(static_cast<unsigned char>(BuildInterferogramImage(r, false, 555).Rgb[(10 * n + 10) * 3]), 0);
}

TEST(ReportFigures, MapImageColours) {
  // One row over [0, 8]: blue, the cyan side at t = 0.125 (255 * 0.5 rounds
  // half to even), green, red; a NaN sample and a sample outside are black.
  TWavefrontResult r = Result(6, 1, 0.0);
  // The 3 is masked out and the NaN is skipped, so the range comes from 0, 1, 4 and 8 alone. The 1
  // lies at t = 1 / 8, halfway from blue to cyan.
  const double values[] = {0, 1, 4, 8, std::nan(""), 3};
  for (int x = 0; x < 6; ++x) r.SORMap[0][x] = values[x];
  r.Mask[0][5] = 0;
  const TReportImage img = BuildMapImage(r, false);
  ASSERT_EQ(img.Rgb.size(), 18u);
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  const std::string expected("\x00\x00\xFF"
                             "\x00\x80\xFF"
                             "\x00\xFF\x00"
                             "\xFF\x00\x00"
                             "\x00\x00\x00"
                             "\x00\x00\x00",
                             18);
  EXPECT_EQ(img.Rgb, expected);
}

TEST(ReportFigures, ReportMtfUsesTheReportMap) {
  // A flat selected map over an aberrated SOR map: the filtered curves are
  // diffraction limited, the full ones fall below.
  const int n = 24;
  TWavefrontResult r;
  r.Mask = MakeCircularMask(n, n, 11.5, 11.5, 11);
  r.SORMap = CreateImage(n, n, 0.0);
  // A constant offset shifts the phase of the whole pupil equally and leaves the contrast alone,
  // so the measured curve must equal the theoretical one.
  r.ModalMap = CreateImage(n, n, 3.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) r.SORMap[y][x] = 0.004 * 555 * ((x - 11.5) * (x - 11.5) + (y - 11.5) * (y - 11.5));
  TDoubleVector f, t, m;
  ComputeReportMtf(r, true, 0, f, t, m);
  ASSERT_EQ(f.size(), 101u);
  EXPECT_FLOAT_EQ(f[7], 0.07f);
  for (int k = 0; k <= 100; ++k) {
    EXPECT_NEAR(m[k], t[k], 1e-12) << k;
    EXPECT_GE(t[k], 0.0);
    EXPECT_LE(t[k], 1.0);
  }
  EXPECT_EQ(t[0], 1.0);
  TDoubleVector f2, t2, m2;
  ComputeReportMtf(r, false, 0, f2, t2, m2);
  EXPECT_EQ(t2, t);  // the same pupil
  EXPECT_EQ(m2[0], 1.0);
  EXPECT_LT(m2[20], t2[20] - 0.05);
  TDoubleVector f3, t3, m3;
  ComputeReportMtf(r, false, 555, f3, t3, m3);  // 0 nm means 555 nm
  EXPECT_EQ(m3, m2);
  TWavefrontResult one = Result(3, 3, 0.0, 0);
  one.Mask[1][1] = 1;
  // A single sample has no extent and therefore no cut-off frequency to normalise by.
  EXPECT_EQ(OrvoErrorMessage([&] { ComputeReportMtf(one, false, 550, f, t, m); }),
            "The pupil mask is too small for MTF calculation.");
}

TEST(ReportFigures, ProfileRowWithAGap) {
  // Mask on the middle row only, with a hole in its middle: the section
  // runs across it with a gap.
  TWavefrontResult r = Result(3, 3, 0.0, 0);
  r.SORMap[1][0] = 5;
  r.SORMap[1][1] = 6;
  r.SORMap[1][2] = 7;
  r.Mask[1][0] = r.Mask[1][2] = 1;
  TDoubleVector pos, val;
  double plo, phi;
  int row = -1;
  ComputeHorizontalProfile(r, false, pos, val, plo, phi, &row);
  EXPECT_EQ(row, 1);
  // Positions are fractions of the pupil radius, measured from its centre. The masked middle
  // sample keeps its position but its value becomes NaN, which tells the drawing code to lift the
  // pen.
  ASSERT_EQ(pos, (TDoubleVector{-1, 0, 1}));
  ASSERT_EQ(val.size(), 3u);
  EXPECT_EQ(val[0], 5);
  EXPECT_TRUE(std::isnan(val[1]));
  EXPECT_EQ(val[2], 7);
  EXPECT_EQ(plo, 5);
  EXPECT_EQ(phi, 7);

  std::string content;
  DrawProfilePlot(content, pos, val, plo, phi, 74, 105, 465, 220);
  // Takes everything from the curve's colour setting to the end, so the comparison also covers the
  // reset of colour, dash and line width that later drawing relies on.
  const std::string curve = content.substr(content.find("0.05 0.45 0.10 RG 1.7 w [] 0 d\n"));
  EXPECT_EQ(curve,
            "0.05 0.45 0.10 RG 1.7 w [] 0 d\n"
            "74.0000 105.0000 m\nS\n"
            "539.0000 325.0000 m\nS\n"
            "0 0 0 rg 0 0 0 RG [] 0 d\n1 w\n");
  EXPECT_EQ(content.find("[3 3] 0 d"), std::string::npos);  // plo > 0: no zero line
  // Value labels on round values from plo to phi, right-aligned at the axis
  // ("5.0" is 9.73 points wide at 7 points); position labels -1.0 .. 1.0.
  EXPECT_NE(content.find("BT /F1 7.0000 Tf 58.2700 102.0000 Td (5.0) Tj ET"), std::string::npos);
  EXPECT_NE(content.find("BT /F1 7.0000 Tf 58.2700 322.0000 Td (7.0) Tj ET"), std::string::npos);
  EXPECT_NE(content.find("Td (5.2) Tj ET"), std::string::npos);
  EXPECT_NE(content.find("Td (-1.0) Tj ET"), std::string::npos);
  EXPECT_NE(content.find("BT /F1 8.0000 Tf 46.0000 329.0000 Td (OPD [nm]) Tj ET"), std::string::npos);
}

// The range spans zero here, so a dashed line appears at half height, 40 * 2 / 4 = 20. The NaN
// splits the curve into two strokes, each with its own starting point; the value 1 lands at 40 * 3
// / 4 = 30.
TEST(ReportFigures, ProfileZeroLineAndRuns) {
  const TDoubleVector pos = {-1, -0.5, 0, 0.5, 1};
  const TDoubleVector val = {-2, 2, std::nan(""), 1, 2};
  std::string content;
  DrawProfilePlot(content, pos, val, -2, 2, 0, 0, 100, 40);
  EXPECT_NE(content.find("0.45 G 0.7 w [3 3] 0 d 0.0000 20.0000 m 100.0000 20.0000 l S [] 0 d\n"),
            std::string::npos);
  const std::string curve = content.substr(content.find("0.05 0.45 0.10 RG"));
  EXPECT_EQ(curve,
            "0.05 0.45 0.10 RG 1.7 w [] 0 d\n"
            "0.0000 0.0000 m\n25.0000 40.0000 l\nS\n"
            "75.0000 30.0000 m\n100.0000 40.0000 l\nS\n"
            "0 0 0 rg 0 0 0 RG [] 0 d\n1 w\n");
}

TEST(ReportFigures, ProfileIsTheResultPagesSection) {
  // The report shows the numbers of the result page's profile: the same
  // row, range and values (one computation).
  TWavefrontResult r = Result(41, 41, 0.0, 0);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) {
      const double u = (x - 20) / 18.0, v = (y - 20) / 18.0;
      // A ring-shaped pupil with an outer radius of 18 samples and an obstruction of 0.3 of that,
      // since 0.09 is 0.3 squared.
      if (u * u + v * v <= 1 && u * u + v * v >= 0.09) r.Mask[y][x] = 1;
      r.SORMap[y][x] = 30 * (u * u + v * v) + 7 * u - 3 * v;
    }
  TWavefrontProfile view;
  BuildHorizontalWavefrontProfile(r.SORMap, r.Mask, view, -1);
  TDoubleVector pos, val;
  double plo, phi;
  int row = -1;
  ComputeHorizontalProfile(r, false, pos, val, plo, phi, &row);
  EXPECT_EQ(row, view.Row);
  EXPECT_EQ(plo, view.MinValue);
  EXPECT_EQ(phi, view.MaxValue);
  std::size_t k = 0;
  for (std::size_t j = 0; j < view.Valid.size(); ++j) {
    // The report's section begins at the first valid sample, while the view covers the whole row.
    // Skipping applies just until the first match; later invalid samples are gaps and must show up
    // as NaN.
    if (k == 0 && !view.Valid[j]) continue;  // before the pupil
    if (k >= pos.size()) break;
    EXPECT_EQ(pos[k], view.Positions[j]);
    if (view.Valid[j]) EXPECT_EQ(val[k], view.Values[j]);
    else EXPECT_TRUE(std::isnan(val[k]));
    ++k;
  }
  // Confirms that the view was long enough to compare every reported sample.
  EXPECT_EQ(k, pos.size());
  EXPECT_TRUE(std::isnan(val[pos.size() / 2]));  // the obstruction
}

// Each case fails at a different check: no map at all, a pupil without extent, and a pupil with
// usable extent but values that are not finite.
TEST(ReportFigures, ProfileErrors) {
  TDoubleVector pos, val;
  double plo, phi;
  auto err = [&](const TWavefrontResult& r) {
    return OrvoErrorMessage([&] { ComputeHorizontalProfile(r, true, pos, val, plo, phi); });
  };
  EXPECT_EQ(err(TWavefrontResult()), "The wavefront for the profile is unavailable.");
  TWavefrontResult one = Result(5, 5, 0.0, 0);
  one.Mask[2][2] = 1;
  EXPECT_EQ(err(one), "A valid radius cannot be determined from the pupil mask.");
  TWavefrontResult nan = Result(5, 2, std::nan(""));
  EXPECT_EQ(err(nan), "The wavefront map contains NaN or Inf.");
}

// The curves are straight lines, so each point follows from the plot area, which runs from 74 to
// 539 across and from 465 to 690 upwards.
TEST(ReportFigures, MtfPlot) {
  TDoubleVector f(101), t(101), m(101);
  for (int k = 0; k <= 100; ++k) {
    f[k] = k / 100.0;
    t[k] = 1 - f[k];
    m[k] = 0.5 * (1 - f[k]);
  }
  std::string content;
  DrawMtfPlot(content, f, t, m, 74, 465, 465, 225);
  const std::vector<std::string> lines = SplitLines(content);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0 0 0 rg 0 0 0 RG [] 0 d");
  EXPECT_EQ(lines[1], "1 1 1 rg 74.0000 465.0000 465.0000 225.0000 re f");
  EXPECT_EQ(lines[2], "0.88 G 0.4 w");
  EXPECT_EQ(lines[3], "74.0000 465.0000 m 74.0000 690.0000 l S");
  EXPECT_EQ(lines[4], "74.0000 465.0000 m 539.0000 465.0000 l S");
  EXPECT_NE(content.find("0 0 0 rg 0 0 0 RG [] 0 d\n1 w 74.0000 465.0000 m 539.0000 465.0000 l 539.0000 690.0000 l "
                         "74.0000 690.0000 l h S\n0 0 0 rg 0 0 0 RG [] 0 d\n"),
            std::string::npos);
  // The tick for 0.1 is at 74 + 46.5 = 120.5, and the label starts 7 points to its left.
  EXPECT_NE(content.find("BT /F1 7.0000 Tf 113.5000 449.0000 Td (0.1) Tj ET"), std::string::npos);
  EXPECT_NE(content.find("BT /F1 7.0000 Tf 49.0000 687.0000 Td (1.0) Tj ET"), std::string::npos);
  // The axis title centred under the axis.
  const double title = PdfTextWidth("Normalized spatial frequency", false, 8);
  EXPECT_NE(content.find("BT /F1 8.0000 Tf " + PdfNumber(74 + (465 - title) / 2) +
                         " 432.0000 Td (Normalized spatial frequency) Tj ET"),
            std::string::npos);
  std::string named;
  // Parentheses in the title have to be escaped in a PDF string, and the cut-off frequency is
  // rounded to a whole number.
  DrawMtfPlot(named, f, t, m, 74, 465, 465, 225, MtfFrequencyAxisTitle(360.36));
  EXPECT_NE(named.find("(Spatial frequency, normalized to the cut-off frequency D/\\(lambda f\\) = 360 cycles/mm)"),
            std::string::npos);
  EXPECT_NE(content.find("BT /F1 8.0000 Tf 50.0000 694.0000 Td (MTF) Tj ET"), std::string::npos);
  // The second theoretical point is f = 0.01: x = 74 + 4.65 = 78.65 and y = 465 + 225 * 0.99 =
  // 687.75. The measured curve starts at half height, 465 + 112.5 = 577.5.
  EXPECT_NE(content.find("0 0.25 0.90 RG 1.5 w [5 3] 0 d\n74.0000 690.0000 m\n78.6500 687.7500 l\n"),
            std::string::npos);
  EXPECT_NE(content.find("539.0000 465.0000 l\nS\n0.90 0 0 RG 1.7 w [] 0 d\n74.0000 577.5000 m\n"),
            std::string::npos);
  // Two unbroken curves of 101 points each give one move and 100 line segments apiece.
  EXPECT_EQ(CountLines(content, " m"), 2);
  EXPECT_EQ(CountLines(content, " l"), 200);
  EXPECT_NE(content.find("0 0.25 0.90 RG 1.5 w [5 3] 0 d 86.0000 714.0000 m 117.0000 714.0000 l S\n"
                         "0 0 0 rg 0 0 0 RG [] 0 d\nBT /F1 8.0000 Tf 122.0000 710.0000 Td (theoretical) Tj ET\n"
                         "0.90 0 0 RG 1.7 w [] 0 d 427.0000 714.0000 m 458.0000 714.0000 l S\n"
                         "0 0 0 rg 0 0 0 RG [] 0 d\nBT /F1 8.0000 Tf 463.0000 710.0000 Td (measured) Tj ET\n"),
            std::string::npos);
  // The legend is drawn last, so nothing drawn afterwards can cover it.
  EXPECT_TRUE(EndsText("Td (measured) Tj ET\n", content));
}

}  // namespace

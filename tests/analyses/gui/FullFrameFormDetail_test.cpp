/*
 * Checks how the MTF profile over field X is interpolated, merged and drawn, and what the detail
 * panel shows for one star. The two plain tests call static functions of the form with hand-made
 * points. The fixture tests work on the fixture's form: one puts solved stars in by hand, the
 * other loads a field and detects before it analyses, because the detail needs solved stars. The
 * plot checks recompute margins and scale from the picture size, so a change to the plot layout in
 * DrawProfile has to be repeated here.
 */
#include <QApplication>
#include <QDir>
#include <QComboBox>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FullFrameFieldFixture.h"
#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "PairSimulator.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "RoddierCore.h"
#include <QLabel>

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }


using FullFrameDetailTest = FullFrameFieldTest;


TEST(FullFrameProfile, MonotoneCubicStaysWithinItsPoints) {
  using F = TFullFrameForm;
  // The curve passes through its points but is no polyline: the straight line from -0.2 to 0.3
  // gives 0.7 - 0.3 * 0.2 / 0.5 = 0.58 at X = 0, and the curve must differ from that by more than
  // 0.001.
  const std::vector<double> x = {-0.8, -0.2, 0.3, 0.9}, y = {0.2, 0.7, 0.4, 0.6};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(F::ProfileValue(x, y, x[i]), y[i], 1e-12) << i;
  // A smooth curve, not the chord, between the points; the ends clamp.
  EXPECT_GT(std::fabs(F::ProfileValue(x, y, 0.0) - (0.7 + (0.4 - 0.7) * 0.2 / 0.5)), 1e-3);
  // Beyond the outer points the end value itself comes back, so the compare is exact: -1.0 lies
  // left of -0.8 and gives 0.2.
  EXPECT_EQ(F::ProfileValue(x, y, -1.0), 0.2);
  EXPECT_EQ(F::ProfileValue(x, y, 1.0), 0.6);
  // Two points give the straight line.
  const std::vector<double> x2 = {-0.5, 0.5}, y2 = {0.2, 0.8};
  EXPECT_NEAR(F::ProfileValue(x2, y2, 0.0), 0.5, 1e-12);
  // 0.25 is three quarters of the way from -0.5 to 0.5, so 0.2 + 0.6 * 0.75 = 0.65.
  EXPECT_NEAR(F::ProfileValue(x2, y2, 0.25), 0.65, 1e-12);
  // Points close in X with different values: a natural spline swings far
  // beyond them; this curve stays within the two ends of every interval.
  const std::vector<double> x3 = {-0.668, -0.6675, 0.0, 0.0004, 0.667}, y3 = {0.674, 0.93, 0.676, 0.2, 0.673};
  // The samples are about 0.00067 apart; sample 1001 falls near X = 0.00017, inside the 0.0004
  // wide drop from 0.676 to 0.2.
  for (int i = 0; i <= 2000; ++i) {
    const double v = -0.668 + (0.667 + 0.668) * i / 2000.0;
    // Finds the interval that holds v. The limit k + 2 keeps k + 1 a valid index, and a v equal to
    // an inner point stays with the interval on its left.
    std::size_t k = 0;
    while (k + 2 < x3.size() && x3[k + 1] < v) ++k;
    const double value = F::ProfileValue(x3, y3, v);
    // There is no tolerance, so even a tiny overshoot fails. Min and max are needed because the
    // values fall in some intervals and rise in others.
    EXPECT_GE(value, std::min(y3[k], y3[k + 1])) << v;
    EXPECT_LE(value, std::max(y3[k], y3[k + 1])) << v;
  }
  // A flat piece stays flat.
  const std::vector<double> x4 = {-0.5, 0.0, 0.5, 0.9}, y4 = {0.3, 0.3, 0.3, 0.9};
  // X = 0.25 lies between equal values but next to the climb to 0.9; a curve that took a slope
  // from that climb at X = 0.5 would bend away from 0.3.
  EXPECT_EQ(F::ProfileValue(x4, y4, 0.25), 0.3);
}

TEST(FullFrameProfile, StarsAtOneFieldXMergeIntoTheirMeanAndRange) {
  using F = TFullFrameForm;
  // Unsorted; -0.668 / -0.6675 / -0.66 within 0.02 of the first of them,
  // 0.0 and 0.015 too, 0.03 beyond 0.0 + 0.02 starts a point of its own.
  const std::vector<double> x = {0.03, -0.6675, 0.0, -0.668, 0.015, -0.66};
  const std::vector<double> y = {0.5, 0.9, 0.4, 0.7, 0.6, 0.8};
  // The 0.02 is measured from a group's first X, not from its latest member: 0.03 is just 0.015
  // away from 0.015, yet it opens a new point.
  const std::vector<TFullFrameProfilePoint> p = F::MergeProfilePoints(x, y, 0.02);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Count, 3);
  EXPECT_NEAR(p[0].X, (-0.668 - 0.6675 - 0.66) / 3, 1e-12);
  // Values stay with their X through the sorting: -0.668, -0.6675 and -0.66 carry 0.7, 0.9 and
  // 0.8, which gives the mean 0.8 and the range 0.7 to 0.9.
  EXPECT_NEAR(p[0].Value, 0.8, 1e-12);
  EXPECT_EQ(p[0].Low, 0.7);
  EXPECT_EQ(p[0].High, 0.9);
  EXPECT_EQ(p[1].Count, 2);
  EXPECT_NEAR(p[1].X, 0.0075, 1e-12);
  EXPECT_NEAR(p[1].Value, 0.5, 1e-12);
  EXPECT_EQ(p[2].Count, 1);
  EXPECT_EQ(p[2].X, 0.03);
  // One star has no spread, so both ends of its range equal its value.
  EXPECT_EQ(p[2].Low, 0.5);
  EXPECT_EQ(p[2].High, 0.5);
  EXPECT_TRUE(F::MergeProfilePoints({}, {}, 0.02).empty());
}

// Nine stars on a 3 x 3 grid, three at each field X (to within 0.001), as
// a star field of one wavefront gives them: every drawn curve stays within
// the values of the points around it and runs only between them.
TEST_F(FullFrameDetailTest, TheDrawnProfileStaysWithinItsStars) {
  // Index i is the same star here and in the columns of mtf; the rows of mtf are the values at 10,
  // 20 and 40 lp/mm.
  const std::vector<double> fieldX = {0.667, 0.0001, -0.668, 0.0, 0.6672, -0.6678, -0.0001, -0.6681, 0.6669};
  const double mtf[3][9] = {{0.930, 0.930, 0.930, 0.930, 0.929, 0.930, 0.930, 0.930, 0.930},
                            {0.840, 0.841, 0.841, 0.841, 0.840, 0.841, 0.841, 0.841, 0.841},
                            {0.674, 0.676, 0.674, 0.676, 0.673, 0.675, 0.676, 0.675, 0.675}};
  std::vector<std::pair<double, double>> xy;
  for (double x : fieldX) xy.emplace_back(x, 0.0);
  StarsAt(xy);
  for (std::size_t i = 0; i < fieldX.size(); ++i) {
    TFullFrameStar& s = form->Stars[i];
    // Status and MTF values are put in directly, so the profile can be drawn without running an
    // analysis.
    s.Status = ffsSolved;
    s.MTF10 = mtf[0][i];
    s.MTF20 = mtf[1][i];
    s.MTF40 = mtf[2][i];
  }
  form->pgResults->resize(1100, 600);
  form->ImageProfile->resize(900, 400);
  form->DrawProfile();
  const QImage p = form->ImageProfile->Picture().convertToFormat(QImage::Format_RGB32);
  p.save(QDir(TestOutputDir()).filePath(QStringLiteral("fullframe_profile_merged_plot.png")));
  // The plot's margins are 72 left, 24 right, 30 top and 56 bottom. A 900 x 400 picture leaves 804
  // x 314 pixels for the curves.
  const int pw = p.width() - 72 - 24, ph = p.height() - 30 - 56;
  // Field X from -1 to 1 spans the plot's width: -0.668 gives 72 + round(804 * 0.332 / 2) = 205.
  // Rows count downwards, so value 1 is row 30 and value 0 is row 30 + ph.
  const auto column = [&](double x) { return 72 + static_cast<int>(std::lround(pw * (x + 1) / 2)); };
  const auto row = [&](double y) { return 30 + ph - static_cast<int>(std::lround(ph * y)); };
  // Pixels of a series' colour: the pen, its points and bars (antialiased).
  const auto inSeries = [](QRgb c, int s) {
    // One channel must stand out while the other two stay low, which leaves out white, grey and
    // black pixels.
    const int r = qRed(c), g = qGreen(c), b = qBlue(c);
    if (s == 0) return r > 200 && g < 90 && b < 90;
    if (s == 1) return g > 90 && r < 60 && b < 60;
    return b > 200 && r < 90 && g < 90;
  };
  const int first = column(-0.668), last = column(0.667);
  for (int s = 0; s < 3; ++s) {
    const double lo = *std::min_element(mtf[s], mtf[s] + 9), hi = *std::max_element(mtf[s], mtf[s] + 9);
    int seen = 0;
    // Left of the legend, which sits at the top right.
    for (int x = 72; x < first + 200; ++x)
      for (int y = 30; y <= 30 + ph; ++y) {
        if (!inSeries(p.pixel(x, y), s)) continue;
        ++seen;
        // The 5 pixels of slack, here and in the row checks, leave room for the width of the pen
        // and the point marks.
        EXPECT_GE(x, first - 5) << "series " << s << ": nothing left of the first point";
        EXPECT_GE(y, row(hi) - 5) << "series " << s << " at column " << x;
        EXPECT_LE(y, row(lo) + 5) << "series " << s << " at column " << x;
      }
    // The right part starts at row 100, below the legend. In a 900 x 400 picture 0.93 is at row 52
    // and 0.84 at row 80, so a red or green pixel found here fails the check against row(lo); the
    // MTF 40 curve near row 132 is what gets counted.
    for (int x = first + 200; x <= last + 5; ++x)
      for (int y = 30 + 12 + 3 * 18 + 4; y <= 30 + ph; ++y)
        if (inSeries(p.pixel(x, y), s)) {
          ++seen;
          EXPECT_GE(y, row(hi) - 5) << "series " << s << " at column " << x;
          EXPECT_LE(y, row(lo) + 5) << "series " << s << " at column " << x;
        }
    // Without this count an empty plot would pass, since the checks above run only for pixels that
    // were found.
    EXPECT_GT(seen, (last - first) / 2) << "series " << s << " is drawn";
  }
}

TEST_F(FullFrameDetailTest, StarDetailCaptionsPicturesAndProfile) {
  LoadField(50, 20);
  form->btnDetectClick();
  form->btnAnalyzeClick();
  // The asserts end the test here if the analysis failed, before Stars[1] is indexed.
  ASSERT_TRUE(form->HasResult);
  ASSERT_EQ(form->CountSolvedStars(), 3);
  form->pgResults->resize(1100, 600);
  form->ImageStarWavefront->resize(200, 200);
  form->ImageStarInterferogram->resize(200, 200);
  form->ImageProfile->resize(700, 300);

  // With a wavelength of 0 the lambda figures fall back to 555 nm, so an RMS of 55.5 nm would read
  // 0.100 lambda. The value changes after the analysis, so the captions must follow the current
  // Instrument.
  for (double wavelength : {550.0, 0.0}) {
    form->Instrument.WavelengthNm = wavelength;
    form->ShowStarDetail(1);
    const TFullFrameStar& s = form->Stars[1];
    double rms = 0, pv = 0;
    CalculateDisplayedWavefrontMetrics(s.Wavefront, true, rms, pv);
    const double lambda = wavelength > 0 ? wavelength : 555.0;
    EXPECT_EQ(form->CurrentStar, 1);
    // Titles count stars from 1, so index 1 is "#2".
    EXPECT_EQ(form->LabelStarTitle->text(), QStringLiteral("Selected field star #2"));
    EXPECT_EQ(form->LabelStarRMS->text(),
              Q(Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda)));
    EXPECT_EQ(form->LabelStarPV->text(), Q(Format("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / lambda)));
    EXPECT_EQ(form->LabelStarStrehl->text(), Q(Format("Strehl ratio (SR): %.3f", StrehlFromRMS(rms, lambda))));
    EXPECT_EQ(form->LabelStarField->text(),
              Q(Format("Field position: X = %.4f, Y = %.4f, r = %.4f", form->NormalizedFieldX(s),
                       form->NormalizedFieldY(s), s.FieldRadius)));
    EXPECT_EQ(form->LabelStarMTF->text(), Q(Format("MTF: 10 lp/mm = %.3f, 20 lp/mm = %.3f, 40 lp/mm = %.3f",
                                                   s.MTF10, s.MTF20, s.MTF40)));
  }
  EXPECT_TRUE(form->ImageStarWavefront->HasPicture());
  EXPECT_TRUE(form->ImageStarInterferogram->HasPicture());
  EXPECT_EQ(form->ImageStarWavefront->Picture().size(), QSize(200, 200));
  form->pgResults->setCurrentWidget(form->TabStarResults);
  EXPECT_FALSE(SaveScreenshot(form->TabStarResults, QStringLiteral("fullframe_star_detail")).isEmpty());

  // A star that is not solved, or no star, clears the detail.
  form->Stars[0].Status = ffsError;
  form->ShowStarDetail(0);
  EXPECT_EQ(form->CurrentStar, -1);
  EXPECT_EQ(form->LabelStarTitle->text(), QStringLiteral("Selected field star: none"));
  EXPECT_FALSE(form->ImageStarWavefront->HasPicture());
  // The status is put back so that all three stars are solved again for the profile below.
  form->Stars[0].Status = ffsSolved;
  // Index 7 is past the three stars and must clear the detail too, without touching the list.
  form->ShowStarDetail(7);
  EXPECT_EQ(form->CurrentStar, -1);

  // The profile: values beyond 0..1 sit on the plot's edges.
  form->DrawProfile();
  ASSERT_TRUE(form->ImageProfile->HasPicture());
  form->pgResults->setCurrentWidget(form->TabResults);
  EXPECT_FALSE(SaveScreenshot(form->TabResults, QStringLiteral("fullframe_profile")).isEmpty());
  // All stars get the same out-of-scale values, so the two clamped curves run flat along the top
  // and bottom edges.
  for (TFullFrameStar& s : form->Stars) {
    s.MTF10 = 1.7;
    s.MTF40 = -0.4;
  }
  form->DrawProfile();
  const QImage p = form->ImageProfile->Picture().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(p.size(), form->ImageProfile->size());
  const int pw = p.width() - 72 - 24, ph = p.height() - 30 - 56;
  // The column of star 1's point, where the edge pixels must have the pure series colour.
  const int px = 72 + static_cast<int>(std::lround(pw * (form->NormalizedFieldX(form->Stars[1]) + 1) / 2));
  EXPECT_EQ(p.pixel(px, 30), qRgb(255, 0, 0)) << "MTF 10 above 1 on the top edge";
  EXPECT_EQ(p.pixel(px, 30 + ph), qRgb(0, 0, 255)) << "MTF 40 below 0 on the bottom edge";
}

}  // namespace

#include <QApplication>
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


TEST(FullFrameProfile, SplineLinearFallbackAndClamping) {
  using F = TFullFrameForm;
  const std::vector<double> x = {-0.8, -0.2, 0.3, 0.9}, y = {0.2, 0.7, 0.4, 0.6};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(F::ProfileValue(x, y, x[i]), y[i], 1e-12) << i;
  // A spline, not the chord, between the points; the ends clamp.
  EXPECT_GT(std::fabs(F::ProfileValue(x, y, 0.0) - (0.7 + (0.4 - 0.7) * 0.2 / 0.5)), 1e-3);
  EXPECT_EQ(F::ProfileValue(x, y, -1.0), 0.2);
  EXPECT_EQ(F::ProfileValue(x, y, 1.0), 0.6);
  // Two points give the straight line.
  const std::vector<double> x2 = {-0.5, 0.5}, y2 = {0.2, 0.8};
  EXPECT_NEAR(F::ProfileValue(x2, y2, 0.0), 0.5, 1e-12);
  EXPECT_NEAR(F::ProfileValue(x2, y2, 0.25), 0.65, 1e-12);
  // Two stars at the same X: no spline, linear pieces (left value on the
  // zero-width interval).
  const std::vector<double> x3 = {-0.5, 0.0, 0.0, 0.5}, y3 = {0.2, 0.4, 0.9, 0.1};
  EXPECT_NEAR(F::ProfileValue(x3, y3, -0.25), 0.3, 1e-12);
  EXPECT_NEAR(F::ProfileValue(x3, y3, 0.25), 0.5, 1e-12);
  EXPECT_TRUE(std::isfinite(F::ProfileValue(x3, y3, 0.0)));
}

TEST_F(FullFrameDetailTest, StarDetailCaptionsPicturesAndProfile) {
  LoadField(50, 20);
  form->btnDetectClick();
  form->btnAnalyzeClick();
  ASSERT_TRUE(form->HasResult);
  ASSERT_EQ(form->CountSolvedStars(), 3);
  form->pgResults->resize(1100, 600);
  form->ImageStarWavefront->resize(200, 200);
  form->ImageStarInterferogram->resize(200, 200);
  form->ImageProfile->resize(700, 300);

  for (double wavelength : {550.0, 0.0}) {
    form->Instrument.WavelengthNm = wavelength;
    form->ShowStarDetail(1);
    const TFullFrameStar& s = form->Stars[1];
    double rms = 0, pv = 0;
    CalculateDisplayedWavefrontMetrics(s.Wavefront, true, rms, pv);
    const double lambda = wavelength > 0 ? wavelength : 555.0;
    EXPECT_EQ(form->CurrentStar, 1);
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
  form->Stars[0].Status = ffsSolved;
  form->ShowStarDetail(7);
  EXPECT_EQ(form->CurrentStar, -1);

  // The profile: values beyond 0..1 sit on the plot's edges.
  form->DrawProfile();
  ASSERT_TRUE(form->ImageProfile->HasPicture());
  form->pgResults->setCurrentWidget(form->TabResults);
  EXPECT_FALSE(SaveScreenshot(form->TabResults, QStringLiteral("fullframe_profile")).isEmpty());
  for (TFullFrameStar& s : form->Stars) {
    s.MTF10 = 1.7;
    s.MTF40 = -0.4;
  }
  form->DrawProfile();
  const QImage p = form->ImageProfile->Picture().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(p.size(), form->ImageProfile->size());
  const int pw = p.width() - 72 - 24, ph = p.height() - 30 - 56;
  const int px = 72 + static_cast<int>(std::lround(pw * (form->NormalizedFieldX(form->Stars[1]) + 1) / 2));
  EXPECT_EQ(p.pixel(px, 30), qRgb(255, 0, 0)) << "MTF 10 above 1 on the top edge";
  EXPECT_EQ(p.pixel(px, 30 + ph), qRgb(0, 0, 255)) << "MTF 40 below 0 on the bottom edge";
}

}  // namespace

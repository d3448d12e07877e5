// The optimal defocus dialog, driven offscreen with QTest.
#include "DefocusCalculatorUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "GuiLayout.h"
#include "GuiTestSupport.h"

namespace {

// Each test gets a newly built and shown dialog, so no typed text, chosen value or Calculated flag
// carries over from one test to the next. The tests work the dialog's public controls and then
// read back its labels, memo and stored results.
class DefocusCalculator : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite: Qt needs an application object before a widget
  // can be constructed.
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    form_ = std::make_unique<TDefocusCalculatorForm>();
    // The apply and close tests check that the window disappears, which proves something only if
    // it was visible at the start.
    form_->show();
    QApplication::processEvents();
  }
  // Pending events are handled before returning, so the expectations that follow a click do not
  // run while work is still queued.
  void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
  }
  // Key clicks insert at the cursor, so the old text has to go first; otherwise typing 10 into a
  // field holding 30 would leave both numbers in it. The edit must be enabled to take the keys.
  static void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  QColor MemoColour() const { return form_->memRecommendation->palette().color(QPalette::Text); }
  std::unique_ptr<TDefocusCalculatorForm> form_;
};

// The expected numbers follow from the dialog's start values. At f/5, 555 nm and 30 waves the
// defocus is 8 * 5 * 5 * 0.000555 * 30 = 3.33 mm to each side, and 3.33 mm / 5 = 666 um, divided
// by 2.9 um, gives a disc of 229.7 px.
TEST_F(DefocusCalculator, DefaultsShowThePlanInGreen) {
  EXPECT_EQ(form_->windowTitle(), "Optimal defocus calculation for the Roddier method");
  EXPECT_EQ(form_->LabelTitle->text(), "Optimal defocus calculator");
  EXPECT_EQ(form_->cbMethod->count(), 3);
  EXPECT_EQ(form_->cbMethod->currentText(), "SOR (TIE, solution A)");
  EXPECT_TRUE(form_->btnCalculate->isDefault());
  EXPECT_TRUE(ControlShowsHint(form_->edDefocusWaves));
  EXPECT_TRUE(ControlShowsHint(form_->btnSuggest));
  EXPECT_EQ(form_->lblFRatio->text(), "Focal ratio: ");
  EXPECT_EQ(form_->memRecommendation->toPlainText(), "Recommendation: enter the parameters and run the calculation.");
  EXPECT_EQ(form_->ChosenDefocusMm, 0.0);
  EXPECT_FALSE(form_->Calculated);

  Click(form_->btnCalculate);
  EXPECT_TRUE(form_->Calculated);
  EXPECT_EQ(form_->lblFRatio->text(), "Focal ratio: f/5.000");
  EXPECT_EQ(form_->lblEffectivePixel->text(), QString::fromUtf8("Effective pixel size: 2.900 µm"));
  EXPECT_EQ(form_->lblDefocusMm->text(), QString::fromUtf8("One-sided defocus: ± 3.33000 mm"));
  EXPECT_EQ(form_->lblTotalTravelMm->text(), "Total intra/extra travel: 6.66000 mm");
  EXPECT_EQ(form_->lblDiskDiameterPx->text(), "Target disc diameter: 229.7 px");
  EXPECT_EQ(form_->lblDiskRadiusPx->text(), "Target disc radius: 114.8 px");
  EXPECT_EQ(form_->lblEdgeBlur->text(), "Edge blur: 13 % R (14.8 px), F_8 = 0.07");
  EXPECT_EQ(form_->lblSampling->text(), QString::fromUtf8("Sampling: λN 2.78 µm, pixel 1.05 λN"));
  EXPECT_EQ(form_->lblGrid->text(), "SOR: no FFT grid (Poisson equation on the disc pixels)");
  EXPECT_EQ(form_->lblPlanes->text(), "Suggested W020: 26.1 waves (order 8: 15.0 waves, disc 200 px)");
  EXPECT_EQ(form_->memRecommendation->toPlainText(),
            "Recommended: W020 30 waves and the disc 230 px are within the range of the physical model (disc 150 - "
            "400 px, best 200 - 300 px, F_8 <= 0.2).");
  EXPECT_EQ(MemoColour(), QColor(0, 128, 0));
  EXPECT_NEAR(form_->ChosenDefocusMm, 3.33, 1e-12);
  // The stored results keep the precision that the labels round away: 229.655 here against 229.7
  // on screen.
  EXPECT_NEAR(form_->ChosenDiscPx, 229.655, 1e-3);
  SaveScreenshot(form_.get(), QStringLiteral("DefocusCalculator_SOR"));

  // A warning turns the memo maroon, a note navy.
  Type(form_->edDefocusWaves, QStringLiteral("10"));
  // 10 waves is below the 15 wave limit and shrinks the disc to about 77 px, so the plan carries
  // warnings.
  Click(form_->btnCalculate);
  EXPECT_EQ(MemoColour(), QColor(128, 0, 0));
  Type(form_->edDefocusWaves, QStringLiteral("18"));
  // 18 waves passes the 15 wave limit, but the disc of about 138 px is still under 150 px, which
  // is only a note.
  Click(form_->btnCalculate);
  EXPECT_EQ(MemoColour(), QColor(0, 0, 128));
}

TEST_F(DefocusCalculator, SuggestRaisesTheDefocusAndRecalculates) {
  Click(form_->btnSuggest);
  // The suggestion of 26.126 waves is rounded up to a tenth. Rounding to the nearest, 26.1, would
  // give a disc of 199.8 px and miss the 200 px target; 26.2 gives 200.6 px.
  EXPECT_EQ(form_->edDefocusWaves->text(), "26.2");
  EXPECT_TRUE(form_->Calculated);
  EXPECT_NEAR(form_->Plan.DefocusMm, 3.33 * 26.2 / 30, 1e-12);
  EXPECT_EQ(form_->lblDiskDiameterPx->text(), "Target disc diameter: 200.6 px");
}

TEST_F(DefocusCalculator, CommaAndPointReadAlike) {
  EXPECT_EQ(TDefocusCalculatorForm::ReadFloat(QStringLiteral(" 1,5 "), 0), 1.5);
  EXPECT_EQ(TDefocusCalculatorForm::ReadFloat(QStringLiteral("1.5"), 0), 1.5);
  // The second argument is the value returned when the text is not a number.
  EXPECT_EQ(TDefocusCalculatorForm::ReadFloat(QStringLiteral("abc"), 7), 7.0);
  for (const char* text : {"1,5", "1.5"}) {
    Type(form_->edBinning, QString::fromLatin1(text));
    EXPECT_EQ(form_->ReadInput().Binning, 1.5) << text;
  }
  // Whole numbers are rounded; an unreadable order is 8, a huge size stays in range.
  Type(form_->edZernikeOrder, QStringLiteral("x"));
  // Set directly because key clicks do not reach a disabled edit; ReadInput still reads the field,
  // as the size check below shows.
  form_->edCropPx->setText(QStringLiteral("1e300"));  // disabled for SOR
  const TDefocusInput in = form_->ReadInput();
  EXPECT_EQ(in.ZernikeOrder, 8);
  EXPECT_EQ(in.ImageSizePx, std::numeric_limits<std::int32_t>::max());
  // 11.6 becomes 12, so the value is rounded to the nearest whole number and not cut off at 11.
  Type(form_->edZernikeOrder, QStringLiteral("11,6"));
  EXPECT_EQ(form_->ReadInput().ZernikeOrder, 12);
}

// The near-focus field is enabled for multi-plane alone, the crop field for DM and multi-plane.
// Switching the method updates these fields and the hint at once, but fills in results only if a
// calculation is already on display.
TEST_F(DefocusCalculator, MethodChangeRecalculatesOnlyAfterACalculation) {
  EXPECT_FALSE(form_->edNearFocusWaves->isEnabled());
  EXPECT_FALSE(form_->edCropPx->isEnabled());
  form_->cbMethod->setCurrentIndex(dfmMultiPlane);
  QApplication::processEvents();
  EXPECT_TRUE(form_->edNearFocusWaves->isEnabled());
  EXPECT_TRUE(form_->lblNearFocusWaves->isEnabled());
  EXPECT_TRUE(form_->edCropPx->isEnabled());
  EXPECT_TRUE(form_->LabelHint->text().startsWith("Multi-plane: planes -dz"));
  EXPECT_FALSE(form_->Calculated);
  EXPECT_EQ(form_->lblPlanes->text(), "Suggested W020: ");

  form_->cbMethod->setCurrentIndex(dfmDM);
  QApplication::processEvents();
  EXPECT_FALSE(form_->edNearFocusWaves->isEnabled());
  EXPECT_TRUE(form_->edCropPx->isEnabled());
  EXPECT_TRUE(form_->LabelHint->text().startsWith("DM: diffraction model"));
  Click(form_->btnCalculate);
  EXPECT_TRUE(form_->lblGrid->text().startsWith("DM FFT grid "));
  SaveScreenshot(form_.get(), QStringLiteral("DefocusCalculator_DM"));

  // No click on Calculate here: the DM result is on display, so the switch itself has to produce
  // the multi-plane plan.
  form_->cbMethod->setCurrentIndex(dfmMultiPlane);
  QApplication::processEvents();
  EXPECT_TRUE(form_->Calculated);
  EXPECT_EQ(form_->lblPlanes->text(),
            QString::fromUtf8("Planes: ∓3.3300, ∓0.2220, 0 mm (near-focus disc 15.3 px); suggested outer W020 26.1 "
                              "waves"));
  EXPECT_TRUE(form_->lblGrid->text().startsWith("Multi-plane FFT grid "));
  SaveScreenshot(form_.get(), QStringLiteral("DefocusCalculator_MultiPlane"));

  // Zero near-focus waves is valid input. It removes the inner pair of planes and the near-focus
  // disc from the label.
  Type(form_->edNearFocusWaves, QStringLiteral("0"));
  Click(form_->btnCalculate);
  EXPECT_EQ(form_->lblPlanes->text(), QString::fromUtf8("Planes: ∓3.3300, 0 mm; suggested outer W020 26.1 waves"));

  // A grid that does not fit is a warning in the memo.
  Type(form_->edCropPx, QStringLiteral("20000"));
  Click(form_->btnCalculate);
  EXPECT_EQ(form_->lblGrid->text(), "Multi-plane FFT grid: does not fit (see the recommendation)");
  EXPECT_EQ(MemoColour(), QColor(128, 0, 0));
  SaveScreenshot(form_.get(), QStringLiteral("DefocusCalculator_MultiPlaneTooLarge"));
}

TEST_F(DefocusCalculator, ApplyRefusesInvalidInputAndClosesAfterASuccess) {
  // Must exist before the first click that can raise a message, since the test counts the messages
  // collected here.
  TDialogAnswers answers;
  Click(form_->btnCalculate);
  Type(form_->edApertureMm, QStringLiteral("0"));
  Click(form_->btnUseDefocus);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Invalid input values");
  EXPECT_EQ(answers.Messages[0].Text, "Aperture must be greater than zero.");
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(form_->result(), QDialog::Rejected);
  // A refused input clears the flag and the labels, but the chosen defocus and disc keep the
  // values of the last successful calculation.
  EXPECT_FALSE(form_->Calculated);
  EXPECT_EQ(form_->lblFRatio->text(), "Focal ratio: ");
  EXPECT_NEAR(form_->ChosenDefocusMm, 3.33, 1e-12);
  EXPECT_NEAR(form_->ChosenDiscPx, 229.655, 1e-3);

  // Invalid input before any success leaves the method change quiet.
  form_->cbMethod->setCurrentIndex(dfmDM);
  // The aperture is still 0, yet no second message appears, because the refused input cleared
  // Calculated and the switch therefore does not calculate.
  QApplication::processEvents();
  EXPECT_EQ(answers.Messages.size(), 1u);

  Type(form_->edApertureMm, QStringLiteral("250"));
  // Calculate is not clicked after the correction, so this button must run the calculation itself
  // before it closes the dialog.
  Click(form_->btnUseDefocus);
  EXPECT_EQ(answers.Messages.size(), 1u);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->result(), mrOK);
  // A 250 mm aperture makes the system f/4, hence the factor 16 and a defocus of 2.1312 mm in
  // place of 3.33 mm.
  EXPECT_NEAR(form_->ChosenDefocusMm, 8 * 16 * 555e-6 * 30, 1e-12);
}

TEST_F(DefocusCalculator, CloseCancels) {
  Click(form_->btnCalculate);
  Click(form_->btnClose);
  EXPECT_FALSE(form_->isVisible());
  // A finished calculation does not count as acceptance; leaving through Close still reports a
  // rejected dialog.
  EXPECT_EQ(form_->result(), QDialog::Rejected);
}

}  // namespace

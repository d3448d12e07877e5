// The manual disc measurement dialog: start values, clamps, edits, mouse,
// wheel and buttons, driven offscreen with QTest.
#include "ManualDiskMeasureUnit.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "RoddierCore.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

// Holds one dialog at a time and a copy of its image, since callers pass temporaries. Open may run
// repeatedly in a test: assigning form_ destroys the previous dialog, and pointers or references
// taken from it end there. At the end form_ is destroyed before image_, in reverse order of
// declaration.
class ManualDisc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
  void Open(const TDoubleImage& image, double initialDiameter) {
    image_ = image;
    form_ = std::make_unique<TManualDiskMeasureForm>();
    form_->SetSourceImage(image_, initialDiameter);
    form_->show();
    // Lets the pending show and layout events run; the scales and panel size read afterwards
    // depend on them.
    QApplication::processEvents();
  }
  // The display pixel of an image point.
  QPoint Display(double x, double y) const { return {form_->SourceToDisplayX(x), form_->SourceToDisplayY(y)}; }
  void Wheel(int delta, Qt::KeyboardModifiers modifiers) {
    const QPointF at(form_->ImageDisk->width() / 2.0, form_->ImageDisk->height() / 2.0);
    // The delta is passed as an angle in eighths of a degree, so 120 is one notch of 15 degrees.
    // The pixel delta stays null.
    QWheelEvent event(at, form_->ImageDisk->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(form_->ImageDisk, &event);
  }

  TDoubleImage image_;
  std::unique_ptr<TManualDiskMeasureForm> form_;
};

TEST_F(ManualDisc, StartValuesComeFromTheImageOrTheInitialDiameter) {
  Open(CreateImage(100, 80, 1.0), 0);
  // (100 - 1) / 2 = 49.5 and (80 - 1) / 2 = 39.5: midway between the first and last pixel index,
  // not half the size.
  EXPECT_EQ(form_->GetCenterX(), 49.5);
  EXPECT_EQ(form_->GetCenterY(), 39.5);
  EXPECT_EQ(form_->RadiusPx, 32.0);
  EXPECT_EQ(form_->edCenterX->text(), "49.50");
  EXPECT_EQ(form_->edCenterY->text(), "39.50");
  EXPECT_EQ(form_->edRadiusPx->text(), "32.00");
  EXPECT_EQ(form_->edDiameterPx->text(), "64.00");
  EXPECT_EQ(form_->windowTitle(), "Manual measurement of defocused intra disc");

  form_->SetSourceImage(image_, 4);  // not above 4: ignored
  EXPECT_EQ(form_->RadiusPx, 32.0);
  form_->SetSourceImage(image_, 4.5);
  EXPECT_EQ(form_->RadiusPx, 2.25);
  form_->SetSourceImage(image_, 300);  // a start value is not clamped
  EXPECT_EQ(form_->RadiusPx, 150.0);

  TManualDiskMeasureForm small;
  // One short side is enough for the refusal: 7 px wide although 20 px high.
  const TDoubleImage tiny = CreateImage(7, 20, 1.0);
  EXPECT_EQ(OrvoErrorMessage([&] { small.SetSourceImage(tiny, 0); }),
            "The intra-focal image is too small for manual measurement.");
}

// SetCenter limits the coordinates to 0 .. size - 1, here 99 and 79. SetRadius works from the
// present centre and limits the radius to min(x, y, 99 - x, 79 - y), which wins over the lower
// limit of 2. For (20, 40) that is min(20, 40, 79, 39) = 20.
TEST_F(ManualDisc, CentreAndRadiusStayInsideTheImage) {
  Open(CreateImage(100, 80, 1.0), 0);
  struct TCase {
    double X, Y, R;            // requested centre, then radius
    double CX, CY, Radius;     // result
  };
  const TCase cases[] = {
      {-5, 200, 10, 0, 79, 0},     // centre on the border: nothing fits around it
      {50, 40, 1, 50, 40, 2},      // radius raised to 2
      {50, 40, 100, 50, 40, 39},   // lowered to the nearest border (79 - 40)
      {1, 1, 10, 1, 1, 1},         // near a corner the largest radius is below 2
      {20, 40, 30, 20, 40, 20},
  };
  for (const TCase& c : cases) {
    // The centre has to be set first, because the radius limit is taken from it. The rows share
    // one dialog.
    form_->SetCenter(c.X, c.Y);
    EXPECT_EQ(form_->CenterX, c.CX) << c.X << "," << c.Y;
    EXPECT_EQ(form_->CenterY, c.CY) << c.X << "," << c.Y;
    form_->SetRadius(c.R);
    EXPECT_EQ(form_->RadiusPx, c.Radius) << c.X << "," << c.Y << " r " << c.R;
  }
  // Moving the centre does not clamp the radius again.
  form_->SetCenter(50, 40);
  form_->SetRadius(30);
  // From (10, 10) a radius of 30 reaches past the left and top borders. Whoever needs a circle
  // that fits has to call SetRadius after SetCenter.
  form_->SetCenter(10, 10);
  EXPECT_EQ(form_->RadiusPx, 30.0);
}

TEST_F(ManualDisc, TypedValuesAreReadWhenAFieldIsLeft) {
  Open(CreateImage(100, 80, 1.0), 0);
  form_->edRadiusPx->setText("12,5");
  // setText does not emit editingFinished, so the test emits it as leaving the field would.
  emit form_->edRadiusPx->editingFinished();
  EXPECT_EQ(form_->RadiusPx, 12.5);
  EXPECT_EQ(form_->edDiameterPx->text(), "25.00");
  form_->edCenterX->setText("abc");  // not a number: kept
  form_->edCenterY->setText(" 30.25 ");
  // One signal takes in both centre fields: the unreadable X falls back to 49.5 and its text is
  // rewritten, while the Y beside it is still accepted without its blanks.
  emit form_->edCenterX->editingFinished();
  EXPECT_EQ(form_->CenterX, 49.5);
  EXPECT_EQ(form_->CenterY, 30.25);
  EXPECT_EQ(form_->edCenterX->text(), "49.50");
  form_->edCenterX->setText("500");  // clamped
  emit form_->edCenterX->editingFinished();
  EXPECT_EQ(form_->CenterX, 99.0);
}

TEST_F(ManualDisc, MouseSetsCentreAndEdgeAndTheWheelTheRadius) {
  Open(CreateImage(100, 80, 1.0), 0);
  // Divisor of the tolerances below: a scale of 0 would make them infinite and let the comparisons
  // pass.
  ASSERT_GT(form_->ScaleX, 0);
  EXPECT_EQ(form_->ImageDisk->Picture().size(), form_->ImageDisk->DestRect().size());  // shown one to one

  // Left click: the centre at the clicked image point.
  QTest::mouseClick(form_->ImageDisk, Qt::LeftButton, Qt::NoModifier, Display(30, 25));
  // One display pixel spans 1 / ScaleX image pixels, so a click cannot hit an image point more
  // exactly than that.
  EXPECT_NEAR(form_->CenterX, 30, 1 / form_->ScaleX);
  EXPECT_NEAR(form_->CenterY, 25, 1 / form_->ScaleY);
  EXPECT_FALSE(form_->DraggingCenter);  // the release ends the drag

  // Left drag moves it along.
  QTest::mousePress(form_->ImageDisk, Qt::LeftButton, Qt::NoModifier, Display(30, 25));
  EXPECT_TRUE(form_->DraggingCenter);
  form_->ImageDiskMouseMove(Display(40, 35).x(), Display(40, 35).y());
  EXPECT_NEAR(form_->CenterX, 40, 1 / form_->ScaleX);
  QTest::mouseRelease(form_->ImageDisk, Qt::LeftButton, Qt::NoModifier, Display(40, 35));
  EXPECT_FALSE(form_->DraggingCenter);

  // Right click: the radius is the distance to the click.
  form_->SetCenter(50, 40);
  QTest::mouseClick(form_->ImageDisk, Qt::RightButton, Qt::NoModifier, Display(70, 40));
  EXPECT_NEAR(form_->RadiusPx, 20, 1 / form_->ScaleX);
  // Far outside near a corner: the largest radius that fits, not the distance.
  QTest::mouseClick(form_->ImageDisk, Qt::RightButton, Qt::NoModifier, Display(99, 79));
  // The click is about 62.6 px from (50, 40), but the bottom border at 79 leaves 39. The
  // comparison can be exact because this limit does not depend on the rounded click position.
  EXPECT_EQ(form_->RadiusPx, 39.0);
  // A middle click does nothing.
  QTest::mouseClick(form_->ImageDisk, Qt::MiddleButton, Qt::NoModifier, Display(10, 10));
  EXPECT_EQ(form_->CenterX, 50.0);
  EXPECT_EQ(form_->RadiusPx, 39.0);

  form_->SetRadius(20);
  // A notch changes the radius by 1, with Shift by 5: 20, 21, then 19 after two notches down, 24
  // and 19 again.
  Wheel(120, Qt::NoModifier);
  EXPECT_EQ(form_->RadiusPx, 21.0);
  Wheel(-120, Qt::NoModifier);
  Wheel(-120, Qt::NoModifier);
  EXPECT_EQ(form_->RadiusPx, 19.0);
  Wheel(120, Qt::ShiftModifier);
  EXPECT_EQ(form_->RadiusPx, 24.0);
  Wheel(-120, Qt::ShiftModifier);
  EXPECT_EQ(form_->RadiusPx, 19.0);
}

// A round disc stays round in a panel of another shape, and a wide image
// stays wide: one scale for both axes, the picture centred, nothing for the
// layout audit to call distorted.
TEST_F(ManualDisc, TheImageKeepsItsTrueAspectInAnyPanel) {
  struct {
    int Width, Height;
    QSize Dialog;
  } const cases[] = {{300, 300, QSize(900, 560)}, {300, 300, QSize(620, 700)}, {300, 200, QSize(700, 620)}};
  for (const auto& c : cases) {
    TSyntheticDisc disc;
    disc.Width = c.Width;
    disc.Height = c.Height;
    disc.CenterX = (c.Width - 1) * 0.5;
    disc.CenterY = (c.Height - 1) * 0.5;
    disc.Radius = 80;
    Open(MakeSyntheticDisc(disc), 160);
    form_->resize(c.Dialog);
    QApplication::processEvents();
    const QSize panel = form_->ImageDisk->size();
    // A panel with the image's own aspect would hide a stretched picture. Cross multiplication
    // compares the ratios without an integer division rounding the difference away.
    ASSERT_NE(panel.width() * c.Height, panel.height() * c.Width) << "the panel's own aspect";
    EXPECT_EQ(form_->ScaleX, form_->ScaleY);
    const QImage& picture = form_->ImageDisk->Picture();
    EXPECT_NEAR(static_cast<double>(picture.width()) / picture.height(), static_cast<double>(c.Width) / c.Height, 0.01);
    EXPECT_EQ(form_->ImageDisk->DestRect().size(), picture.size());
    // The green circle is as wide as it is high.
    int left = picture.width(), right = -1, top = picture.height(), bottom = -1;
    // Finds the bounding box of the pure green pixels. The limits start inverted, so without such
    // a pixel right stays -1 and the ASSERT below stops the test.
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x)
        if (picture.pixel(x, y) == qRgb(0, 255, 0)) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    ASSERT_GT(right, left);
    EXPECT_NEAR(right - left, bottom - top, 2) << c.Width << "x" << c.Height << " in " << panel.width() << "x"
                                                << panel.height();
    // A click on the drawn centre is the disc's centre.
    const QRect drawn = form_->ImageDisk->DestRect();
    QTest::mouseClick(form_->ImageDisk, Qt::LeftButton, Qt::NoModifier, drawn.center());
    EXPECT_NEAR(form_->CenterX, disc.CenterX, 1 / form_->ScaleX);
    EXPECT_NEAR(form_->CenterY, disc.CenterY, 1 / form_->ScaleY);
    QStringList findings;
    AuditFormLayout(form_.get(), QStringLiteral("disc"), findings);
    EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
  }
  SaveScreenshot(form_.get(), QStringLiteral("ManualDiscWideImage"));
}

TEST_F(ManualDisc, ButtonsChangeTheRadiusAndCentre) {
  Open(CreateImage(100, 80, 1.0), 40);
  // The steps build on each other from a radius of 40 / 2 = 20. The button pointers belong to the
  // dialog just opened.
  const struct {
    QPushButton* Button;
    double Radius;
  } steps[] = {{form_->btnPlus1, 21}, {form_->btnPlus5, 26}, {form_->btnMinus1, 25}, {form_->btnMinus5, 20}};
  for (const auto& s : steps) {
    QTest::mouseClick(s.Button, Qt::LeftButton);
    EXPECT_EQ(form_->RadiusPx, s.Radius) << s.Button->text().toStdString();
  }
  EXPECT_EQ(form_->btnMinus5->text(), "- 5 px");
  EXPECT_EQ(form_->btnPlus1->text(), "+ 1 px");
  form_->SetCenter(3, 4);
  QTest::mouseClick(form_->btnAutoCenter, Qt::LeftButton);
  EXPECT_EQ(form_->CenterX, 49.5);
  EXPECT_EQ(form_->CenterY, 39.5);
  EXPECT_FALSE(form_->edCenterX->toolTip().isEmpty());
  EXPECT_FALSE(form_->edDiameterPx->toolTip().isEmpty());
}

TEST_F(ManualDisc, UseRefusesDiametersBelowFivePixels) {
  Open(CreateImage(100, 80, 1.0), 0);
  // Has to exist before the click, since the button's warning is collected here.
  TDialogAnswers answers;
  form_->SetCenter(1, 1);
  form_->SetRadius(30);
  EXPECT_EQ(form_->RadiusPx, 1.0);
  EXPECT_EQ(form_->edDiameterPx->text(), "2.00");
  QTest::mouseClick(form_->btnUse, Qt::LeftButton);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Disc diameter");
  EXPECT_EQ(answers.Messages[0].Text, "The selected diameter must be at least 5 px.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_TRUE(form_->isVisible());
  // The refusal must leave the dialog open, with a result that is not Accepted.
  EXPECT_EQ(form_->result(), 0);

  form_->SetCenter(50, 40);
  form_->SetRadius(2.5);
  QTest::mouseClick(form_->btnUse, Qt::LeftButton);
  EXPECT_EQ(form_->result(), QDialog::Accepted);
  EXPECT_EQ(form_->GetMeasuredDiameterPx(), 5.0);
}

TEST_F(ManualDisc, TheModalFunctionReturnsTheMeasurement) {
  // Lies off the image's middle of 59.5, so 55 and 62 cannot be taken for a default centre.
  TSyntheticDisc disc;
  disc.Width = disc.Height = 120;
  disc.CenterX = 55;
  disc.CenterY = 62;
  disc.Radius = 30;
  const TDoubleImage image = MakeSyntheticDisc(disc);
  // Values that are neither 0 nor a measurement show that the outputs are written on cancel too.
  double diameter = -1, cx = -1, cy = -1;

  // Cancel: false, outputs 0.
  QTimer::singleShot(0, [] {
    // The measuring call below blocks in the dialog's event loop; the timer queued beforehand
    // fires there and finds the open dialog. A failed ASSERT leaves just the lambda, not the test.
    auto* dialog = qobject_cast<TManualDiskMeasureForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->btnCancel, Qt::LeftButton);
  });
  EXPECT_FALSE(ManualDiskMeasureUnit::MeasureDefocusedDisk(nullptr, image, diameter, cx, cy, 0));
  EXPECT_EQ(diameter, 0.0);
  EXPECT_EQ(cx, 0.0);
  EXPECT_EQ(cy, 0.0);

  // Confirmed after typing the disc: its diameter and centre.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<TManualDiskMeasureForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    SaveScreenshot(dialog, QStringLiteral("ManualDiskMeasure"));
    dialog->edCenterX->setText("55");
    dialog->edCenterY->setText("62");
    dialog->edRadiusPx->setText("30.5");
    QTest::mouseClick(dialog->btnUse, Qt::LeftButton);
  });
  EXPECT_TRUE(ManualDiskMeasureUnit::MeasureDefocusedDisk(nullptr, image, diameter, cx, cy, 50));
  // 2 x 30.5 = 61 comes from the typed radius; the start diameter of 50 would still read 50.
  EXPECT_EQ(diameter, 61.0);
  EXPECT_EQ(cx, 55.0);
  EXPECT_EQ(cy, 62.0);

  const TDoubleImage tiny = CreateImage(7, 7, 1.0);
  // No timer is queued to close a dialog, so the size check has to throw before one opens.
  EXPECT_EQ(OrvoErrorMessage([&] { ManualDiskMeasureUnit::MeasureDefocusedDisk(nullptr, tiny, diameter, cx, cy, 0); }),
            "The intra-focal image is too small for manual measurement.");
}

TEST_F(ManualDisc, ThePreviewIsAFullMinMaxStretch) {
  TDoubleImage image = CreateImage(10, 10, 0.0);
  image[0][0] = -10;
  image[0][1] = 10;
  // Must not enter the minimum or maximum. With -10 and 10 as limits a value v maps to 255 x (v +
  // 10) / 20, so 5 gives 191.25 and the zeros give 127.5.
  image[0][2] = std::nan("");
  image[0][3] = 5;
  Open(image, 0);
  // Refers into the present dialog and ends with the next Open, so the last check goes through
  // form_ again.
  const QImage& preview = form_->PreviewBitmap;
  ASSERT_EQ(preview.size(), QSize(10, 10));
  EXPECT_EQ(qGray(preview.pixel(0, 0)), 0);
  EXPECT_EQ(qGray(preview.pixel(1, 0)), 255);
  EXPECT_EQ(qGray(preview.pixel(3, 0)), 191);  // round(255 x 0.75) = 191.25
  EXPECT_EQ(qGray(preview.pixel(5, 5)), 128);  // 127.5 to even
  EXPECT_EQ(qGray(preview.pixel(2, 0)), 0);    // NaN: black

  Open(CreateImage(10, 10, 7.0), 0);  // flat: no division by zero
  EXPECT_EQ(qGray(form_->PreviewBitmap.pixel(4, 4)), 0);
}

}  // namespace

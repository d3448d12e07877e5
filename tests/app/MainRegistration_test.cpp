// Registration in the main window and the automatic disc diameter and
// defocus, on synthetic discs written as files and loaded like a user would.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "MainFormFixture.h"
#include "RoddierCorrections.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The helpers hand pixels to the form through FITS files, so each pair passes the loading code,
// and the resets it triggers, before a registration starts.
class Registration : public MainFormFixture {
 protected:
  // INTRA and EXTRA discs of the diameter; EXTRA's centre shifted by (dx, dy).
  void LoadPair(double diameter, double dx = 0, double dy = 0) {
    // INTRA keeps the default centre. The frames are 200 px wide with their middle at (200 - 1) /
    // 2 = 99.5, so dx = dy = 0 leaves the EXTRA disc on the point about which the frame is
    // rotated.
    form_->LoadIntraFile(Fits("intra.fits", Disc(diameter)));
    form_->LoadExtraFile(Fits("extra.fits", Disc(diameter, 99.5 + dx, 99.5 + dy)));
  }
  // The numbers of a label, in order.
  static std::vector<double> Numbers(const QString& text) {
    std::vector<double> values;
    // A decimal point with digits on both sides is required, so whole numbers in a text are passed
    // over. A text such as "dx = -3.00 px, dy = 2.00 px" gives {-3, 2}.
    const QRegularExpression number(QStringLiteral("-?[0-9]+\\.[0-9]+"));
    for (auto it = number.globalMatch(text); it.hasNext();) values.push_back(it.next().captured().toDouble());
    return values;
  }
};

TEST_F(Registration, InstrumentIsReadLenientlyAndDescribed) {
  form_->edApertureMm->setText(" 200 ");
  // A decimal comma is read like a point, and the blanks around the aperture above are dropped.
  form_->edFocalLengthMm->setText("1000,0");
  form_->edPixelSizeUm->setText("2.9");
  form_->edBinning->setText("");  // empty: 1
  form_->edWavelengthNm->setText("");  // 555
  form_->edDefocusMm->setText("1.5");
  // Index 1 is the negative choice. BuildInstrument hands the sign back separately as -1 and
  // leaves DefocusMm at +1.5.
  form_->cbDefocusSign->setCurrentIndex(1);
  TRoddierInstrument instrument;
  std::int32_t sign = 0;
  QString message;
  ASSERT_TRUE(form_->BuildInstrument(instrument, sign, message));
  EXPECT_EQ(instrument.ApertureMm, 200);
  EXPECT_EQ(instrument.FocalLengthMm, 1000);
  EXPECT_EQ(instrument.PixelSizeUm, 2.9);
  EXPECT_EQ(instrument.Binning, 1);
  EXPECT_EQ(instrument.WavelengthNm, 555);
  EXPECT_EQ(instrument.DefocusMm, 1.5);
  EXPECT_EQ(sign, -1);
  EXPECT_TRUE(message.isEmpty());
  // The f-ratio is 1000 / 200 = 5 and the effective pixel is 2.9 um x binning 1. The escape in the
  // expected text is the micro sign in UTF-8.
  form_->UpdateInstrumentInfo();
  EXPECT_EQ(form_->LabelInstrumentInfo->text(),
            "Derived values: f/5.000, effective pixel 2.900 \xC2\xB5m, wavelength 555.0 nm.");

  // One value out of range refuses the whole instrument. The message then has to be filled, and
  // the label falls back to its prompt instead of keeping the figures derived before.
  form_->edApertureMm->setText("0");
  EXPECT_FALSE(form_->BuildInstrument(instrument, sign, message));
  EXPECT_FALSE(message.isEmpty());
  form_->UpdateInstrumentInfo();
  EXPECT_EQ(form_->LabelInstrumentInfo->text(), "Derived values: enter valid instrument parameters.");
}

TEST_F(Registration, DefocusFollowsFromTheDiscDiameter) {
  // 120 px x 2.9 um = 0.348 mm, times f/5.
  EXPECT_NEAR(form_->CalculateDefocusFromDiskDiameter(120), 1.74, 1e-12);
  // Diameters that are not positive give 0, but NaN comes back as NaN, so a caller that tests for
  // 0 alone does not catch it.
  EXPECT_EQ(form_->CalculateDefocusFromDiskDiameter(0), 0);
  EXPECT_EQ(form_->CalculateDefocusFromDiskDiameter(-5), 0);
  EXPECT_TRUE(std::isnan(form_->CalculateDefocusFromDiskDiameter(std::nan(""))));
  // An unusable instrument gives 0 as well, even with a good diameter.
  form_->edPixelSizeUm->setText("0");
  EXPECT_EQ(form_->CalculateDefocusFromDiskDiameter(120), 0);

  // The pixel size has to be valid again, or the derivation below would end at 0.
  form_->edPixelSizeUm->setText("2.9");
  form_->edDiskDiameterPx->setText("120");
  form_->edDefocusMm->setText("0");
  // A defocus of "0" counts as not entered. The derived value goes into the edit with six decimals
  // and, as the same text, into AutoDefocusText; the status line shows five decimals.
  form_->EnsureAutomaticDefocus();
  EXPECT_EQ(form_->edDefocusMm->text(), "1.740000");
  EXPECT_EQ(form_->AutoDefocusText, "1.740000");
  EXPECT_EQ(form_->StatusText(), "One-sided defocus was derived from the disc diameter: 1.74000 mm.");
  // An entered defocus stays.
  form_->edDefocusMm->setText("2");
  // With the remembered text gone, nothing marks the 2 as a derived value, so it has to be treated
  // as typed.
  form_->AutoDefocusText.clear();
  form_->EnsureAutomaticDefocus();
  EXPECT_EQ(form_->edDefocusMm->text(), "2");
  EXPECT_TRUE(form_->AutoDefocusText.isEmpty());
}

TEST_F(Registration, CommandsWithoutAPairOrWithRegistrationOffOnlyTellTheUser) {
  // The message boxes of the commands are collected here while the object lives, so it has to
  // exist before the first command runs.
  TDialogAnswers answers;
  const QString caption = form_->windowTitle();
  // Page 0 is chosen by hand before each command, so the page check at the end can tell whether
  // the command itself moved to another page.
  form_->PageControl1->setCurrentIndex(0);
  form_->actRegisterExecute();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Data missing");
  EXPECT_EQ(answers.Messages[0].Text, "Load INTRA and EXTRA focus images first.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);
  LoadPair(60);
  // Now a pair is there, so the command gets past the missing-data message and stops at the
  // registration switch.
  form_->cbZarovnat->setChecked(false);
  form_->PageControl1->setCurrentIndex(0);
  form_->actRegisterExecute();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, "Registration is disabled");
  EXPECT_EQ(answers.Messages[1].Text, "Enable registration in the instrument settings to use this command.");
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_EQ(form_->windowTitle(), caption);

  // Clearing removes the pair again. Measuring starts with INTRA, so its message asks for that
  // image alone.
  form_->ClearAll();
  form_->actMeasureDiskExecute();
  ASSERT_EQ(answers.Messages.size(), 3u);
  EXPECT_EQ(answers.Messages[2].Title, "Manual disc measurement");
  EXPECT_EQ(answers.Messages[2].Text, "Load the intra-focal image first.");
}

TEST_F(Registration, ARegisteredPairReportsItsShiftAndFillsTheAutomaticDiameter) {
  {
    TDialogAnswers answers;  // the warning of the unticked rotation
    // With the rotation off, EXTRA is used as it was stored and the shift keeps the signs of the
    // two disc centres.
    form_->cbRotateExtra180->setChecked(false);
    EXPECT_EQ(answers.Messages.size(), 1u);
  }
  // "0" asks for the automatic diameter; any other text would be kept as the user's value.
  form_->edDiskDiameterPx->setText("0");
  LoadPair(120, 3, -2);
  const QString caption = form_->windowTitle();
  form_->actRegisterExecute();
  EXPECT_EQ(form_->windowTitle(), caption);
  ASSERT_TRUE(form_->HasRegisteredPair()) << form_->StatusText().toStdString();
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabImages);
  EXPECT_TRUE(form_->HasUsableAnalysisPair());

  // The disc methods report INTRA centre - EXTRA centre.
  const std::vector<double> shift = Numbers(form_->lblShift->text());
  // The count is asserted because the next checks index the vector. With INTRA at (99.5, 99.5) and
  // EXTRA at (102.5, 97.5), the difference INTRA - EXTRA is (-3, 2).
  ASSERT_EQ(shift.size(), 2u) << form_->lblShift->text().toStdString();
  EXPECT_NEAR(shift[0], -3, 0.05);
  EXPECT_NEAR(shift[1], 2, 0.05);
  EXPECT_THAT(form_->lblShift->text().toStdString(), StartsWith("Extra-image shift: dx = "));
  // The registration record and the mapping describe the same transform, so their figures have to
  // agree exactly, without a tolerance.
  EXPECT_EQ(form_->PairRegistration.ShiftX, form_->PupilMapping.ShiftX);
  EXPECT_EQ(form_->PairRegistration.CenterMismatch, form_->PupilMapping.CenterMismatch);
  EXPECT_EQ(form_->RegisteredIntra, form_->PupilMapping.IntraImage);
  EXPECT_THAT(form_->lblCorrelation->text().toStdString(),
              HasSubstr("; " + RegistrationMethodText(rmDiscCentroid) + "; centroid-edge "));

  // The automatic diameter: written with three decimals and remembered.
  const double d = form_->edDiskDiameterPx->text().toDouble();
  EXPECT_NEAR(d, 120.0, 1.0);
  // The remembered text is what separates an automatic diameter from a typed one: the value is
  // replaceable while the edit still holds exactly this text.
  EXPECT_EQ(form_->AutoDiscDiameterText, form_->edDiskDiameterPx->text());
  EXPECT_THAT(form_->edDiskDiameterPx->text().toStdString(), testing::MatchesRegex("[0-9]+\\.[0-9]{3}"));
  EXPECT_THAT(form_->StatusText().toStdString(),
              testing::MatchesRegex("Registration complete\\. Crop: [0-9]+ x [0-9]+ px; automatic disc diameter: "
                                    "[0-9.]+ px \\(INTRA [0-9.]+, EXTRA [0-9.]+\\)\\."));

  // A new INTRA image resets it; the registration goes.
  form_->LoadIntraFile(Fits("intra2.fits", Disc(120)));
  // The edit still held the remembered text, so the load puts it back to "0", ready for the next
  // measurement.
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "0");
  EXPECT_FALSE(form_->HasRegisteredPair());

  // A typed value stays, through registration and the next load.
  form_->edDiskDiameterPx->setText("118");
  form_->actRegisterExecute();
  // 118 differs from the measured 120 or so, which shows that registration did not overwrite the
  // edit.
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "118");
  EXPECT_THAT(form_->StatusText().toStdString(), HasSubstr("; entered disc diameter retained: 118.0 px."));
  form_->LoadIntraFile(Fits("intra3.fits", Disc(120)));
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "118");
}

TEST_F(Registration, TheRotatedExtraIsTurnedBackBeforeTheMapping) {
  // The camera's EXTRA frame shows the disc point-reflected about the image
  // centre: after the rotation the shift is that of the unrotated disc.
  LoadPair(100, 3, -2);
  // This test relies on the box being ticked when the form starts; LoadPair does not set it.
  ASSERT_TRUE(form_->cbRotateExtra180->isChecked());
  form_->actRegisterExecute();
  ASSERT_TRUE(form_->HasRegisteredPair());
  const std::vector<double> shift = Numbers(form_->lblShift->text());
  ASSERT_EQ(shift.size(), 2u);
  // EXTRA is stored at (102.5, 97.5). Turning it by 180 degrees about (99.5, 99.5) moves it to
  // (96.5, 101.5), and INTRA - EXTRA becomes (3, -2), the opposite of the result without rotation.
  EXPECT_NEAR(shift[0], 3, 0.05);
  EXPECT_NEAR(shift[1], -2, 0.05);
}

TEST_F(Registration, ARegistrationErrorIsShownAndTheMethodChangeDropsTheRegistration) {
  LoadPair(120);
  form_->actRegisterExecute();
  ASSERT_TRUE(form_->HasRegisteredPair());
  form_->ComboRegMethod->setCurrentIndex(rmDiscEdge);
  // Qt emits activated for a choice by the user, not for setCurrentIndex, so the signal is sent by
  // hand to run the form's handler.
  emit form_->ComboRegMethod->activated(rmDiscEdge);
  EXPECT_FALSE(form_->HasRegisteredPair());
  EXPECT_EQ(form_->SelectedRegistrationMethod(), rmDiscEdge);
  EXPECT_EQ(form_->StatusText().toStdString(),
            "Registration method changed to " + RegistrationMethodText(rmDiscEdge) + "; run Registration again.");

  // Blank frames hold no disc: the core's message, under its title.
  form_->LoadIntraFile(Fits("blank1.fits", CreateImage(64, 64, 5.0)));
  form_->LoadExtraFile(Fits("blank2.fits", CreateImage(64, 64, 5.0)));
  // Created after the loads, so the count below covers the registration alone.
  TDialogAnswers answers;
  form_->PageControl1->setCurrentIndex(0);
  form_->actRegisterExecute();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Registration error");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(answers.Messages[0].Text.isEmpty());
  // The command goes to the image page although it fails. The earlier refusals, with no pair or
  // with registration off, leave the page as it was.
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabImages);
  EXPECT_FALSE(form_->HasRegisteredPair());
}

TEST_F(Registration, TheAutomaticDiameterWithoutRegistrationUsesTheCentredPair) {
  form_->cbZarovnat->setChecked(false);
  form_->edDiskDiameterPx->setText("0");
  LoadPair(120);
  // The diameter is measured first because the defocus is computed from it. The defocus message
  // comes last and is therefore the one left in the status line.
  form_->EnsureAutomaticMeasurementParameters();
  EXPECT_NEAR(form_->edDiskDiameterPx->text().toDouble(), 120.0, 1.0);
  EXPECT_THAT(form_->StatusText().toStdString(),
              StartsWith("One-sided defocus was derived from the disc diameter: "));
  EXPECT_EQ(form_->AutoDefocusText, form_->edDefocusMm->text());
  // The comparison starts from the diameter as written in the edit. Its rounding to three decimals
  // can be 0.0005 px, which at 2.9 um and f/5 is 7e-6 mm, more than the tolerance.
  EXPECT_NEAR(form_->edDefocusMm->text().toDouble(),
              form_->CalculateDefocusFromDiskDiameter(form_->edDiskDiameterPx->text().toDouble()), 1e-6);

  // Centring fails on blank frames: the edit stays 0 and nothing is said.
  form_->LoadIntraFile(Fits("blank1.fits", CreateImage(64, 64, 5.0)));
  form_->LoadExtraFile(Fits("blank2.fits", CreateImage(64, 64, 5.0)));
  form_->edDiskDiameterPx->setText("0");
  TDialogAnswers answers;
  const QString status = form_->StatusText();
  // The diameter step is called alone here, so no defocus message can change the status line.
  form_->EnsureAutomaticDiscDiameter();
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "0");
  EXPECT_EQ(form_->StatusText(), status);
  EXPECT_TRUE(answers.Messages.empty());
}

TEST_F(Registration, TheScalesBlockDescribesHowTheSolverInputWasMade) {
  LoadPair(120);
  form_->actRegisterExecute();
  ASSERT_TRUE(form_->HasRegisteredPair());
  // This image stands for both solver inputs; its 121 x 121 size is what the expected text shows
  // of it.
  const TDoubleImage a = CreateImage(121, 121, 0.0);
  const std::string method = RegistrationMethodText(form_->PupilMapping.Method);
  // The scales are set to exactly 1, because measured ones could differ slightly and change the
  // wording about the transform.
  form_->PupilMapping.IntraScale = 1;
  form_->PupilMapping.ExtraScale = 1;
  const std::string exact = form_->InputScaleText(a, a).toStdString();
  EXPECT_EQ(exact,
            "Scales (HiResolution stage 1):\n"
            "  Loaded images: INTRA 200 x 200 px, EXTRA 200 x 200 px; registered (" +
                method +
                "), EXTRA rotated 180 deg -> solver input INTRA 121 x 121, EXTRA 121 x 121 px; resampling s_I "
                "1.0000, s_E 1.0000\n"
                "  Input files: INTRA FITS BITPIX -64, 200 x 200 px; EXTRA FITS BITPIX -64, 200 x 200 px\n"
                "  Registration resampling: bicubic about the disc centre (exact copy for an integer shift), one "
                "transform (shift) per image\n");
  // A scale counts only when it differs from 1 by more than 1e-12.
  form_->PupilMapping.IntraScale = 1.0000000000001;
  EXPECT_THAT(form_->InputScaleText(a, a).toStdString(), HasSubstr("one transform (shift) per image\n"));
  form_->PupilMapping.IntraScale = 1;
  form_->PupilMapping.ExtraScale = 1 - 2e-12;
  EXPECT_THAT(form_->InputScaleText(a, a).toStdString(), HasSubstr("one transform (shift and scale) per image\n"));
  // The text follows the method stored with the mapping, so changing that field is enough and no
  // new registration is run.
  form_->PupilMapping.Method = rmGradientCorrelation;
  EXPECT_THAT(form_->InputScaleText(a, a).toStdString(),
              HasSubstr("  Registration resampling: bilinear crop (gradient correlation), one transform"));

  form_->cbZarovnat->setChecked(false);
  TDialogAnswers answers;  // the warning of the unticked rotation
  form_->cbRotateExtra180->setChecked(false);
  EXPECT_EQ(answers.Messages.size(), 1u);
  // With the box unticked, the part about the 180 degree rotation drops out and the centring text
  // follows the EXTRA size directly.
  const std::string centred = form_->InputScaleText(a, a).toStdString();
  EXPECT_THAT(centred, HasSubstr("EXTRA 200 x 200 px; centred without registration -> solver input"));
  EXPECT_THAT(centred, HasSubstr("resampling s_I 1.0000, s_E 1.0000\n"));
  EXPECT_THAT(centred, HasSubstr("\n  Centring without registration: bicubic about the common centre (exact copy for "
                                 "an integer shift)\n"));
}

TEST_F(Registration, TheLegacyDiscEstimateMeasuresTheDiameter) {
  EXPECT_NEAR(TMainForm::EstimateDefocusedDiskDiameter(Disc(100)), 100.0, 2.0);
  // A flat frame gives exactly 0, the value that stands for no disc found.
  EXPECT_EQ(TMainForm::EstimateDefocusedDiskDiameter(CreateImage(64, 64, 1.0)), 0.0);
}

}  // namespace

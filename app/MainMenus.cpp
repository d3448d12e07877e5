// The Help and Tools commands of the main window: the user guide, the short
// help text and the optimal-defocus dialog with the transfer of its values.
#include <QLineEdit>

#include <filesystem>
#include <system_error>

#include "DefocusCalculatorUnit.h"
#include "DocumentOpener.h"
#include "MainUnit.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"

void TMainForm::mnHelpClick() {
  const std::string guide = OrvoUserGuideFile("OrvoRoddier");
  std::error_code ignored;
  if (!std::filesystem::exists(guide, ignored)) {
    OrvoMessageDlg(QStringLiteral("User guide"), QStringLiteral("User guide not found:\n") + QString::fromStdString(guide),
                   TMsgDlgType::mtError, mbOK, this);
    return;
  }
  if (!OpenDocument(guide))
    OrvoMessageDlg(QStringLiteral("User guide"), QStringLiteral("PDF extension not associated."), TMsgDlgType::mtError,
                   mbOK, this);
}

void TMainForm::MenuItem1Click() {
  OrvoMessageDlg(QStringLiteral("Help"),
                 QStringLiteral("Load INTRA and EXTRA images, register them if needed, then calculate the wavefront."),
                 TMsgDlgType::mtInformation, mbOK, this);
}

void TMainForm::mnCalcDefocusClick() {
  TDefocusCalculatorForm dialog(this);
  // The planning starts from the camera and telescope the user entered.
  TDefocusStartEntries entries;
  entries.Method = ChosenRoad().Diffraction ? dfmDM : dfmSOR;
  entries.ApertureMm = edApertureMm->text();
  entries.FocalLengthMm = edFocalLengthMm->text();
  entries.PixelSizeUm = edPixelSizeUm->text();
  entries.Binning = edBinning->text();
  entries.WavelengthNm = edWavelengthNm->text();
  entries.ZernikeOrder = edZernikeOrder1->text();
  entries.DefocusMm = TryReadFloat(edDefocusMm->text(), 0.0);
  dialog.StartFrom(entries);
  if (dialog.exec() != QDialog::Accepted) return;
  edDefocusMm->setText(QString::fromStdString(FormatFloat("0.00000", dialog.ChosenDefocusMm)));
  const QString disc = QString::fromStdString(FormatFloat("0.0", dialog.ChosenDiscPx));
  edDiskDiameterPx->setText(disc);
  // Reset with the images like a measured diameter; the defocus stays the user's.
  AutoDiscDiameterText = disc;
  SetStatus(QStringLiteral("The optimal defocus was transferred to the instrument parameters."));
  UpdateInstrumentInfo();
}

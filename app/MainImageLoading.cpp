// Loading the INTRA and EXTRA images of the main window: the file loader
// (FITS, 16-bit PNG/TIFF, any other picture as 8-bit luminance), the two
// load commands, the photometric-calibration commands and the reload of
// both images when the calibration changes.
#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QTabWidget>

#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RasterImage16.h"
#include "ResultsUnitDraw.h"

namespace {

// Reads a picture file into a luminance array plus a header, optionally calibrates it, and stores
// it as one of the two sides the form works with. Control runs from a command through
// LoadIntraFile or LoadExtraFile to LoadSideFile, then LoadImageToArray and LoadRawImageToArray.
// The member LoadInfo carries the description of the latest load back up that chain, so a caller
// copies it before the next load overwrites it. Failures travel as exceptions to the commands or
// to ReloadImagesForCalibration, which report them. The calibration handlers bring tick box and
// calibration switch into step before they reload from the stored file names.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// The extension as written, with its dot; empty without one.
QString FileExtension(const QString& fileName) {
  // The folder is dropped first so that a dot in its name does not count: "/run.2/star" gives an
  // empty string, while "/run.2/star.old.png" gives ".png".
  const QString name = QFileInfo(fileName).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot);
}

}  // namespace

// Tries the readers from the most to the least precise. The header is reset first, so a picture
// that is not FITS leaves a default one.
void TMainForm::LoadRawImageToArray(const QString& fileName, TDoubleImage& image, TFitsHeader& header) {
  header = TFitsHeader();
  LoadInfo.clear();
  const std::string path = U(fileName);
  if (IsFitsFile(path)) {
    // A file recognised as FITS that cannot be read is an error; it is not passed on to the
    // picture readers.
    if (!LoadFitsImage(path, image, header)) throw EOrvoError("Failed to load FITS file.");
    std::string info = Format("FITS BITPIX %d, %d x %d px", header.Bitpix, header.Naxis1, header.Naxis2);
    if (header.Naxis3 > 1) info += Format(", %d planes (first used)", header.Naxis3);
    LoadInfo = Q(info);
    return;
  }
  std::string info;
  // False means only that this reader did not take the file, so loading goes on with the 8-bit
  // path.
  if (TryLoadRasterImage16(path, image, info)) {
    LoadInfo = Q(info);
    return;
  }
  LoadInfo = FileExtension(fileName) + QStringLiteral(" via 24-bit RGB (8 bits per channel)");
  TDoubleImage picture = LoadPictureLuminance(fileName);
  // Both sides need at least 3 pixels, so 2 x 500 is refused. The caller's image is still
  // untouched at this point.
  if (picture.Width() < 3 || picture.Height() < 3) throw EOrvoError("The image is too small.");
  image = std::move(picture);
}

void TMainForm::LoadImageToArray(const QString& fileName, TDoubleImage& image, TFitsHeader& header) {
  LoadRawImageToArray(fileName, image, header);
  // The exposure comes from the header just read, so the raw load has to run first. An empty note
  // leaves LoadInfo as the reader wrote it.
  const std::string note = CalibrateMonoImage(image, header.Exposure, cbPhotometricCalibration->isChecked());
  if (!note.empty()) LoadInfo += QStringLiteral(", ") + Q(note);
}

QString TMainForm::ImageInfoText(const QString& fileName, const TFitsHeader& header, const TDoubleImage& image) {
  if (IsFitsFile(U(fileName))) return Q(FitsInfoText(header));
  return Q(Format("%s: %d x %d px", U(FileExtension(fileName)), ImageWidth(image), ImageHeight(image)));
}

QString TMainForm::InputWarningsText() {
  TRoddierInstrument instrument;
  std::int32_t sign = 1;
  QString message;
  // Half-entered instrument fields must not block the header checks: when they cannot be built, a
  // default instrument replaces whatever was filled in, and the message is dropped.
  if (!BuildInstrument(instrument, sign, message)) instrument = TRoddierInstrument();
  const QString intra = Q(FitsInputWarnings(IntraHeader, instrument.PixelSizeUm, instrument.Binning));
  const QString extra = Q(FitsInputWarnings(ExtraHeader, instrument.PixelSizeUm, instrument.Binning));
  QString result;
  if (!intra.isEmpty()) result = QStringLiteral("INTRA: ") + intra;
  if (!extra.isEmpty()) {
    if (!result.isEmpty()) result += QStringLiteral("; ");
    result += QStringLiteral("EXTRA: ") + extra;
  }
  return result;
}

// Cuts the calibration note out of a load description for the status line: "800 x 600 px,
// calibrated: dark" gives ", calibrated: dark", and a text without the marker gives an empty
// string.
QString TMainForm::CalibrationSuffix(const QString& loadText) {
  const qsizetype at = loadText.indexOf(QStringLiteral("calibrated:"));
  return at < 0 ? QString() : QStringLiteral(", ") + loadText.mid(at);
}

void TMainForm::actLoadIntraExecute() {
  PageControl1->setCurrentWidget(TabImages);
  OpenDialog1->Title = QStringLiteral("Load intra-focal image");
  if (!OpenDialog1->Execute(this)) return;
  try {
    LoadIntraFile(OpenDialog1->FileName);
  } catch (const std::exception& e) {
    ShowProblem(QStringLiteral("Error loading intra image"), Q(e.what()), TMsgDlgType::mtError, mbOK);
  }
  // Runs after a failed load too, because LoadSideFile has emptied the side by then.
  UpdateInterface();
}

void TMainForm::actLoadExtraExecute() {
  if (!HasIntra()) {
    ShowProblem(QStringLiteral("Loading order"), QStringLiteral("Load the intra-focal image first."),
                TMsgDlgType::mtInformation, mbOK);
    return;
  }
  PageControl1->setCurrentWidget(TabImages);
  OpenDialog1->Title = QStringLiteral("Load extra-focal image");
  if (!OpenDialog1->Execute(this)) return;
  try {
    LoadExtraFile(OpenDialog1->FileName);
  } catch (const std::exception& e) {
    ShowProblem(QStringLiteral("Error loading extra image"), Q(e.what()), TMsgDlgType::mtError, mbOK);
  }
  UpdateInterface();
}

// The references must all belong to the same side. The automatic values and the old image go
// before the file is read, so a load that throws leaves the side empty instead of showing the
// previous picture.
void TMainForm::LoadSideFile(const QString& fileName, TDoubleImage& image, TFitsHeader& header, QString& loadInfo,
                             QString& storedName) {
  ResetAutomaticValues();
  image = TDoubleImage();
  header = TFitsHeader();
  // Loading into locals keeps a partly read image or header out of the form's members.
  TDoubleImage loaded;
  TFitsHeader loadedHeader;
  LoadImageToArray(fileName, loaded, loadedHeader);
  image = std::move(loaded);
  header = loadedHeader;
  loadInfo = LoadInfo;
  storedName = fileName;
  SetFileDialogImagesFolder(fileName);  // the file dialogs start here now
  InvalidateRegistration(QString());
}

void TMainForm::LoadIntraFile(const QString& fileName) {
  LoadSideFile(fileName, IntraImage, IntraHeader, IntraLoadInfo, IntraFileName);
  DrawArrayToImage(IntraImage, ImageIntra);
  if (HasExtra()) DrawArrayToImage(ExtraImage, ImageExtra);
  QString status = QStringLiteral("Intra image loaded. ") + ImageInfoText(IntraFileName, IntraHeader, IntraImage) +
                   CalibrationSuffix(IntraLoadInfo) + QStringLiteral(". Now load the extra image.");
  // Checks the headers of both sides, so it must follow LoadSideFile, which stores the new one.
  const QString warnings = InputWarningsText();
  if (!warnings.isEmpty()) status += QStringLiteral(" WARNING: ") + warnings;
  SetStatus(status);
}

void TMainForm::LoadExtraFile(const QString& fileName) {
  LoadSideFile(fileName, ExtraImage, ExtraHeader, ExtraLoadInfo, ExtraFileName);
  DrawArrayToImage(ExtraImage, ImageExtra);
  if (HasIntra()) DrawArrayToImage(IntraImage, ImageIntra);
  QString status = QStringLiteral("Extra image loaded") + CalibrationSuffix(ExtraLoadInfo) +
                   (RegistrationEnabled()
                        ? QStringLiteral(". Run registration.")
                        : QStringLiteral(". Registration is disabled; the wavefront can be calculated directly."));
  const QString warnings = InputWarningsText();
  if (!warnings.isEmpty()) status += QStringLiteral(" WARNING: ") + warnings;
  SetStatus(status);
}

// Zeroes a field only while it still holds the text that was filled in automatically: with "182.5"
// remembered, a field reading "182.5" becomes "0", but a typed "180" stays.
void TMainForm::ResetAutomaticValues() {
  if (!AutoDiscDiameterText.isEmpty() && edDiskDiameterPx->text().trimmed() == AutoDiscDiameterText.trimmed())
    edDiskDiameterPx->setText(QStringLiteral("0"));
  if (!AutoDefocusText.isEmpty() && edDefocusMm->text().trimmed() == AutoDefocusText.trimmed())
    edDefocusMm->setText(QStringLiteral("0"));
  // With the remembered texts gone, a later call leaves the fields alone until new automatic
  // values are recorded.
  AutoDiscDiameterText.clear();
  AutoDefocusText.clear();
}

void TMainForm::FrameCalibrationClick() {
  bool changed = false;
  if (!ShowFrameCalibrationDialog(changed, this) || !changed) return;
  if (cbPhotometricCalibration->isChecked()) {
    // The dialog may have removed the frames in use. Calibration is then switched off before the
    // reload, which brings back uncalibrated images.
    if (!FrameCalibrationAvailable()) {
      SetCalibrationCheckBox(cbPhotometricCalibration, false);
      SetFrameCalibrationEnabled(false);
    }
    if (HasIntra() || HasExtra()) ReloadImagesForCalibration();
  } else if (FrameCalibrationAvailable()) {
    SetStatus(QStringLiteral("Calibration frames set. Tick \"Photometric calibration\" to calibrate the images."));
  }
}

void TMainForm::cbPhotometricCalibrationClick() {
  if (!CalibrationCheckBoxClicked(cbPhotometricCalibration)) return;
  SetFrameCalibrationEnabled(cbPhotometricCalibration->isChecked());
  if (HasIntra() || HasExtra()) ReloadImagesForCalibration();
}

// Returns true when there was nothing to reload, and false after any load error, even if the
// uncalibrated retry succeeded. Unlike a fresh load, it keeps the automatic field values.
bool TMainForm::ReloadImagesForCalibration() {
  // An image without a stored file name cannot be read again and stays as it is.
  const bool reloadIntra = HasIntra() && !IntraFileName.isEmpty();
  const bool reloadExtra = HasExtra() && !ExtraFileName.isEmpty();
  if (!reloadIntra && !reloadExtra) return true;
  // Both sides are loaded here before either member changes, so an error in the second file cannot
  // leave one side calibrated and the other not.
  TDoubleImage intra, extra;
  TFitsHeader intraHeader, extraHeader;
  QString intraInfo, extraInfo;
  try {
    // Lives inside the try block, so it is destroyed before the handler opens a message box.
    TScopedWaitCursor wait;
    if (reloadIntra) {
      LoadImageToArray(IntraFileName, intra, intraHeader);
      // Must be copied before the extra image is loaded, which overwrites LoadInfo.
      intraInfo = LoadInfo;
    }
    if (reloadExtra) {
      LoadImageToArray(ExtraFileName, extra, extraHeader);
      extraInfo = LoadInfo;
    }
  } catch (const std::exception& e) {
    if (cbPhotometricCalibration->isChecked()) {
      ShowProblem(QStringLiteral("Photometric calibration"),
                  Q(e.what()) +
                      QStringLiteral("\nThe calibration is switched off and the images are reloaded uncalibrated."),
                  TMsgDlgType::mtError, mbOK);
      SetCalibrationCheckBox(cbPhotometricCalibration, false);
      SetFrameCalibrationEnabled(false);
      // Retries once without calibration. With the box unticked, another failure takes the branch
      // below, so the recursion ends there.
      ReloadImagesForCalibration();
    } else {
      ShowProblem(QStringLiteral("Reloading images"), Q(e.what()), TMsgDlgType::mtError, mbOK);
      UpdateInterface();
    }
    return false;
  }
  if (reloadIntra) {
    IntraImage = std::move(intra);
    IntraHeader = intraHeader;
    IntraLoadInfo = intraInfo;
  }
  if (reloadExtra) {
    ExtraImage = std::move(extra);
    ExtraHeader = extraHeader;
    ExtraLoadInfo = extraInfo;
  }
  // The registration was made from the replaced pixels and no longer applies.
  InvalidateRegistration(QString());
  if (HasIntra()) DrawArrayToImage(IntraImage, ImageIntra);
  if (HasExtra()) DrawArrayToImage(ExtraImage, ImageExtra);
  QString status = QStringLiteral("Images reloaded") +
                   (cbPhotometricCalibration->isChecked() ? QStringLiteral(" (photometric calibration)")
                                                          : QStringLiteral(" (uncalibrated)")) +
                   QStringLiteral(". INTRA: ") + IntraLoadInfo;
  if (HasExtra()) status += QStringLiteral("; EXTRA: ") + ExtraLoadInfo;
  SetStatus(status);
  UpdateInterface();
  return true;
}

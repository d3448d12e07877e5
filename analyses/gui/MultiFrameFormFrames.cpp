// The frame list of the multi-frame window: loading image files into
// frames (FITS, 16-bit PNG and TIFF, other pictures as 8-bit luminance),
// their photometric calibration and the reload when it is switched, removal,
// and the preview of the selected frame.
#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "MultiFrameFormUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoText.h"
#include "RasterImage16.h"
#include "ResultsUnitDraw.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }
QString FileNameOnly(const QString& path) { return QFileInfo(path).fileName(); }

}  // namespace

// LoadImage reads FITS files through this pointer, so another reader with the same signature can
// be put in its place.
TMultiFrameForm::TFitsReader TMultiFrameForm::FitsReader = &LoadFitsImage;

// Loads one file into image and header and leaves the calibration text in LastCalibrationNote. The
// next call overwrites that note, so callers copy it straight after the load. Failures come out as
// exceptions.
void TMultiFrameForm::LoadImage(const QString& fileName, TDoubleImage& image, TFitsHeader& header) {
  // Outputs and note are reset first, so a load that throws does not leave the previous file's
  // data behind.
  image = TDoubleImage();
  header = TFitsHeader();
  LastCalibrationNote.clear();
  const std::string path = U(fileName);
  double exposure = 0.0;
  if (IsFitsFile(path)) {
    if (!FitsReader(path, image, header)) throw EOrvoError("Failed to load FITS file.");
    exposure = header.Exposure;
  } else {
    std::string info;
    // The 16-bit reader is tried first because the picture route delivers 8-bit luminance and
    // would lose the finer grey steps. The minimum size of 3 x 3 is checked here for that second
    // route.
    if (!TryLoadRasterImage16(path, image, info)) {
      TDoubleImage picture = LoadPictureLuminance(fileName);
      if (picture.Width() < 3 || picture.Height() < 3) throw EOrvoError("The image is too small.");
      image = std::move(picture);
    }
  }
  // The check box is read at each load, which is why switching it calls for a reload of the
  // frames. For files other than FITS the exposure passed is 0.
  LastCalibrationNote = CalibrateMonoImage(image, exposure, cbPhotometricCalibration->isChecked());
}

void TMultiFrameForm::AddFileList(TRoddierFrameKind kind, const QStringList& fileNames) {
  {
    // The inner block ends the wait cursor before the analysis is cleared and the grid is filled.
    TScopedWaitCursor wait;
    // Unreadable text falls back to the instrument's defocus. Both are taken as magnitudes, so
    // -2.5 in the field gives 2.5.
    const double defocus = std::fabs(ReadFloat(edDefaultDefocus->text(), std::fabs(Instrument.DefocusMm)));
    for (const QString& fileName : fileNames) {
      TRoddierFrame frame;
      frame.Kind = kind;
      ClearFrame(frame);
      frame.FileName = U(fileName);
      frame.DefocusMm = defocus;
      frame.DiscDiameterPx = DefaultDiscPx;
      frame.Enabled = true;
      frame.Status = rfsLoaded;
      try {
        // The frame joins the list after its load has succeeded, so a bad file leaves no
        // half-filled entry, and the loop goes on with the next one.
        LoadImage(fileName, frame.Image, frame.FitsHeader);
      } catch (const std::exception& e) {
        if (TestLog) {
          // TestTimerTimer looks for this exact prefix and cuts it off by its length, so both
          // places have to change together.
          TestLog->append(QStringLiteral("LOAD ERROR ") + fileName + QStringLiteral(": ") + Q(e.what()));
        } else {
          OrvoMessageDlg(QStringLiteral("Image loading error"), FileNameOnly(fileName) + QStringLiteral(": ") + Q(e.what()),
                         TMsgDlgType::mtError, mbOK, this);
        }
        continue;
      }
      frame.CalibrationNote = LastCalibrationNote;
      AddFrame(Frames, frame);
    }
    // Runs once over the whole list after the loading, not once per file.
    MeasureFrameDiscs(Frames, Obstruction);
  }
  // A result computed from the old list would no longer match the frames, and the pairs refer to
  // frames by index.
  ClearAnalysis();
  RefreshGrid();
}

void TMultiFrameForm::AddFiles(TRoddierFrameKind kind) {
  if (!OpenDialogImages->Execute(this)) return;
  AddFileList(kind, OpenDialogImages->Files);
}

void TMultiFrameForm::btnAddIntraClick() {
  OpenDialogImages->Title = QStringLiteral("Add INTRA images");
  AddFiles(rfkIntra);
}

void TMultiFrameForm::btnAddExtraClick() {
  OpenDialogImages->Title = QStringLiteral("Add EXTRA images");
  AddFiles(rfkExtra);
}

int TMultiFrameForm::SelectedFrameIndex() const {
  const int row = StringGridFrames->currentRow();  // data rows count from 0 here
  // The grid keeps one empty row when there are no frames, so row 0 can be current with nothing
  // behind it; the check against Frames.size() turns that into -1.
  return row >= 0 && row < static_cast<int>(Frames.size()) ? row : -1;
}

void TMultiFrameForm::btnRemoveClick() {
  const int index = SelectedFrameIndex();
  if (index < 0) return;
  DeleteFrame(Frames, index);
  ClearAnalysis();
  // The grid is refreshed before the preview because RefreshPreview asks for the current row,
  // which can change when the grid loses a row.
  RefreshGrid();
  RefreshPreview();
}

void TMultiFrameForm::btnClearClick() {
  Frames.clear();
  ClearAnalysis();
  RefreshGrid();
  ImagePreview->ClearPicture();
}

void TMultiFrameForm::cbPhotometricCalibrationClick() {
  // CalibrationCheckBoxClicked stands on the left so that it runs even with an empty frame list.
  if (CalibrationCheckBoxClicked(cbPhotometricCalibration) && !Frames.empty()) ReloadFramesForCalibration();
}

// Loads everything into side arrays first and moves it into Frames once the last file has
// succeeded. A failure thus cannot leave calibrated and uncalibrated frames mixed. The price is
// that old and new images are in memory together for a while.
void TMultiFrameForm::ReloadFramesForCalibration() {
  const std::size_t count = Frames.size();
  std::vector<TDoubleImage> images(count);
  std::vector<TFitsHeader> headers(count);
  std::vector<std::string> notes(count);
  {
    std::optional<TScopedWaitCursor> wait(std::in_place);
    for (std::size_t i = 0; i < count; ++i) {
      const QString fileName = Q(Frames[i].FileName);
      try {
        LoadImage(fileName, images[i], headers[i]);
        notes[i] = LastCalibrationNote;
      } catch (const std::exception& e) {
        const QString message = FileNameOnly(fileName) + QStringLiteral(": ") + Q(e.what());
        // The cursor guard sits in an optional so that the hourglass can be taken down before a
        // message box opens.
        wait.reset();
        if (cbPhotometricCalibration->isChecked()) {
          OrvoMessageDlg(QStringLiteral("Photometric calibration"),
                         message + QStringLiteral("\nThe calibration is switched off and the images are reloaded "
                                                  "uncalibrated."),
                         TMsgDlgType::mtError, mbOK, this);
          SetCalibrationCheckBox(cbPhotometricCalibration, false);
          // The second pass runs with the box switched off, so a failure there takes the other
          // branch and does not recurse again. In that branch Frames keeps the images it had.
          ReloadFramesForCalibration();
        } else {
          OrvoMessageDlg(QStringLiteral("Reloading images"), message, TMsgDlgType::mtError, mbOK, this);
        }
        return;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      Frames[i].Image = std::move(images[i]);
      Frames[i].FitsHeader = headers[i];
      Frames[i].CalibrationNote = notes[i];
    }
    // The pixels have changed, so the disc measurements are taken again from the new images.
    MeasureFrameDiscs(Frames, Obstruction);
  }
  ClearAnalysis();
  RefreshGrid();
  RefreshPreview();
  SetStatus(Q(Format(cbPhotometricCalibration->isChecked() ? "%d images reloaded with the photometric calibration."
                                                           : "%d images reloaded uncalibrated.",
                     static_cast<int>(count))));
}

void TMultiFrameForm::RefreshPreview() {
  const int index = SelectedFrameIndex();
  if (index < 0) {
    ImagePreview->ClearPicture();
    return;
  }
  DrawArray(Frames[static_cast<std::size_t>(index)].Image, ImagePreview);
}

void TMultiFrameForm::StringGridFramesSelectCell(int column, int row, bool& canSelect) {
  (void)column;
  canSelect = true;
  // The grid shows the new row only once the selection event has finished.
  if (row >= 0) QMetaObject::invokeMethod(this, [this] { RefreshPreview(); }, Qt::QueuedConnection);
}

// Stretches the image's own range to 0..255. With pixels from 100 to 300, a value of 200 gives
// 127.5, which is rounded to 128.
void TMultiFrameForm::DrawArray(const TDoubleImage& image, TImage* target) {
  if (!target) return;
  const int width = image.Width(), height = image.Height();
  if (width <= 0 || height <= 0) {
    target->ClearPicture();
    return;
  }
  // Starting from the infinities lets the first ordinary pixel set both limits. Comparisons with
  // NaN are false, so NaN pixels do not affect the range.
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = image[y][x];
      if (v < smallest) smallest = v;
      if (v > largest) largest = v;
    }
  // A flat image would divide by zero below; with the range set to 1 its pixels come out as 0,
  // black.
  if (std::fabs(largest - smallest) <= 1e-30) largest = smallest + 1.0;
  TRGB24Image rgb = CreateRGB24Image(width, height);
  const double range = largest - smallest;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* line = RGB24Line(rgb, y);
    for (int x = 0; x < width; ++x) {
      // GrayByte clamps, rounds halves to even and draws NaN (a NaN pixel)
      // black.
      PutGray24(line, x, GrayByte(255.0 * ((image[y][x] - smallest) / range)));
    }
  }
  QImage bitmap;
  AssignRGB24ToBitmap(rgb, bitmap);
  target->SetPicture(bitmap);
}

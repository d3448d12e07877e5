// The frame list of the multi-frame window: loading files into frames, the
// errors of a load, the preview, removal and the reload when the
// photometric calibration is switched.
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "MultiFrameFormUnit.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds small images from a temporary directory to a TMultiFrameForm and compares Frames, the grid
// cells, the preview and the status text after each step. Files enter through LoadImage, which
// throws on failure, or through AddFileList, which skips a bad file and reports it in a message
// box, or in TestLog when a log is set. TDialogAnswers records the boxes and supplies the answers
// to file dialogs. The static FitsReader can be swapped for a stub, and a timer confirms the modal
// calibration dialog. The preview is updated by a queued event, so processEvents() has to run
// before it is examined.
QString Q(const std::string& text) { return QString::fromStdString(text); }

class MultiFrameFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    OrvoSetConfigDirOverride(config_.Path());
    FrameCalibrationInit();
    SetScreenPixelsPerInch(96);
    // The last value is the instrument's defocus, -1.25. A frame takes its magnitude, 1.25, when
    // the default field holds no number.
    instrument_ = TRoddierInstrument{200.0, 1000.0, 3.76, 1.0, 550.0, -1.25};
    form_ = TMultiFrameForm::CreateConfigured(nullptr, instrument_, 1, DefaultMultiFrameOptions(), 0.0, 0.0);
  }
  void TearDown() override {
    // The timer is dropped before the form, so it cannot press a button while the form is being
    // taken down.
    watcher_.reset();
    form_.reset();
    // FitsReader is static and outlives the form. Without this line a stub left behind by a test
    // that ended early would serve the tests after it.
    TMultiFrameForm::FitsReader = &LoadFitsImage;
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // BMP stores these pixels without loss, so the grey values can be compared almost exactly after
  // loading.
  QString Bmp(const std::string& name, const QImage& image) {
    const QString path = Q(files_.File(name));
    EXPECT_TRUE(image.save(path, "BMP")) << name;
    return path;
  }
  QString Fits(const std::string& name, const TDoubleImage& image) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(WriteFitsImage(path, image)) << name;
    return Q(path);
  }
  // A disc of Diameter px on a 64 x 64 frame.
  static TDoubleImage Disc(double diameter) {
    TSyntheticDisc d;
    d.Width = d.Height = 64;
    // The middle of pixels 0 to 63 is 31.5, so the disc lies symmetrically on the frame.
    d.CenterX = d.CenterY = 31.5;
    d.Radius = diameter / 2;
    return MakeSyntheticDisc(d);
  }
  QString Cell(int row, int column) const {
    // A position without an item reads as an empty string, so a missing item and an empty cell
    // look the same to the tests.
    const QTableWidgetItem* item = form_->StringGridFrames->item(row, column);
    return item ? item->text() : QString();
  }
  // Presses OK in the calibration-frames dialog once it is up modally.
  void ConfirmCalibrationDialog() {
    // Has to be called before the click that opens the dialog, because that click returns only
    // after the modal dialog has closed. The timer keeps polling from inside the dialog's own
    // event loop. A new call replaces the earlier timer.
    watcher_ = std::make_unique<QTimer>();
    QTimer* timer = watcher_.get();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer] {
      // The cast gives null both when nothing is modal and when another kind of dialog is up; the
      // timer then simply tries again 5 ms later.
      auto* dialog = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
      if (!dialog) return;
      // Stopped before the click, so that a later tick cannot press OK a second time. Each further
      // dialog therefore needs a new call.
      timer->stop();
      dialog->btOK->click();
    });
    timer->start();
  }

  TTempDir config_;
  TTempDir files_;
  TRoddierInstrument instrument_;
  std::unique_ptr<TMultiFrameForm> form_;
  std::unique_ptr<QTimer> watcher_;
};

TEST_F(MultiFrameFrames, PicturesAndFitsFilesLoadAndTheirFailuresAreReported) {
  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::black);
  picture.setPixelColor(0, 0, QColor(255, 0, 0));
  picture.setPixelColor(1, 0, QColor(255, 255, 255));
  TDoubleImage image;
  TFitsHeader header;
  header.Bitpix = 16;  // cleared by the loader
  // An old note is planted to show that a load clears it even when no calibration takes place.
  form_->LastCalibrationNote = "old";
  form_->LoadImage(Bmp("pixels.bmp", picture), image, header);
  ASSERT_EQ(image.Width(), 4);
  ASSERT_EQ(image.Height(), 3);
  // Colours become grey by weighted luminance: pure red gives 0.2126 * 255 = 54.213, while white
  // keeps 255 because the weights add up to 1.
  EXPECT_NEAR(image[0][0], 54.213, 1e-12);
  EXPECT_NEAR(image[0][1], 255.0, 1e-12);
  EXPECT_EQ(header.Bitpix, 0);
  EXPECT_EQ(form_->LastCalibrationNote, "");

  // FITS with its header.
  const TDoubleImage disc = Disc(30);
  // The extension in capitals must still lead to the FITS reader. Bitpix -64 means 64-bit floating
  // point, which is why the image can be compared for exact equality.
  form_->LoadImage(Fits("disc.FITS", disc), image, header);
  EXPECT_EQ(image, disc);
  EXPECT_EQ(header.Bitpix, -64);

  // A reader that returns false; a picture below 3 px a side.
  TMultiFrameForm::FitsReader = [](const std::string&, TDoubleImage&, TFitsHeader&) { return false; };
  // A reader that returns false without throwing is turned into an exception with a fixed text.
  EXPECT_EQ(OrvoErrorMessage([&] { form_->LoadImage(Fits("false.fit", disc), image, header); }),
            "Failed to load FITS file.");
  // The image held the 64 x 64 disc from the load before, so a width of 0 shows that a failed load
  // does not leave old pixels in it.
  EXPECT_EQ(image.Width(), 0);
  TMultiFrameForm::FitsReader = &LoadFitsImage;
  // 5 px high but only 2 px wide: one short side is enough for a refusal.
  QImage small(2, 5, QImage::Format_RGB32);
  small.fill(Qt::white);
  TDialogAnswers answers;
  form_->AddFileList(rfkIntra, {Bmp("small.bmp", small)});
  EXPECT_TRUE(form_->Frames.empty());
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Image loading error");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages[0].Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_EQ(answers.Messages[0].Text, "small.bmp: The image is too small.");
  // The override cursor must be gone after a failed load too, otherwise it would stay on for the
  // whole application.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(MultiFrameFrames, FramesAreAppendedInOrderMeasuredAndShownWithTheDefaultDefocus) {
  const QString first = Fits("i1.fits", Disc(30)), third = Fits("e1.fits", Disc(40));
  const QString damaged = Q(files_.File("broken.fits"));
  // Far shorter than the 2880-byte block a FITS header occupies, so the read fails.
  WriteWholeFile(damaged.toStdString(), "SIMPLE  = F");
  form_->edDefaultDefocus->setText(QStringLiteral("-0.8"));
  TDialogAnswers answers;
  // The damaged file stands between two good ones to show that a failure skips that file alone and
  // the rest keep their order.
  form_->AddFileList(rfkExtra, {first, damaged, third});
  ASSERT_EQ(form_->Frames.size(), 2u);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_THAT(answers.Messages[0].Text.toStdString(), StartsWith("broken.fits: "));
  const TRoddierFrame& a = form_->Frames[0];
  const TRoddierFrame& b = form_->Frames[1];
  EXPECT_EQ(a.FileName, first.toStdString());
  EXPECT_EQ(b.FileName, third.toStdString());
  EXPECT_EQ(a.Kind, rfkExtra);
  // The field's -0.8 is stored as a magnitude only. SignedDefocusMm stays 0, which marks a frame
  // that has no signed defocus of its own.
  EXPECT_EQ(a.DefocusMm, 0.8);
  EXPECT_EQ(a.SignedDefocusMm, 0.0);
  EXPECT_EQ(a.PairNumber, 0);
  EXPECT_EQ(a.DiscDiameterPx, 0.0);
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.FitsHeader.Naxis1, 64);
  // The diameter is measured from the pixels, so one pixel of deviation is allowed.
  EXPECT_NEAR(a.MeasuredDiscPx, 30.0, 1.0);
  EXPECT_NEAR(b.MeasuredDiscPx, 40.0, 1.0);
  EXPECT_EQ(form_->StringGridFrames->rowCount(), 2);
  EXPECT_EQ(Cell(1, 0), "YES");
  EXPECT_EQ(Cell(1, 1), "EXTRA");
  EXPECT_EQ(Cell(1, 2), "e1.fits");
  // With no signed defocus set, the column falls back to the magnitude.
  EXPECT_EQ(Cell(1, 3), "0.800000");
  EXPECT_EQ(Cell(1, 4), "0.00");
  EXPECT_EQ(Cell(1, 5), "64 x 64");
  EXPECT_EQ(Cell(1, 6), "Loaded");
  EXPECT_EQ(Cell(1, 7), "0");
  EXPECT_THAT(Cell(1, 8).toStdString(), StartsWith("40."));
  EXPECT_THAT(Cell(1, 8).toStdString(), HasSubstr(" +/- "));

  // A field that is no number: the instrument's defocus, unsigned. With a
  // log the failure is a line and no box.
  form_->edDefaultDefocus->setText(QStringLiteral("abc"));
  // The presence of a log decides where failures go: the number of boxes stays at 1 below while
  // the log gains a line. That line carries the full path, the box only the file name.
  form_->TestLog = std::make_unique<QStringList>();
  form_->AddFileList(rfkIntra, {damaged, first});
  ASSERT_EQ(form_->Frames.size(), 3u);
  EXPECT_EQ(form_->Frames[2].DefocusMm, 1.25);
  EXPECT_EQ(form_->Frames[2].Kind, rfkIntra);
  EXPECT_EQ(answers.Messages.size(), 1u);
  ASSERT_EQ(form_->TestLog->size(), 1);
  EXPECT_THAT(form_->TestLog->at(0).toStdString(), StartsWith("LOAD ERROR " + damaged.toStdString() + ": "));

  // The buttons ask for the files of their kind; a cancelled dialog adds nothing.
  answers.AnswerFiles({third});
  // The answer is queued before the click, since the click opens the file dialog and waits for it.
  form_->btnAddExtra->click();
  answers.CancelFileDialog();
  form_->btnAddIntra->click();
  ASSERT_EQ(answers.FileDialogs.size(), 2u);
  EXPECT_EQ(answers.FileDialogs[0].Title, "Add EXTRA images");
  EXPECT_EQ(answers.FileDialogs[1].Title, "Add INTRA images");
  // One more than before: the EXTRA button added its file and the cancelled INTRA dialog added
  // none.
  ASSERT_EQ(form_->Frames.size(), 4u);
  EXPECT_EQ(form_->Frames[3].Kind, rfkExtra);
  EXPECT_EQ(form_->Frames[3].FileName, third.toStdString());
}

TEST_F(MultiFrameFrames, DrawArrayScalesToGreyWithHalvesToEvenAndNaNAndConstantImagesBlack) {
  TImage target;
  // The values run from 0 to 255, so the scale is 1 and each grey level is simply the rounded
  // value.
  TDoubleImage image = CreateImage(6, 1, 0.0);
  image[0][1] = 0.5;
  image[0][2] = 1.5;
  image[0][3] = 2.5;
  // NaN has to be left out when the range is found and must not reach the conversion to an
  // integer; it is drawn as 0.
  image[0][4] = std::numeric_limits<double>::quiet_NaN();
  image[0][5] = 255.0;
  TMultiFrameForm::DrawArray(image, &target);
  ASSERT_TRUE(target.HasPicture());
  const QImage& picture = target.Picture();
  // Halves go to the even neighbour: 0.5 becomes 0, while 1.5 and 2.5 both become 2. Rounding
  // halves up would give 1, 2 and 3.
  const int expected[] = {0, 0, 2, 2, 0, 255};
  for (int x = 0; x < 6; ++x) {
    const QColor c = picture.pixelColor(x, 0);
    EXPECT_EQ(c.red(), expected[x]) << x;
    EXPECT_EQ(c.green(), expected[x]) << x;
    EXPECT_EQ(c.blue(), expected[x]) << x;
  }
  // The smallest and largest value are the same here, so there is no range to divide by, and the
  // picture is black.
  TMultiFrameForm::DrawArray(CreateImage(5, 4, 77.0), &target);
  ASSERT_TRUE(target.HasPicture());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(target.Picture().pixelColor(x, y), QColor(Qt::black));
  // The target still holds the picture of the call before; an empty image has to take it away.
  TMultiFrameForm::DrawArray(TDoubleImage(), &target);
  EXPECT_FALSE(target.HasPicture());
}

TEST_F(MultiFrameFrames, SelectionPreviewsQueuedAndRemoveAndClearChangeTheList) {
  form_->AddFileList(rfkIntra, {Fits("a.fits", Disc(20)), Fits("b.fits", Disc(30)), Fits("c.fits", Disc(40))});
  ASSERT_EQ(form_->Frames.size(), 3u);
  // Adding files may have selected a row and queued a preview. The selection is dropped, the queue
  // is run and the picture is cleared, so whatever shows up later comes from the steps below.
  form_->StringGridFrames->setCurrentCell(-1, -1);
  QCoreApplication::processEvents();
  form_->ImagePreview->ClearPicture();

  // Remove without a selected row: nothing.
  form_->btnRemove->click();
  EXPECT_EQ(form_->Frames.size(), 3u);

  // The preview follows a selection once the event has finished.
  form_->StringGridFrames->setCurrentCell(1, 2);
  EXPECT_EQ(form_->SelectedFrameIndex(), 1);
  // Still empty straight after the selection: the drawing waits for the event loop and is not done
  // within the selection change.
  EXPECT_FALSE(form_->ImagePreview->HasPicture());
  QCoreApplication::processEvents();
  ASSERT_TRUE(form_->ImagePreview->HasPicture());
  // A copy of the QImage, so it keeps showing b.fits after the preview has moved on.
  const QImage shownB = form_->ImagePreview->Picture();

  // Remove row 2: the list closes up and the preview shows the frame now there.
  form_->btnRemove->click();
  ASSERT_EQ(form_->Frames.size(), 2u);
  EXPECT_EQ(ExtractFileName(form_->Frames[1].FileName), "c.fits");
  EXPECT_EQ(Cell(1, 2), "c.fits");
  QCoreApplication::processEvents();
  ASSERT_TRUE(form_->ImagePreview->HasPicture());
  EXPECT_NE(form_->ImagePreview->Picture(), shownB);
  TImage expected;
  // The expected picture is drawn with the same function from the frame selected now, so the check
  // fails if the preview lags behind the list.
  TMultiFrameForm::DrawArray(form_->Frames[static_cast<std::size_t>(form_->SelectedFrameIndex())].Image, &expected);
  EXPECT_EQ(form_->ImagePreview->Picture(), expected.Picture());

  form_->btnClear->click();
  EXPECT_TRUE(form_->Frames.empty());
  EXPECT_FALSE(form_->ImagePreview->HasPicture());
  // An empty list keeps one blank row in the grid, so the row count alone does not tell an empty
  // list from a single frame.
  EXPECT_EQ(form_->StringGridFrames->rowCount(), 1);
  EXPECT_EQ(Cell(0, 2), "");
}

TEST_F(MultiFrameFrames, TickingCalibrationReloadsAllOrNothing) {
  // Constant images make the arithmetic plain: subtracting a dark of 10 turns 100 into 90 and 200
  // into 190.
  const TDoubleImage a = CreateImage(8, 8, 100.0), b = CreateImage(8, 8, 200.0);
  const QString pathA = Fits("a.fits", a), pathB = Fits("b.fits", b);
  form_->AddFileList(rfkIntra, {pathA});
  form_->AddFileList(rfkExtra, {pathB});
  ASSERT_EQ(form_->Frames.size(), 2u);

  // A dark of the frames' size: both calibrated.
  TFrameCalibrationSettings settings;
  settings.Enabled = true;
  settings.Files[cfkDark] = {Fits("dark.fits", CreateImage(8, 8, 10.0)).toStdString()};
  // The settings are global and have to be in place before the tick, because the dialog is only
  // confirmed with OK and nothing is entered in it.
  SetFrameCalibration(settings);
  TDialogAnswers answers;
  ConfirmCalibrationDialog();
  form_->cbPhotometricCalibration->click();
  EXPECT_TRUE(form_->cbPhotometricCalibration->isChecked());
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_EQ(form_->LabelStatus->text(), "2 images reloaded with the photometric calibration.");
  EXPECT_NEAR(form_->Frames[0].Image[3][3], 90.0, 1e-9);
  EXPECT_NEAR(form_->Frames[1].Image[3][3], 190.0, 1e-9);
  EXPECT_THAT(form_->Frames[1].CalibrationNote, StartsWith("calibrated:"));
  // Unticking reloads them as they are in the files.
  form_->cbPhotometricCalibration->click();
  // No watcher was started for this click, so unticking has to work without opening the dialog.
  EXPECT_EQ(form_->LabelStatus->text(), "2 images reloaded uncalibrated.");
  EXPECT_EQ(form_->Frames[0].Image, a);
  EXPECT_EQ(form_->Frames[0].CalibrationNote, "");

  // A dark of another size: told, unticked, reloaded uncalibrated.
  settings.Files[cfkDark] = {Fits("dark10.fits", CreateImage(10, 10, 10.0)).toStdString()};
  // The 10 x 10 dark does not fit the 8 x 8 frames, so the calibrated reload already fails at
  // a.fits, the first frame.
  SetFrameCalibration(settings);
  ConfirmCalibrationDialog();
  form_->cbPhotometricCalibration->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Photometric calibration");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_THAT(answers.Messages[0].Text.toStdString(), StartsWith("a.fits: Frame calibration: "));
  EXPECT_THAT(answers.Messages[0].Text.toStdString(),
              HasSubstr("\nThe calibration is switched off and the images are reloaded uncalibrated."));
  EXPECT_FALSE(form_->cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form_->LabelStatus->text(), "2 images reloaded uncalibrated.");
  // Back to the pixels of the file: 200, not the 190 of a calibrated frame.
  EXPECT_EQ(form_->Frames[1].Image, b);

  // A frame file gone: the uncalibrated reload fails as well; the frames stay.
  settings.Files[cfkDark] = {files_.File("dark.fits")};
  // The dark of the right size is used again, so the missing b.fits is the only cause of failure
  // left.
  SetFrameCalibration(settings);
  std::filesystem::remove(pathB.toStdString());
  // A known text is planted, because the status would otherwise already hold the message of the
  // previous reload.
  form_->SetStatus(QStringLiteral("before"));
  ConfirmCalibrationDialog();
  form_->cbPhotometricCalibration->click();
  // One box from the step before and two new ones: the calibrated reload fails at b.fits, then the
  // uncalibrated reload fails at the same file.
  ASSERT_EQ(answers.Messages.size(), 3u);
  EXPECT_EQ(answers.Messages[1].Title, "Photometric calibration");
  EXPECT_THAT(answers.Messages[1].Text.toStdString(), StartsWith("b.fits: "));
  EXPECT_EQ(answers.Messages[2].Title, "Reloading images");
  EXPECT_THAT(answers.Messages[2].Text.toStdString(), StartsWith("b.fits: "));
  EXPECT_FALSE(form_->cbPhotometricCalibration->isChecked());
  ASSERT_EQ(form_->Frames.size(), 2u);
  // a.fits could still be read, but the list is replaced only when every file loads, so the second
  // frame keeps the pixels it had in memory.
  EXPECT_EQ(form_->Frames[1].Image, b);
  EXPECT_EQ(form_->LabelStatus->text(), "before");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace

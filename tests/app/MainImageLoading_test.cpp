// Loading images into the main window: the file loader, the load commands
// and their texts, and the reload when the calibration changes.
#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "MainFormFixture.h"
#include "OrvoError.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Adds to the base fixture a reset of the frame calibration around each test. Those settings are
// reached through free functions, not through the window, so a new window alone would not clear
// what a test has set.
class ImageLoading : public MainFormFixture {
 protected:
  void SetUp() override {
    // The base SetUp builds the window, so the calibration is put into its initial state before
    // that.
    FrameCalibrationInit();
    MainFormFixture::SetUp();
  }
  void TearDown() override {
    // The reverse order of SetUp: the window goes first, then the calibration settings that a test
    // such as the reload test has put in place are dropped, so the next test does not inherit
    // them.
    MainFormFixture::TearDown();
    FrameCalibrationInit();
  }

  // Writes the picture into the test's folder and returns its path. The format is given
  // explicitly, so the spelling of the extension ("pixels.BMP", "a.bmp") matters to the loader's
  // texts but not to the writing. The check is an EXPECT because a fatal ASSERT cannot be used in
  // a function that returns a value.
  QString Bmp(const std::string& name, const QImage& image) {
    const QString path = QString::fromStdString(files_.File(name));
    EXPECT_TRUE(image.save(path, "BMP")) << name;
    return path;
  }
  static QImage Picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has undefined pixels. Filling it makes each pixel a test does not set read as
    // exactly 0.
    image.fill(Qt::black);
    return image;
  }
};

TEST_F(ImageLoading, PictureFilesBecomeTheLuminanceOfTheirEightBitChannels) {
  QImage picture = Picture(4, 3);
  picture.setPixelColor(0, 0, QColor(255, 0, 0));
  picture.setPixelColor(1, 0, QColor(255, 255, 255));
  picture.setPixelColor(2, 0, QColor(0, 255, 0));
  picture.setPixelColor(3, 0, QColor(0, 0, 255));
  // A pixel in the last row with three different channels: 2.126 + 14.304 + 2.166 = 18.596. It is
  // read back as image[2][0], row before column, so a flipped or transposed picture would fail
  // here.
  picture.setPixelColor(0, 2, QColor(10, 20, 30));
  const QString path = Bmp("pixels.BMP", picture);
  TDoubleImage image;
  TFitsHeader header;
  header.Bitpix = 16;  // emptied by the loader
  form_->LoadRawImageToArray(path, image, header);
  ASSERT_EQ(image.Width(), 4);
  ASSERT_EQ(image.Height(), 3);
  EXPECT_NEAR(image[0][0], 54.213, 1e-12);
  EXPECT_NEAR(image[0][1], 255.0, 1e-12);
  EXPECT_NEAR(image[0][2], 182.376, 1e-12);
  EXPECT_NEAR(image[0][3], 18.411, 1e-12);
  EXPECT_NEAR(image[2][0], 0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30, 1e-12);
  EXPECT_EQ(image[1][1], 0.0);
  EXPECT_EQ(header.Bitpix, 0);
  // The extension appears as the file name spells it, here in capitals; the lower-case files of
  // the other tests give ".bmp".
  EXPECT_EQ(form_->LoadInfo, ".BMP via 24-bit RGB (8 bits per channel)");
  EXPECT_EQ(TMainForm::ImageInfoText(path, header, image), QStringLiteral(".BMP: 4 x 3 px"));
}

TEST_F(ImageLoading, PicturesBelowThreePixelsASideAndUnreadableFilesAreRefused) {
  TDoubleImage image;
  TFitsHeader header;
  // Width and height are tried separately, with the other side large, so a check of one side or of
  // the area alone would not pass. Three pixels are enough, as the 4 x 3 picture above shows.
  EXPECT_EQ(OrvoErrorMessage([&] { form_->LoadRawImageToArray(Bmp("narrow.bmp", Picture(2, 100)), image, header); }),
            "The image is too small.");
  EXPECT_EQ(OrvoErrorMessage([&] { form_->LoadRawImageToArray(Bmp("low.bmp", Picture(100, 2)), image, header); }),
            "The image is too small.");
  // A picture the toolkit cannot read: its own message.
  WriteWholeFile(files_.File("junk.bmp"), "not a picture");
  const std::string message = OrvoErrorMessage(
      [&] { form_->LoadRawImageToArray(QString::fromStdString(files_.File("junk.bmp")), image, header); });
  // The wording belongs to the toolkit, so the test only asks that an error was raised and that it
  // carries some text.
  EXPECT_NE(message, "(no exception)");
  EXPECT_FALSE(message.empty());
  // An unreadable FITS file gives the reader's message.
  WriteWholeFile(files_.File("bad.fits"), "SIMPLE  = F");
  EXPECT_NE(OrvoErrorMessage(
                [&] { form_->LoadRawImageToArray(QString::fromStdString(files_.File("bad.fits")), image, header); }),
            "(no exception)");
}

TEST_F(ImageLoading, AFitsCubeLoadsItsFirstPlaneWithThePlanesNote) {
  std::vector<TDoubleImage> planes;
  for (int p = 0; p < 3; ++p) {
    TDoubleImage plane = CreateImage(6, 4, 0.0);
    // Each sample tells its plane, row and column: plane 2, row 3, column 5 holds 235. Loading a
    // wrong plane or swapping the axes therefore shows in the comparison with planes[0].
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) plane[y][x] = 100 * p + 10 * y + x;
    planes.push_back(plane);
  }
  const std::string path = files_.File("cube.fits");
  ASSERT_TRUE(WriteFitsCube(path, planes));
  form_->LoadIntraFile(QString::fromStdString(path));
  // Exact equality is possible because the samples are stored as 64-bit floating point (BITPIX
  // -64), without rounding.
  EXPECT_EQ(form_->IntraImage, planes[0]);
  EXPECT_EQ(form_->IntraHeader.Naxis3, 3);
  EXPECT_EQ(form_->IntraLoadInfo, "FITS BITPIX -64, 6 x 4 px, 3 planes (first used)");
  EXPECT_EQ(form_->IntraFileName, QString::fromStdString(path));
  // The header's warnings follow the status; the FITS summary comes from the reader.
  EXPECT_THAT(form_->StatusText().toStdString(),
              StartsWith("Intra image loaded. " + FitsInfoText(form_->IntraHeader) +
                         ". Now load the extra image. WARNING: INTRA: FITS has 3 planes"));
  // A plane-less FITS gives no planes note.
  form_->LoadIntraFile(Fits("flat.fits", CreateImage(5, 5, 1.0)));
  // The same side is loaded a second time, so this also shows that the description is built anew
  // and the note about the cube's planes does not linger.
  EXPECT_EQ(form_->IntraLoadInfo, "FITS BITPIX -64, 5 x 5 px");
  EXPECT_EQ(form_->StatusText().toStdString(),
            "Intra image loaded. " + FitsInfoText(form_->IntraHeader) + ". Now load the extra image.");
}

TEST_F(ImageLoading, StatusTextsOfBothSidesAndTheRegistrationSwitch) {
  form_->LoadIntraFile(Bmp("intra.bmp", Picture(8, 6)));
  EXPECT_EQ(form_->StatusText(),
            QStringLiteral("Intra image loaded. .bmp: 8 x 6 px. Now load the extra image."));
  form_->LoadExtraFile(Bmp("extra.bmp", Picture(8, 6)));
  EXPECT_EQ(form_->StatusText(), "Extra image loaded. Run registration.");
  // The switch is read when an image is loaded, so it has to be off before the next load for the
  // status to name the other next step.
  form_->cbZarovnat->setChecked(false);
  form_->LoadExtraFile(Bmp("extra2.bmp", Picture(8, 6)));
  EXPECT_EQ(form_->StatusText(),
            "Extra image loaded. Registration is disabled; the wavefront can be calculated directly.");
  EXPECT_EQ(form_->ExtraLoadInfo, ".bmp via 24-bit RGB (8 bits per channel)");
}

// The suffix runs from the first "calibrated:" to the end of the text, with ", " put before it; a
// text without that word gives an empty suffix. The search goes by characters, not whole words, so
// "uncalibrated:" matches too, and a second "calibrated:" stays inside the suffix.
TEST_F(ImageLoading, CalibrationSuffixTakesTheTextFromCalibrated) {
  struct TCase {
    const char* Text;
    const char* Suffix;
  };
  const TCase cases[] = {
      {"", ""},
      {"FITS BITPIX 16, 10 x 10 px", ""},
      {"FITS BITPIX 16, 10 x 10 px, calibrated: dark 1 frame", ", calibrated: dark 1 frame"},
      {"x, calibrated: a; calibrated: b", ", calibrated: a; calibrated: b"},
      {"uncalibrated:", ", calibrated:"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TMainForm::CalibrationSuffix(c.Text), c.Suffix) << c.Text;
}

TEST_F(ImageLoading, LoadCommandsAskForTheFileAndReportFailures) {
  // Answers the dialogs in place of a user and records them. The records pile up over the whole
  // test, which is why the expected counts grow and the later checks look at the next index or at
  // back().
  TDialogAnswers answers;
  // EXTRA before INTRA.
  form_->actLoadExtraExecute();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Loading order");
  EXPECT_EQ(answers.Messages[0].Text, "Load the intra-focal image first.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);
  // The order is checked before a file is asked for, so the refusal comes without a file dialog.
  EXPECT_TRUE(answers.FileDialogs.empty());

  // A cancelled dialog changes nothing.
  const QString status = form_->StatusText();
  // Answers are set before the command runs, because the command opens its dialog and finishes
  // within the call.
  answers.CancelFileDialog();
  form_->actLoadIntraExecute();
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Title, "Load intra-focal image");
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabImages);
  EXPECT_EQ(form_->StatusText(), status);

  const QString good = Bmp("good.bmp", Picture(8, 8));
  answers.AnswerFiles({good});
  form_->actLoadIntraExecute();
  EXPECT_TRUE(form_->HasIntra());
  EXPECT_EQ(form_->lblIntraFile->text(), "good.bmp");
  EXPECT_TRUE(form_->actLoadExtra->isEnabled());

  // A failed load empties the side but keeps its file name and description.
  answers.AnswerFiles({Bmp("tiny.bmp", Picture(2, 2))});
  form_->actLoadIntraExecute();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, "Error loading intra image");
  EXPECT_EQ(answers.Messages[1].Text, "The image is too small.");
  EXPECT_EQ(answers.Messages[1].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(form_->HasIntra());
  EXPECT_EQ(form_->IntraFileName, good);
  EXPECT_EQ(form_->IntraLoadInfo, ".bmp via 24-bit RGB (8 bits per channel)");
  EXPECT_EQ(form_->lblIntraFile->text(), "not loaded");

  // The failed load has emptied the intra side. Without loading it again the extra command would
  // stop at the "Loading order" message and never reach the missing file.
  form_->LoadIntraFile(good);
  answers.AnswerFiles({QString::fromStdString(files_.File("missing.bmp"))});
  form_->actLoadExtraExecute();
  ASSERT_EQ(answers.FileDialogs.back().Title, "Load extra-focal image");
  ASSERT_EQ(answers.Messages.size(), 3u);
  EXPECT_EQ(answers.Messages[2].Title, "Error loading extra image");
  EXPECT_FALSE(form_->HasExtra());
}

// A PNG or TIFF that is damaged, cut short or claims more than its data is
// refused with its name and the reason; the picture loader, which would
// call it an unsupported format, is not asked.
TEST_F(ImageLoading, ADamagedOrTruncatedPngOrTiffIsRefusedWithItsReason) {
  TRasterFixture f;
  f.Width = 32;
  f.Height = 32;
  f.Channels = 1;
  f.Bits = 16;
  f.Samples.assign(32 * 32, 1000);
  ASSERT_TRUE(WriteTiffFixture(files_.File("whole.tif"), f));
  const std::string tiff = ReadWholeFile(files_.File("whole.tif"));
  // The file is cut from one that was written whole, so the missing half is its only fault.
  WriteWholeFile(files_.File("cut.tif"), tiff.substr(0, tiff.size() / 2));
  // The header announces 20000 x 20000 pixels, 400 million, with no pixel data behind it.
  ASSERT_TRUE(WritePngHeaderOnly(files_.File("claims.png"), 20000, 20000, true));
  TDoubleImage image;
  TFitsHeader header;
  for (const char* name : {"cut.tif", "claims.png"}) {
    try {
      form_->LoadRawImageToArray(QString::fromStdString(files_.File(name)), image, header);
      // Without this a load that succeeds would leave the try block quietly and the test would
      // pass.
      ADD_FAILURE() << name << " loaded";
    } catch (const EOrvoError& e) {
      // The message starts with the bare file name, not with the full path that was handed to the
      // loader.
      EXPECT_THAT(e.what(), StartsWith(std::string(name) + ": the ")) << name;
      EXPECT_THAT(e.what(), HasSubstr("damaged or ends early")) << name;
      EXPECT_THAT(e.what(), Not(HasSubstr("Unsupported"))) << name;
    }
  }
}

TEST_F(ImageLoading, ALoadResetsOnlyTheAutomaticValuesTheUserLeftAlone) {
  struct TCase {
    const char* Auto;
    const char* Edit;
    const char* After;
  };
  // Auto is the value the program remembers having filled in, Edit what the field holds at the
  // load. If they agree, blanks around the text aside, the field goes back to "0"; 118 against
  // 120.000 is the user's own and stays. With nothing remembered, even 120.000 counts as the
  // user's.
  const TCase cases[] = {
      {"120.000", "120.000", "0"},
      {"120.000", " 120.000 ", "0"},
      {"120.000", "118", "118"},
      {"", "120.000", "120.000"},
  };
  const QString file = Bmp("a.bmp", Picture(8, 8));
  for (const TCase& c : cases) {
    form_->AutoDiscDiameterText = c.Auto;
    form_->edDiskDiameterPx->setText(c.Edit);
    form_->AutoDefocusText = c.Auto;
    form_->edDefocusMm->setText(c.Edit);
    form_->LoadIntraFile(file);
    EXPECT_EQ(form_->edDiskDiameterPx->text(), c.After) << c.Auto << " / " << c.Edit;
    EXPECT_EQ(form_->edDefocusMm->text(), c.After) << c.Auto << " / " << c.Edit;
    // The remembered texts are emptied whether or not the field was reset, so a later load does
    // not compare against a value from an earlier image.
    EXPECT_TRUE(form_->AutoDiscDiameterText.isEmpty());
    EXPECT_TRUE(form_->AutoDefocusText.isEmpty());
  }
}

TEST_F(ImageLoading, ReloadKeepsTheImagesWhenAFileIsGoneAndCalibratesWhenSwitchedOn) {
  EXPECT_TRUE(form_->ReloadImagesForCalibration());  // nothing loaded: nothing to do

  TDoubleImage intra = CreateImage(8, 8, 100.0), extra = CreateImage(8, 8, 200.0);
  const QString intraPath = Fits("intra.fits", intra), extraPath = Fits("extra.fits", extra);
  form_->LoadIntraFile(intraPath);
  form_->LoadExtraFile(extraPath);
  EXPECT_TRUE(form_->ReloadImagesForCalibration());
  EXPECT_EQ(form_->StatusText(), "Images reloaded (uncalibrated). INTRA: FITS BITPIX -64, 8 x 8 px; EXTRA: FITS "
                                 "BITPIX -64, 8 x 8 px");

  // A dark frame of the camera: the reload calibrates and says so.
  const QString darkPath = Fits("dark.fits", CreateImage(8, 8, 10.0));
  TFrameCalibrationSettings settings;
  // The settings and the check box are both switched on here; the failing reload further down has
  // to switch both off again.
  settings.Enabled = true;
  settings.Files[cfkDark] = {darkPath.toStdString()};
  SetFrameCalibration(settings);
  SetCalibrationCheckBox(form_->cbPhotometricCalibration, true);
  EXPECT_TRUE(form_->ReloadImagesForCalibration());
  EXPECT_THAT(form_->StatusText().toStdString(), StartsWith("Images reloaded (photometric calibration). INTRA: "));
  EXPECT_THAT(form_->IntraLoadInfo.toStdString(), HasSubstr("calibrated:"));
  // The dark level is subtracted from the image: 100 - 10 = 90.
  EXPECT_NEAR(form_->IntraImage[3][3], 90.0, 1e-9);
  // A load while calibrating puts the calibration note into the status.
  form_->LoadIntraFile(intraPath);
  EXPECT_THAT(form_->StatusText().toStdString(),
              HasSubstr(TMainForm::CalibrationSuffix(form_->IntraLoadInfo).toStdString() +
                        ". Now load the extra image."));

  // A dark of another size: the user is told, calibration goes off and the
  // images come back uncalibrated.
  const QString bigDark = Fits("dark10.fits", CreateImage(10, 10, 10.0));
  // The local settings still have Enabled set, so this changes only the dark, to 10 x 10 pixels
  // against images of 8 x 8.
  settings.Files[cfkDark] = {bigDark.toStdString()};
  SetFrameCalibration(settings);
  TDialogAnswers answers;
  // The result is false although images were loaded in the end: it reports that the requested
  // calibrated reload did not succeed.
  EXPECT_FALSE(form_->ReloadImagesForCalibration());
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Photometric calibration");
  EXPECT_THAT(answers.Messages[0].Text.toStdString(),
              EndsWith("\nThe calibration is switched off and the images are reloaded uncalibrated."));
  EXPECT_FALSE(form_->cbPhotometricCalibration->isChecked());
  EXPECT_FALSE(GetFrameCalibration().Enabled);
  // Exactly 100 again, as the pixels are read from the file anew.
  EXPECT_EQ(form_->IntraImage[3][3], 100.0);
  EXPECT_EQ(form_->StatusText(), "Images reloaded (uncalibrated). INTRA: FITS BITPIX -64, 8 x 8 px; EXTRA: FITS "
                                 "BITPIX -64, 8 x 8 px");

  // A file gone without calibration: told, and the images stay.
  std::filesystem::remove(extraPath.toStdString());
  // A reload reads both files from disk again, so the missing extra file makes it fail. Unlike a
  // failed load command, which empties its side, it leaves the image in memory with its old value
  // of 200.
  EXPECT_FALSE(form_->ReloadImagesForCalibration());
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, "Reloading images");
  EXPECT_TRUE(form_->HasExtra());
  EXPECT_EQ(form_->ExtraImage[0][0], 200.0);
}

}  // namespace

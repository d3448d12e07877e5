/*
 * Drives the full-frame star analysis window through its own members and checks what it shows:
 * texts, grids, pictures, timers and geometry. The fixture builds a fresh form for each test, with
 * temporary directories, a pinned screen density and small ramp images whose corner value tells
 * which file sits in a slot and whether it was calibrated. File dialogs and message boxes are
 * answered and recorded by TDialogAnswers, the modal calibration dialog by a polling timer. Many
 * tests are one long sequence in which later steps build on the state left by earlier ones, so
 * steps can't be reordered freely.
 */
#include "FullFrameFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoZoom.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Pixel [r][c] holds base + r + c, so [0][0] equals base and is the smallest value of the image.
// Ramp(40, 30, 50.0) runs from 50 at that corner to 50 + 29 + 39 = 118 at the opposite one.
// Several checks below rely on the corner being the minimum.
TDoubleImage Ramp(int width, int height, double base) {
  TDoubleImage image = CreateImage(width, height, 0.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) image[r][c] = base + r + c;
  return image;
}

QString HeaderText(QTableWidget* grid, int column) {
  const QTableWidgetItem* item = grid->horizontalHeaderItem(column);
  return item ? item->text() : QStringLiteral("(none)");
}

class FullFrameFormTest : public ::testing::Test {
 protected:
  // The application has to exist before any widget is made. The configuration directory is
  // redirected before FrameCalibrationInit and the form run, so neither of them starts with the
  // user's own directory.
  void SetUp() override {
    TestApplication();
    ASSERT_FALSE(CalibrationTestEnvironment());
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    // Exact pixel sizes such as 1461 x 745 and 160 x 112 are compared below, so the density is
    // fixed before the form computes its layout.
    SetScreenPixelsPerInch(96);
    // Without a parent the form belongs to the unique_ptr alone. The sign -1 and the obstruction
    // 0.25 are read back in the construction test.
    form = TFullFrameForm::CreateConfigured(nullptr, instrument, -1, DefaultMultiFrameOptions(), 0.25);
  }
  // Undoes SetUp in roughly the reverse order: the watchers go first so that no pending tick can
  // act any more, then the form, while density and configuration directory are still those it was
  // built with. The directory override is lifted last, after FrameCalibrationInit has run.
  void TearDown() override {
    watchers_.clear();
    form.reset();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // Two 40 x 30 FITS fields, "a.fit" (INTRA) and "b.fit" (EXTRA).
  void WriteFields() {
    ASSERT_TRUE(WriteFitsImage(data.File("a.fit"), Ramp(40, 30, 50.0)));
    ASSERT_TRUE(WriteFitsImage(data.File("b.fit"), Ramp(40, 30, 80.0)));
  }
  // Some state of an earlier run that loading or clearing must discard.
  void FakeEarlierRun() {
    // The values differ from those of a cleared form (3 stars against 0, an RMS of 12 against 0),
    // so a field that is forgotten shows up. Images and file names are left alone, which allows a
    // call after LoadFiles; a call before it tests that loading discards the state.
    form->HasResult = true;
    form->ShowExtra = true;
    form->CurrentStar = 0;
    form->Stars.resize(3);
    form->IntraDetections.resize(4);
    form->ExtraDetections.resize(5);
    form->Statistics.StarCount = 3;
    form->AverageResult.RMS = 12.0;
    form->AverageCalibration.FRatio = 5.0;
    form->Previews[fpkIntra] = QImage(4, 4, QImage::Format_RGB32);
    form->Ranges[0].Valid = true;
  }
  // Stricter than PreviewsFromTheNewImages: no cached preview and no valid range may remain. It
  // fits the cleared form, which has no image to redraw from.
  bool PreviewsInvalid() const {
    for (const QImage& preview : form->Previews)
      if (!preview.isNull()) return false;
    return !form->Ranges[0].Valid && !form->Ranges[1].Valid;
  }
  // After a load the views are redrawn at once: nothing of the earlier
  // previews and ranges may survive (the fake ones are 4 x 4 and from 0).
  bool PreviewsFromTheNewImages() const {
    // The 4 x 4 size is the mark of the preview planted by FakeEarlierRun; the test fields are 40
    // x 30.
    for (const QImage& preview : form->Previews)
      if (preview.size() == QSize(4, 4)) return false;
    const TDoubleImage* images[] = {&form->IntraImage, &form->ExtraImage};
    for (int k = 0; k < 2; ++k) {
      // A range that has not been computed again is acceptable. A valid one must belong to a
      // loaded image and start at its corner pixel, for example 50 for "a.fit" or 80 for "b.fit".
      // Empty() is tested first because an empty image has no [0][0]. The check holds only for
      // images whose corner is their minimum, as with Ramp.
      if (!form->Ranges[k].Valid) continue;
      if (images[k]->Empty() || form->Ranges[k].Minimum != (*images[k])[0][0]) return false;
    }
    return true;
  }

  // Runs Act once the frame-calibration dialog is up modally.
  void WhenCalibrationDialogOpens(std::function<void(TFrameCalibrationForm*)> act) {
    // Must be called before the click that opens the dialog, since that click returns only after
    // the dialog has closed; the timer ticks inside the dialog's own event loop. The vector owns
    // the timer, and the raw pointer captured by the lambda stays valid when the vector grows,
    // because only the unique_ptr moves.
    watchers_.push_back(std::make_unique<QTimer>());
    QTimer* timer = watchers_.back().get();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      auto* dialog = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
      // The cast gives null both when nothing is modal and when another kind of window is, so the
      // timer just tries again 5 ms later.
      if (!dialog) return;
      // Stopped before the action runs: the action may close the dialog or process events, and a
      // second tick must not repeat it. Each watcher therefore serves one dialog.
      timer->stop();
      act(dialog);
    });
    timer->start();
  }

  // Visits the three pages in turn, audits the geometry of the whole form on each and stores a
  // screenshot named after prefix and page. It leaves the solid pictures in place and the
  // Selection page in front, so a caller that measures another page has to switch to it again.
  void ExpectCleanLayout(const QString& prefix) {
    for (QWidget* page : {form->TabSelection, form->TabResults, form->TabStarResults}) {
      form->pgResults->setCurrentWidget(page);
      // Changing the page posts layout and resize events. They have to be delivered before
      // image->size() is read, or the pictures would get the old sizes.
      QCoreApplication::processEvents();
      // Nothing draws yet: solid pictures of each control's size show where
      // the pictures go.
      for (TImage* image : {form->ImageMap, form->ImageField, form->ImageProfile, form->ImageStarWavefront,
                            form->ImageStarInterferogram}) {
        QImage picture(image->size(), QImage::Format_RGB32);
        picture.fill(image == form->ImageMap ? Qt::black : Qt::darkGray);
        image->SetPicture(picture);
      }
      QStringList findings;
      AuditFormLayout(form.get(), prefix + QLatin1Char(' ') + page->objectName(), findings);
      EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
      EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("FullFrameForm-") + prefix + QLatin1Char('-') +
                                                  page->objectName())
                       .isEmpty());
    }
    form->pgResults->setCurrentWidget(form->TabSelection);
  }

  // The second value is the focal length, which the construction test finds again in the form's
  // copy.
  TRoddierInstrument instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
  TTempDir config;
  TTempDir data;
  std::unique_ptr<TFullFrameForm> form;
  std::vector<std::unique_ptr<QTimer>> watchers_;
};

TEST_F(FullFrameFormTest, ConstructionGivesTheControlsCaptionsAndDefaults) {
  TFullFrameForm& f = *form;
  EXPECT_EQ(f.windowTitle(), QStringLiteral("FullFrame - field star analysis"));
  EXPECT_EQ(f.size(), QSize(1461, 745));
  EXPECT_EQ(f.minimumSize(), QSize(1200, 745));
  // With this attribute Qt would delete the form when it closes, and the fixture's unique_ptr
  // would delete it a second time.
  EXPECT_FALSE(f.testAttribute(Qt::WA_DeleteOnClose));

  // The copies of what the main window handed over; SOR by the options.
  EXPECT_EQ(f.Instrument.FocalLengthMm, 1000.0);
  EXPECT_EQ(f.DefocusSign, -1);
  EXPECT_EQ(f.Obstruction, 0.25);
  EXPECT_EQ(f.Options.ZernikeOrder, DefaultMultiFrameOptions().ZernikeOrder);
  EXPECT_EQ(f.rbModel->ItemIndex(), 0);
  // The diffraction model in the options must select the second radio item, where the default
  // options select the first. The extra form is a temporary that is gone at the end of the
  // statement.
  TMultiFrameOptions dm = DefaultMultiFrameOptions();
  dm.Model = mfmDiffraction;
  EXPECT_EQ(TFullFrameForm::CreateConfigured(nullptr, instrument, 1, dm, 0.0)->rbModel->ItemIndex(), 1);

  // Captions and texts.
  EXPECT_EQ(f.btnClear->text(), QStringLiteral("CLEAR IMG ..."));
  EXPECT_EQ(f.cbPhotometricCalibration->text(), QStringLiteral("Photometric calibration"));
  EXPECT_FALSE(f.cbPhotometricCalibration->isChecked());
  EXPECT_EQ(f.btnLoadIntra->text(), QStringLiteral("Load INTRA..."));
  EXPECT_EQ(f.btnLoadExtra->text(), QStringLiteral("Load EXTRA..."));
  EXPECT_EQ(f.btnDetect->text(), QStringLiteral("Detect and match"));
  EXPECT_EQ(f.btnAnalyze->text(), QStringLiteral("Analyze selected"));
  EXPECT_EQ(f.btnClose->text(), QStringLiteral("Close"));
  EXPECT_EQ(f.rbModel->title(), QStringLiteral("Model"));
  EXPECT_EQ(f.rbModel->Item(0), QStringLiteral("SOR"));
  EXPECT_EQ(f.rbModel->Item(1), QStringLiteral("DM"));
  EXPECT_EQ(f.rbModel->Columns(), 2);
  // The texts are compared exactly; the blanks at the end of the first two belong to them.
  const std::vector<std::pair<QLabel*, QString>> labels = {
      {f.LabelInfo, QStringLiteral("Number of stars: ")},
      {f.LabelInfo1, QStringLiteral("Threshold sigma:  ")},
      {f.LabelInfo3, QStringLiteral("Match tol. px:")},
      {f.LabelInfo2, QStringLiteral("Min star separation:")},
      {f.lblPreselectDirection, QStringLiteral("Preselect direction:")},
      {f.LabelStarTitle, QStringLiteral("Selected field star: none")},
      {f.LabelStarRMS, QStringLiteral("RMS of displayed modes:")},
      {f.LabelStarPV, QStringLiteral("PV of displayed modes:")},
      {f.LabelStarStrehl, QStringLiteral("Strehl ratio (SR):")},
      {f.LabelStarField, QStringLiteral("Field position:")},
      {f.LabelStarMTF, QStringLiteral("MTF:")},
      {f.LabelStarWavefront, QStringLiteral("Wavefront")},
      {f.LabelStarInterferogram, QStringLiteral("Interferogram")},
      {f.LabelStatus, QStringLiteral("Load a full-frame INTRA and EXTRA image.")},
  };
  for (const auto& [label, text] : labels) EXPECT_EQ(label->text(), text) << label->objectName().toStdString();
  EXPECT_TRUE(f.LabelStarTitle->font().bold());
  EXPECT_TRUE(f.LabelStatus->wordWrap());
  EXPECT_EQ(f.edMaxStars->text(), QStringLiteral("10"));
  EXPECT_EQ(f.edThreshold->text(), QStringLiteral("5.0"));
  EXPECT_EQ(f.edMatchTolerance->text(), QStringLiteral("35"));
  EXPECT_EQ(f.edSeparation->text(), QStringLiteral("1.35"));
  ASSERT_EQ(f.cbPreselectDirection->count(), 4);
  EXPECT_EQ(f.cbPreselectDirection->itemText(2), QStringLiteral("Diagonal (\\)"));
  EXPECT_EQ(f.cbPreselectDirection->itemText(3), QStringLiteral("Diagonal (/)"));
  EXPECT_EQ(f.cbPreselectDirection->currentIndex(), 0);

  // Pages and grids: whole rows, no fixed column, resizable columns, a
  // header and one empty data row.
  ASSERT_EQ(f.pgResults->count(), 3);
  EXPECT_EQ(f.pgResults->tabText(0), QStringLiteral("Selection"));
  EXPECT_EQ(f.pgResults->tabText(1), QStringLiteral("Field results"));
  EXPECT_EQ(f.pgResults->tabText(2), QStringLiteral("Stars results"));
  EXPECT_EQ(f.pgResults->currentWidget(), f.TabSelection);
  // The number is the expected column count, so in a grid of 12 the last header is at index 11,
  // the one read below.
  const std::vector<std::pair<QTableWidget*, int>> grids = {
      {f.StarGrid, 12}, {f.ResultsGrid, 12}, {f.StarResultsGrid, 10}};
  for (const auto& [grid, columns] : grids) {
    EXPECT_EQ(grid->columnCount(), columns);
    EXPECT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    // The form has not been shown yet, so isVisible() would be false for every child. isVisibleTo
    // asks whether the header would appear if the form did.
    EXPECT_FALSE(grid->verticalHeader()->isVisibleTo(&f));
    EXPECT_EQ(grid->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
  }
  EXPECT_EQ(HeaderText(f.StarGrid, 0), QStringLiteral("Use"));
  EXPECT_EQ(HeaderText(f.StarGrid, 11), QStringLiteral("MTF40 / status"));
  EXPECT_EQ(f.StarGrid->width(), 520);

  EXPECT_FALSE(f.SplitterStarResultsImages->isVisibleTo(&f));
  // isHidden reports the widget's own hidden flag and does not depend on which page is in front,
  // so it can be checked while the Selection page is current.
  EXPECT_FALSE(f.SplitterStarResultsMain->isHidden());
  EXPECT_EQ(f.ImageMap->size(), QSize(160, 112));
  EXPECT_TRUE(f.ImageMap->Stretch && f.ImageMap->Proportional && f.ImageMap->Center);
  EXPECT_FALSE(f.ImageStarWavefront->Stretch);
  EXPECT_FALSE(f.ImageStarInterferogram->Stretch);

  // The two redraw timers wait, 250 ms each.
  for (QTimer* timer : {f.StarRedrawTimer, f.ViewRedrawTimer}) {
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 250);
    EXPECT_FALSE(timer->isActive());
  }
  EXPECT_EQ(f.BatchTimer, nullptr);

  // Hints.
  EXPECT_EQ(f.ImageField->toolTip(),
            QStringLiteral("Right click: switch between INTRA and EXTRA.\nShift + right click: save the image."));
  EXPECT_EQ(f.ImageMap->toolTip(), QStringLiteral("Map of the detected stars. Right click to save the image."));
  EXPECT_TRUE(f.edThreshold->toolTip().startsWith(QStringLiteral("Detection threshold of the defocused star discs")));
  EXPECT_EQ(f.rbModel->toolTip(),
            QStringLiteral("Reconstruction model of each star pair: SOR (fast) or DM (diffraction model, slower)."));
  EXPECT_EQ(f.StarGrid->toolTip(),
            QStringLiteral("Enter or double click: select / deselect the star for the analysis"));
  EXPECT_EQ(f.ResultsGrid->toolTip(), QStringLiteral("Right click to save table as CSV"));
  EXPECT_EQ(f.StarResultsGrid->toolTip(), QStringLiteral("Right click to save table as CSV"));
  EXPECT_TRUE(ControlShowsHint(f.btnClear));
  // An input control reported with "NO HINT" fails the test, so a control added to the form needs
  // a tool tip as well.
  QStringList hints;
  ListInputHints(&f, hints);
  for (const QString& line : hints) EXPECT_FALSE(line.contains(QStringLiteral("NO HINT"))) << line.toStdString();

  // Dialogs, the picture menu and the zoom set (the field view does not zoom).
  EXPECT_TRUE(f.OpenDialogImage->Filter.startsWith(QStringLiteral("Supported images|*.fit;")));
  // File name patterns can be case-sensitive, depending on the platform, so the upper-case
  // spelling has to be in the filter too.
  EXPECT_TRUE(f.OpenDialogImage->Filter.contains(QStringLiteral("*.FIT"))) << f.OpenDialogImage->Filter.toStdString();
  EXPECT_EQ(f.SaveDialogExport->Filter,
            QStringLiteral("CSV files|*.csv|PNG image|*.png|Bitmap image|*.bmp|JPEG image|*.jpg;*.jpeg|TIFF "
                           "image|*.tif;*.tiff|All files|*.*"));
  EXPECT_EQ(f.SaveDialogExport->DefaultExt, QStringLiteral(".csv"));
  EXPECT_TRUE(f.SaveDialogExport->OverwritePrompt);
  EXPECT_TRUE(f.SaveDialogExport->PathMustExist);
  EXPECT_EQ(f.SaveImageDialog->Title, QStringLiteral("Save picture"));
  EXPECT_EQ(f.SaveImageDialog->Filter, QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg"));
  EXPECT_EQ(f.SaveImageDialog->DefaultExt, QStringLiteral(".png"));
  EXPECT_EQ(f.miImageFit->text(), QStringLiteral("Whole picture"));
  EXPECT_EQ(f.miImageSave->text(), QStringLiteral("Save picture as shown..."));
  EXPECT_EQ(f.miImageSaveFull->text(), QStringLiteral("Save the whole picture..."));
  ASSERT_EQ(f.ZoomSet->GetCount(), 4);
  // ZoomerOf answers null for a picture that is not in the set.
  EXPECT_EQ(f.ZoomSet->ZoomerOf(f.ImageField), nullptr);
  EXPECT_NE(f.ZoomSet->ZoomerOf(f.ImageStarInterferogram), nullptr);
  EXPECT_EQ(f.ImageMap->PopupMenu(), f.pmImage);
  EXPECT_EQ(f.ZoomSet->OnBaseName(), QStringLiteral("fullframe"));
  // The callback is called by hand in place of a real save, to show that its text ends up in the
  // status line.
  f.ZoomSet->OnSaved(QStringLiteral("Picture saved: x.png"));
  EXPECT_EQ(f.StatusText(), QStringLiteral("Picture saved: x.png"));

  EXPECT_FALSE(f.HasResult);
  EXPECT_FALSE(f.ShowExtra);
  EXPECT_EQ(f.CurrentStar, -1);

  // Close ends the modal run with no result; the window stays the owner's.
  f.open();
  f.btnClose->click();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.result(), 0);
}

TEST_F(FullFrameFormTest, NumbersReadWithCommaOrPointInAnyLocale) {
  struct TCase {
    const char* Text;
    double Expected;
  };
  // The fallback 7.0 differs from all the numbers that should parse, so a fallback can't pass for
  // a good reading. "1e999" is too large for a double and "nan" is no usable number, so both give
  // 7.0, as does "3,5,1" with its second comma.
  const TCase floats[] = {{"3,5", 3.5}, {"3.5", 3.5}, {" 3,5 ", 3.5}, {"-2", -2.0}, {"abc", 7.0},
                          {"", 7.0},    {"1e999", 7.0}, {"nan", 7.0}, {"3,5,1", 7.0}};
  // The loop uses EXPECT rather than ASSERT: a failed case does not leave the test early, and the
  // classic locale is restored for the tests that follow.
  UseCommaLocale();
  for (const TCase& c : floats)
    EXPECT_EQ(TFullFrameForm::ReadFloat(QLatin1String(c.Text), 7.0), c.Expected) << c.Text;
  UseClassicLocale();
  EXPECT_EQ(TFullFrameForm::ReadFloat(QStringLiteral("3,5"), 7.0), 3.5);
  EXPECT_EQ(TFullFrameForm::ReadInt(QStringLiteral(" 12 "), 20), 12);
  // A negative number is passed through unchanged; ReadInt does not limit the range.
  EXPECT_EQ(TFullFrameForm::ReadInt(QStringLiteral("-3"), 20), -3);
  // "1.5" is refused rather than cut to 1, and 99999999999 does not fit into a 32-bit int (at most
  // 2147483647). Both return the fallback 20.
  for (const char* bad : {"1.5", "x", "", "99999999999"})
    EXPECT_EQ(TFullFrameForm::ReadInt(QLatin1String(bad), 20), 20) << bad;
}

TEST_F(FullFrameFormTest, EachKindOfFileReachesItsReader) {
  TDoubleImage image;
  TFitsHeader header;
  // A picture: 8-bit luminance, not divided by 257.
  QImage red(5, 3, QImage::Format_RGB32);
  red.fill(qRgb(255, 0, 0));
  ASSERT_TRUE(red.save(Q(data.File("red.bmp")), "BMP"));
  form->LoadRawImage(Q(data.File("red.bmp")), image, header);
  ASSERT_EQ(image.Width(), 5);
  ASSERT_EQ(image.Height(), 3);
  // Pure red has the luminance 0.2126 * 255 = 54.213. Dividing by 257 as for 16-bit data would
  // give about 0.21. The pixel is the last one of the 5 x 3 picture, with the row index first.
  EXPECT_DOUBLE_EQ(image[2][4], 54.213);
  // A picture file has no FITS header, so the header must come back without an image width.
  EXPECT_EQ(header.Naxis1, 0);

  // PNG and TIFF: the 16-bit reader (1000 / 257, where 8 bits would give 4).
  TRasterFixture grey;
  grey.Width = 4;
  grey.Height = 3;
  grey.Bits = 16;
  // One sample for each of the 4 * 3 pixels.
  grey.Samples.assign(12, 1000);
  ASSERT_TRUE(WritePngFixture(data.File("grey.png"), grey));
  ASSERT_TRUE(WriteTiffFixture(data.File("grey.tif"), grey));
  for (const char* name : {"grey.png", "grey.tif"}) {
    form->LoadRawImage(Q(data.File(name)), image, header);
    ASSERT_EQ(image.Width(), 4) << name;
    // 1000 / 257 is about 3.89105, so the tolerance of 1e-6 clearly separates it from the 4 of an
    // 8-bit path.
    EXPECT_NEAR(image[1][2], 1000.0 / 257.0, 1e-6) << name;
  }

  // FITS with its header; a reader that returns false; a broken file keeps
  // the reader's own message.
  ASSERT_TRUE(WriteFitsImage(data.File("a.fits"), Ramp(40, 30, 50.0), {FitsCard("EXPTIME", "2.5")}));
  form->LoadRawImage(Q(data.File("a.fits")), image, header);
  // 50 + 3 + 4 = 57. If the rows came in upside down, row 3 would be row 26 of the file and the
  // value 50 + 26 + 4 = 80.
  EXPECT_EQ(image[3][4], 57.0);
  EXPECT_EQ(header.Naxis1, 40);
  EXPECT_EQ(header.Exposure, 2.5);
  WriteWholeFile(data.File("broken.fts"), "no FITS at all");
  // The expected text is taken from the reader itself, so the test still holds when its wording
  // changes.
  const std::string readerMessage = OrvoErrorMessage([&] {
    TFitsHeader h;
    TDoubleImage i;
    LoadFitsImage(data.File("broken.fts"), i, h);
  });
  // OrvoErrorMessage returns this text when nothing was thrown; without the check the comparison
  // below would have no real message to compare with.
  ASSERT_NE(readerMessage, "(no exception)");
  ExpectOrvoError([&] { form->LoadRawImage(Q(data.File("broken.fts")), image, header); }, readerMessage);
  // The form calls its FITS reader through this replaceable function. The stub stays in place for
  // the rest of the test, so no FITS file can be loaded after this point.
  form->FitsReader = [](const std::string&, TDoubleImage&, TFitsHeader&) { return false; };
  // A 2 x 2 image is easy to tell from the 40 x 30 file: the width must still be 2 after the
  // failed load.
  image = CreateImage(2, 2, 1.0);
  ExpectOrvoError([&] { form->LoadRawImage(Q(data.File("a.fits")), image, header); }, "FITS load failed.");
  EXPECT_EQ(image.Width(), 2);  // the caller's image is not touched

  // A PNG the 16-bit reader declines goes on to the picture loader, whose
  // message comes through.
  WriteWholeFile(data.File("junk.png"), "no PNG at all");
  EXPECT_THROW(form->LoadRawImage(Q(data.File("junk.png")), image, header), EOrvoError);
  WriteWholeFile(data.File("junk.jpg"), "no JPEG at all");
  EXPECT_FALSE(OrvoErrorMessage([&] { form->LoadRawImage(Q(data.File("junk.jpg")), image, header); }).empty());
}

TEST_F(FullFrameFormTest, LoadFilesInstallsASetAndDropsTheEarlierResult) {
  WriteFields();
  // Planted before the load, because it is LoadFiles that has to discard it.
  FakeEarlierRun();
  form->LoadFiles(Q(data.File("a.fit")), Q(data.File("b.fit")));
  EXPECT_EQ(form->StatusText(), QStringLiteral("Loaded from the set: a.fit, b.fit"));
  EXPECT_EQ(form->IntraFileName, Q(data.File("a.fit")));
  EXPECT_EQ(form->ExtraFileName, Q(data.File("b.fit")));
  EXPECT_EQ(form->IntraImage[0][0], 50.0);
  EXPECT_EQ(form->ExtraImage[0][0], 80.0);
  EXPECT_FALSE(form->HasResult);
  EXPECT_FALSE(form->ShowExtra);
  EXPECT_TRUE(form->Stars.empty());
  EXPECT_TRUE(PreviewsFromTheNewImages());

  // A loader's exception reaches the caller.
  EXPECT_THROW(form->LoadFiles(Q(data.File("a.fit")), Q(data.File("missing.fit"))), EOrvoError);
}

TEST_F(FullFrameFormTest, ButtonLoadsReportAndAFailureLeavesTheSlotEmpty) {
  WriteFields();
  TDialogAnswers answers;
  // The answers are used up in the order they were queued: the INTRA click gets "a.fit", the EXTRA
  // click "b.fit".
  answers.AnswerFiles({Q(data.File("a.fit"))});
  answers.AnswerFiles({Q(data.File("b.fit"))});
  form->btnLoadIntra->click();
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Kind, TFileDialogKind::fdOpen);
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Load full-frame INTRA image"));
  EXPECT_EQ(form->StatusText(), QStringLiteral("INTRA loaded: a.fit"));
  EXPECT_EQ(form->IntraFileName, Q(data.File("a.fit")));
  EXPECT_FALSE(form->ShowExtra);
  form->btnLoadExtra->click();
  EXPECT_EQ(answers.FileDialogs[1].Title, QStringLiteral("Load full-frame EXTRA image"));
  EXPECT_EQ(form->StatusText(), QStringLiteral("EXTRA loaded: b.fit"));
  // The view switches to the side that was just loaded, here EXTRA, and after the INTRA load
  // before it to INTRA.
  EXPECT_TRUE(form->ShowExtra);
  EXPECT_EQ(form->ExtraImage[0][0], 80.0);
  EXPECT_TRUE(answers.Messages.empty());

  // Stars of an earlier detection stay until the next one.
  form->Stars.resize(2);
  // The stale preview is put on the EXTRA side although the next load is for INTRA: even a failed
  // load of one side must renew the previews of both.
  form->Previews[fpkExtra] = QImage(4, 4, QImage::Format_RGB32);
  WriteWholeFile(data.File("bad.fit"), "no FITS at all");
  answers.AnswerFiles({Q(data.File("bad.fit"))});
  form->btnLoadIntra->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  const TMessageRequest& m = answers.Messages[0];
  EXPECT_EQ(m.Title, QStringLiteral("Load error"));
  EXPECT_EQ(m.Type, TMsgDlgType::mtError);
  EXPECT_EQ(m.Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_EQ(m.Text.toStdString(), OrvoErrorMessage([&] {
              TFitsHeader h;
              TDoubleImage i;
              LoadFitsImage(data.File("bad.fit"), i, h);
            }));
  // A failed load empties the pixels of its own slot but keeps the old file name. The other image
  // stays, and so does the EXTRA view, since the view switches only after a successful INTRA load.
  EXPECT_TRUE(form->IntraImage.Empty());
  EXPECT_EQ(form->IntraFileName, Q(data.File("a.fit")));
  EXPECT_EQ(form->ExtraImage[0][0], 80.0);
  EXPECT_EQ(form->Stars.size(), 2u);
  EXPECT_TRUE(form->ShowExtra);
  EXPECT_TRUE(PreviewsFromTheNewImages());

  // A cancelled dialog changes nothing.
  answers.CancelFileDialog();
  form->btnLoadExtra->click();
  EXPECT_EQ(form->ExtraFileName, Q(data.File("b.fit")));
  EXPECT_EQ(answers.Messages.size(), 1u);

  // Calibrated on load: the note follows the file name.
  ASSERT_TRUE(WriteFitsImage(data.File("dark.fit"), CreateImage(40, 30, 10.0)));
  TFrameCalibrationSettings s;
  s.Enabled = true;
  s.Files[cfkDark] = {data.File("dark.fit")};
  SetFrameCalibration(s);
  // Sets the box without a click, so neither the calibration dialog nor a reload gets in the way;
  // the calibration then acts on the next load.
  SetCalibrationCheckBox(form->cbPhotometricCalibration, true);
  answers.AnswerFiles({Q(data.File("a.fit"))});
  form->btnLoadIntra->click();
  EXPECT_EQ(form->IntraImage[0][0], 40.0);
  ASSERT_TRUE(form->CalibrationNote.startsWith(QStringLiteral("calibrated: "))) << form->CalibrationNote.toStdString();
  EXPECT_EQ(form->StatusText(), QStringLiteral("INTRA loaded: a.fit, ") + form->CalibrationNote);
}

TEST_F(FullFrameFormTest, ClearEmptiesEverythingWhileTheButtonIsEnabled) {
  WriteFields();
  form->LoadFiles(Q(data.File("a.fit")), Q(data.File("b.fit")));
  // Called after LoadFiles here, because loading would wipe the planted state before the clear
  // could be tested.
  FakeEarlierRun();
  form->StarGrid->setRowCount(4);
  form->StarGrid->setItem(0, 3, new QTableWidgetItem(QStringLiteral("12.5")));
  form->ImageField->SetPicture(QImage(8, 8, QImage::Format_RGB32));
  form->ImageProfile->SetPicture(QImage(8, 8, QImage::Format_RGB32));
  form->pgResults->setCurrentWidget(form->TabResults);

  // click() does nothing on a disabled button, so the handler is called directly. It has to look
  // at the button's state itself, and the result and the images must survive.
  form->btnClear->setEnabled(false);
  form->btnClearClick();
  EXPECT_TRUE(form->HasResult);
  EXPECT_FALSE(form->IntraImage.Empty());
  form->btnClear->setEnabled(true);

  form->btnClear->click();
  EXPECT_EQ(form->StatusText(), QStringLiteral("Cleared. Load a full-frame INTRA and EXTRA image."));
  EXPECT_FALSE(form->HasResult);
  EXPECT_FALSE(form->ShowExtra);
  EXPECT_EQ(form->CurrentStar, -1);
  EXPECT_TRUE(form->Stars.empty());
  EXPECT_TRUE(form->IntraDetections.empty());
  EXPECT_TRUE(form->ExtraDetections.empty());
  EXPECT_TRUE(form->IntraImage.Empty());
  EXPECT_TRUE(form->ExtraImage.Empty());
  EXPECT_TRUE(form->IntraFileName.isEmpty());
  EXPECT_TRUE(form->ExtraFileName.isEmpty());
  EXPECT_EQ(form->Statistics.StarCount, 0);
  EXPECT_EQ(form->AverageResult.RMS, 0.0);
  EXPECT_EQ(form->AverageCalibration.FRatio, 0.0);
  EXPECT_TRUE(PreviewsInvalid());
  for (QTableWidget* grid : {form->StarGrid, form->ResultsGrid, form->StarResultsGrid}) {
    EXPECT_EQ(grid->rowCount(), 1);
    // A grid without data keeps its columns and one row that has no items at all, so item() is
    // null in each cell, including the one filled with "12.5" above.
    for (int c = 0; c < grid->columnCount(); ++c) EXPECT_EQ(grid->item(0, c), nullptr);
  }
  EXPECT_EQ(form->StarGrid->columnCount(), 12);
  EXPECT_EQ(form->StarResultsGrid->columnCount(), 10);
  EXPECT_FALSE(form->ImageField->HasPicture());
  EXPECT_FALSE(form->ImageProfile->HasPicture());
  EXPECT_EQ(form->LabelStarTitle->text(), QStringLiteral("Selected field star: none"));
  EXPECT_EQ(form->pgResults->currentWidget(), form->TabSelection);
}

TEST_F(FullFrameFormTest, CalibrationBoxReloadsAndFallsBackToUncalibrated) {
  // Unticking with no image loaded changes only the box.
  SetCalibrationCheckBox(form->cbPhotometricCalibration, true);
  TDialogAnswers answers;
  // The box starts ticked, so this click unticks it. No watcher is needed because unticking opens
  // no dialog.
  form->cbPhotometricCalibration->click();
  EXPECT_FALSE(form->cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form->StatusText(), QStringLiteral("Load a full-frame INTRA and EXTRA image."));
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_TRUE(form->IntraImage.Empty());

  // Ticked with a dark that fits: both images come back calibrated and the
  // earlier run is gone.
  WriteFields();
  ASSERT_TRUE(WriteFitsImage(data.File("dark.fit"), CreateImage(40, 30, 10.0)));
  // Half the width of the fields; used further down as a master frame that does not fit.
  ASSERT_TRUE(WriteFitsImage(data.File("small.fit"), CreateImage(20, 30, 10.0)));
  TFrameCalibrationSettings s;
  s.Files[cfkDark] = {data.File("dark.fit")};
  SetFrameCalibration(s);
  form->LoadFiles(Q(data.File("a.fit")), Q(data.File("b.fit")));
  FakeEarlierRun();
  // Must be armed before the click below, which blocks until the dialog is accepted.
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  form->cbPhotometricCalibration->click();
  EXPECT_TRUE(form->cbPhotometricCalibration->isChecked());
  EXPECT_TRUE(answers.Messages.empty());
  // The dark of 10 is taken off both fields: 50 - 10 = 40 and 80 - 10 = 70.
  EXPECT_EQ(form->IntraImage[0][0], 40.0);
  EXPECT_EQ(form->ExtraImage[0][0], 70.0);
  ASSERT_TRUE(form->CalibrationNote.startsWith(QStringLiteral("calibrated: ")));
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded with the photometric calibration (INTRA ") +
                                    form->CalibrationNote + QStringLiteral("). Run \"Detect and match\" again."));
  EXPECT_FALSE(form->HasResult);
  EXPECT_TRUE(form->Stars.empty());
  EXPECT_FALSE(form->ShowExtra);
  EXPECT_EQ(form->IntraFileName, Q(data.File("a.fit")));
  EXPECT_TRUE(PreviewsFromTheNewImages());

  // Unticking reloads from the files: never calibrated twice.
  form->cbPhotometricCalibration->click();
  EXPECT_EQ(form->IntraImage[0][0], 50.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated. Run \"Detect and match\" again."));

  // A master of another size: one message, the box unticked, both images
  // loaded uncalibrated.
  s.Files[cfkDark] = {data.File("small.fit")};
  SetFrameCalibration(s);
  // The first watcher stopped after its one dialog, so it is dropped and a new one is set up for
  // the second.
  watchers_.clear();
  WhenCalibrationDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  form->cbPhotometricCalibration->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  const TMessageRequest& m = answers.Messages[0];
  EXPECT_EQ(m.Title, QStringLiteral("Photometric calibration"));
  EXPECT_EQ(m.Type, TMsgDlgType::mtError);
  EXPECT_EQ(m.Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_TRUE(m.Text.startsWith(QStringLiteral("a.fit: Frame calibration: the calibration frames have 20 x 30 px")))
      << m.Text.toStdString();
  EXPECT_TRUE(m.Text.endsWith(
      QStringLiteral("\nThe calibration is switched off and the images are reloaded uncalibrated.")));
  EXPECT_FALSE(form->cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form->IntraImage[0][0], 50.0);
  EXPECT_EQ(form->ExtraImage[0][0], 80.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated. Run \"Detect and match\" again."));
  // The busy cursor must have been taken back on the failing path as well, or it would stay on for
  // the whole application.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // Uncalibrated and a file gone: "Load error", the window stays as it was.
  ASSERT_EQ(std::remove(data.File("b.fit").c_str()), 0);
  form->ReloadImagesForCalibration();
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[1].Title, QStringLiteral("Load error"));
  EXPECT_TRUE(answers.Messages[1].Text.startsWith(QStringLiteral("b.fit: "))) << answers.Messages[1].Text.toStdString();
  // Unlike a failed load through a button, a failed reload does not empty the slot: the EXTRA
  // image keeps its 80.
  EXPECT_EQ(form->ExtraImage[0][0], 80.0);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Images reloaded uncalibrated. Run \"Detect and match\" again."));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FullFrameFormTest, ProblemsAreShownOrKeptForTheBatchRun) {
  TDialogAnswers answers;
  form->Problem(QStringLiteral("FullFrame"), QStringLiteral("Load both images first."), TMsgDlgType::mtInformation);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("FullFrame"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Load both images first."));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(answers.Messages[0].Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_TRUE(form->BatchError.isEmpty());

  // In batch mode nobody can answer a message box, so Problem stores "title: text" in BatchError
  // instead. Only the first problem is kept: "later" does not replace it, and the number of
  // recorded messages stays at 1.
  form->BatchMode = true;
  form->Problem(QStringLiteral("FullFrame analysis"), QStringLiteral("No selected star was successfully reconstructed."),
                TMsgDlgType::mtError);
  form->Problem(QStringLiteral("FullFrame"), QStringLiteral("later"), TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(form->BatchError,
            QStringLiteral("FullFrame analysis: No selected star was successfully reconstructed."));
}

TEST_F(FullFrameFormTest, ResizesOfTheViewsCoalesceIntoOneRedraw) {
  // A hidden widget gets no resize event until it is shown, so the form must be visible. Showing
  // it can itself start the redraw timers; they are stopped and the counter is set to zero to give
  // a known starting point.
  form->show();
  QCoreApplication::processEvents();
  form->ViewRedrawTimer->stop();
  form->StarRedrawTimer->stop();
  form->ViewRedraws = 0;

  const QSize size = form->ImageField->size();
  // A visible widget handles its resize event within resize(), so the timer is already active on
  // return. No events are processed between the steps, hence the timer cannot fire and the count
  // stays at 0.
  for (int k = 1; k <= 5; ++k) {
    form->ImageField->resize(size.width() - k, size.height());
    EXPECT_TRUE(form->ViewRedrawTimer->isActive()) << k;
    EXPECT_EQ(form->ViewRedraws, 0);
  }
  // The timeout handler is called directly instead of waiting for the 250 ms.
  form->ViewRedrawTimerTimer();
  EXPECT_EQ(form->ViewRedraws, 1);
  EXPECT_FALSE(form->ViewRedrawTimer->isActive());

  // While a run shows the busy cursor the timer waits for it.
  form->pgResults->setCurrentWidget(form->TabResults);
  QCoreApplication::processEvents();
  // Changing the page may have resized the views and started the timer; stopping it makes sure
  // that the resize below is what starts it.
  form->ViewRedrawTimer->stop();
  form->ImageProfile->resize(form->ImageProfile->width() - 3, form->ImageProfile->height());
  EXPECT_TRUE(form->ViewRedrawTimer->isActive());
  {
    // Within this scope the busy cursor is set. The handler must neither draw nor give up: the
    // count stays at 1 and the timer stays active. Once the scope ends, the same call draws and
    // the count becomes 2.
    TScopedWaitCursor wait;
    form->ViewRedrawTimerTimer();
    EXPECT_TRUE(form->ViewRedrawTimer->isActive());
    EXPECT_EQ(form->ViewRedraws, 1);
  }
  form->ViewRedrawTimerTimer();
  EXPECT_EQ(form->ViewRedraws, 2);
  EXPECT_FALSE(form->ViewRedrawTimer->isActive());

  // The star pictures are redrawn only when a star is shown and their side
  // changed.
  form->pgResults->setCurrentWidget(form->TabStarResults);
  QCoreApplication::processEvents();
  form->StarRedrawTimer->stop();
  QWidget* images = form->PanelStarImagesTop;
  // CurrentStar is still -1 here, so a change of size alone must not start the timer.
  images->resize(images->width() - 40, images->height());
  EXPECT_FALSE(form->StarRedrawTimer->isActive());
  // Stars is still empty, so index 0 has no star behind it, and the redraw handler has to cope
  // with that. Widening the panel again changes the side of the pictures, the second condition for
  // a redraw.
  form->CurrentStar = 0;
  images->resize(images->width() + 40, images->height());
  EXPECT_TRUE(form->StarRedrawTimer->isActive());
  form->StarRedrawTimerTimer();
  EXPECT_FALSE(form->StarRedrawTimer->isActive());
}

TEST_F(FullFrameFormTest, LayoutAtTheDesignAndMinimumSizesAndInANarrowPanel) {
  WriteFields();
  form->LoadFiles(Q(data.File("a.fit")), Q(data.File("b.fit")));
  form->show();
  QCoreApplication::processEvents();
  ASSERT_EQ(form->size(), QSize(1461, 745));
  ExpectCleanLayout(QStringLiteral("design"));

  // The top panel: buttons in two columns, the star map at the top right,
  // the parameter groups in one row beside the buttons.
  QWidget* top = form->PanelTop;
  // QRect::right() is x + width - 1, so the + 1 gives the true edge. The map ends 8 pixels before
  // the panel's edge: in a panel 1461 wide, a map of 160 would start at 1461 - 8 - 160 = 1293.
  EXPECT_EQ(form->ImageMap->geometry().right() + 1, top->width() - 8);
  EXPECT_EQ(form->ImageMap->y(), 0);
  EXPECT_EQ(form->btnDetect->y(), form->btnClear->y());
  EXPECT_EQ(form->rbModel->x(), form->btnDetect->geometry().right() + 1 + 12);
  EXPECT_EQ(form->rbModel->y(), form->btnDetect->y());
  // Label and combo box differ in height, so their vertical centres are compared rather than their
  // tops.
  EXPECT_EQ(form->lblPreselectDirection->y() + form->lblPreselectDirection->height() / 2,
            form->cbPreselectDirection->y() + form->cbPreselectDirection->height() / 2);
  EXPECT_EQ(form->edMaxStars->geometry().right(), form->edThreshold->geometry().right());
  EXPECT_LE(form->cbPreselectDirection->geometry().right(), form->ImageMap->x() - 8);
  // The panel has to be at least as high as the star map, which is 112 pixels.
  EXPECT_GE(top->height(), 112);
  // The bottom panel and the pages.
  EXPECT_EQ(form->btnClose->geometry().right() + 1, form->PanelBottom->width() - 8);
  // The label starts at 8 and ends 8 pixels before the Close button, hence the width x - 16, and
  // leaves one pixel free above and below.
  EXPECT_EQ(form->LabelStatus->geometry(),
            QRect(8, 1, form->btnClose->x() - 16, form->PanelBottom->height() - 2));
  form->pgResults->setCurrentWidget(form->TabResults);
  QCoreApplication::processEvents();
  // An odd height is rounded up: a page of 601 pixels gives a profile of 301.
  EXPECT_EQ(form->ImageProfile->height(), (form->TabResults->height() + 1) / 2);
  form->pgResults->setCurrentWidget(form->TabStarResults);
  QCoreApplication::processEvents();
  // The splitter handle takes up width that neither side can use, so shares are reckoned without
  // it. The value belongs to the design size and is deliberately not measured again after the form
  // is made smaller.
  const int available = form->TabStarResults->width() - form->SplitterStarResultsMain->handleWidth();
  EXPECT_NEAR(form->PanelStarResultsLeft->width(), available * form->StarResultsLeftRatio, 1.0);
  // The share comes from 620 pixels of the design width. With a handle of 5 pixels it would be 620
  // / 1456, about 0.426.
  EXPECT_NEAR(form->StarResultsLeftRatio, 620.0 / (1461 - form->SplitterStarResultsMain->handleWidth()), 1e-9);
  // Wide enough for two columns of figures; the pictures side by side.
  EXPECT_EQ(form->LabelStarField->y(), form->LabelStarRMS->y());
  EXPECT_EQ(form->LabelStarMTF->y(), form->LabelStarPV->y());
  EXPECT_EQ(form->ImageStarWavefront->width(), form->ImageStarWavefront->height());
  EXPECT_EQ(form->ImageStarInterferogram->x(), form->ImageStarWavefront->width() + 24);

  // A moved splitter keeps its share of the page.
  form->SplitterStarResultsMain->setSizes({300, available - 300});
  // setSizes does not emit the splitterMoved signal, which is sent for a drag by the user, so the
  // handler is called by hand to record the new share.
  form->SplitterStarResultsMoved();
  EXPECT_NEAR(form->StarResultsLeftRatio, 300.0 / available, 1e-9);

  form->resize(1200, 745);
  QCoreApplication::processEvents();
  ExpectCleanLayout(QStringLiteral("minimum"));
  // ExpectCleanLayout has gone back to the Selection page, so the star page must be brought up
  // again to get its current width.
  form->pgResults->setCurrentWidget(form->TabStarResults);
  QCoreApplication::processEvents();
  // The share is kept, not the 300 pixels: if the usable width went from 1456 to 1195, the left
  // side would get 1195 * 300 / 1456, about 246 pixels. One pixel is allowed for rounding.
  EXPECT_NEAR(form->PanelStarResultsLeft->width(),
              (form->TabStarResults->width() - form->SplitterStarResultsMain->handleWidth()) * 300.0 / available, 1.0);

  // A narrow panel: the groups go below the buttons and the panel grows.
  const int wide = top->height();
  // Resizes the panel itself, past the form's layout. Events are not processed afterwards, as the
  // layout could then set the width back. With 600 pixels the map starts at 600 - 8 - 160 = 432,
  // so the groups may reach no further than 424.
  top->resize(600, wide);
  const int blockBottom = form->btnLoadExtra->geometry().bottom() + 1;
  EXPECT_EQ(form->rbModel->x(), 8);
  EXPECT_EQ(form->rbModel->y(), blockBottom + 8);
  EXPECT_GT(top->height(), wide);
  EXPECT_GE(top->height(), form->rbModel->geometry().bottom() + 1 + 8);
  // The casts give the different controls the one common type that the braced list needs.
  for (QWidget* c : {static_cast<QWidget*>(form->rbModel), static_cast<QWidget*>(form->edThreshold),
                     static_cast<QWidget*>(form->edSeparation), static_cast<QWidget*>(form->cbPreselectDirection)}) {
    EXPECT_LE(c->geometry().right(), form->ImageMap->x() - 8) << c->objectName().toStdString();
    EXPECT_LE(c->geometry().bottom(), top->height() - 8) << c->objectName().toStdString();
  }
  QStringList findings;
  AuditFormLayout(form.get(), QStringLiteral("narrow"), findings);
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(SaveScreenshot(top, QStringLiteral("FullFrameForm-narrow-top")).isEmpty());

  // A narrow figure panel stacks the figures in one column.
  form->PanelStarStats->resize(150, form->PanelStarStats->height());
  EXPECT_EQ(form->LabelStarField->x(), form->LabelStarRMS->x());
  EXPECT_GT(form->LabelStarField->y(), form->LabelStarStrehl->y());
  EXPECT_GT(form->LabelStarMTF->y(), form->LabelStarField->y());
}

}  // namespace

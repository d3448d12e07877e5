// The Help and Tools commands of the main window: the user guide through a
// document opener that the test answers, the short help text, and the
// optimal-defocus dialog with the transfer of its values.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "DefocusCalculatorUnit.h"
#include "DocumentOpener.h"
#include "MainFormFixture.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"

namespace {

namespace fs = std::filesystem;

using MainMenus = MainFormFixture;

// The program's user guide exists for the lifetime of the object; what it
// created goes again.
class TGuideFile {
 public:
  TGuideFile() : path_(OrvoUserGuideFile("OrvoRoddier")) {
    std::error_code ec;
    for (fs::path dir = fs::path(path_).parent_path(); !fs::exists(dir, ec); dir = dir.parent_path())
      created_.push_back(dir);
    fs::create_directories(fs::path(path_).parent_path(), ec);
    existed_ = fs::exists(path_, ec);
    if (!existed_) WriteWholeFile(path_, "%PDF-1.4\n");
  }
  ~TGuideFile() {
    std::error_code ec;
    if (!existed_) fs::remove(path_, ec);
    for (const fs::path& dir : created_) fs::remove(dir, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool existed_ = false;
  std::vector<fs::path> created_;  // innermost first
};

TEST_F(MainMenus, TheUserGuide) {
  std::vector<std::string> opened;
  bool opens = false;
  const TDocumentOpener previous = SetDocumentOpener([&](const std::string& path) {
    opened.push_back(path);
    return opens;
  });
  const std::string guide = OrvoUserGuideFile("OrvoRoddier");
  std::error_code ec;
  if (!fs::exists(guide, ec)) {
    TDialogAnswers answers;
    form_->mnHelp->trigger();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Title, "User guide");
    EXPECT_EQ(answers.Messages[0].Text, QString::fromStdString("User guide not found:\n" + guide));
    EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_TRUE(opened.empty());
  }
  {
    TGuideFile file;
    TDialogAnswers answers;
    form_->mnHelp->trigger();  // the opener fails
    opens = true;
    form_->mnHelp->trigger();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Title, "User guide");
    EXPECT_EQ(answers.Messages[0].Text, "PDF extension not associated.");
    EXPECT_EQ(opened, std::vector<std::string>({guide, guide}));
  }
  SetDocumentOpener(previous);
}

TEST_F(MainMenus, TheShortHelpText) {
  TDialogAnswers answers;
  form_->MenuItem1Click();
  form_->MenuItem9Click();  // nothing
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Help");
  EXPECT_EQ(answers.Messages[0].Text,
            "Load INTRA and EXTRA images, register them if needed, then calculate the wavefront.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);
}

// Presses a button of the optimal-defocus dialog once it is shown.
void PressInDefocusDialog(QPushButton* TDefocusCalculatorForm::*button) {
  QTimer::singleShot(0, [button] {
    auto* dialog = qobject_cast<TDefocusCalculatorForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    (dialog->*button)->click();
  });
}

TEST_F(MainMenus, TheOptimalDefocusIsTransferredAndItsDiscGoesWithNewImages) {
  form_->edDefocusMm->setText("1");
  form_->edDiskDiameterPx->setText("50");
  PressInDefocusDialog(&TDefocusCalculatorForm::btnClose);
  form_->mnCalcDefocus->trigger();
  EXPECT_EQ(form_->edDefocusMm->text(), "1");  // cancelled: nothing changes
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "50");

  form_->edDefocusMm->setText("0");  // unknown: the dialog's 30 waves stay
  PressInDefocusDialog(&TDefocusCalculatorForm::btnUseDefocus);
  form_->mnCalcDefocus->trigger();
  EXPECT_EQ(form_->edDefocusMm->text(), "3.33000");
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "229.7");
  EXPECT_EQ(form_->StatusText(), "The optimal defocus was transferred to the instrument parameters.");

  form_->LoadIntraFile(Fits("intra.fits", Disc(60)));
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "0");
  EXPECT_EQ(form_->edDefocusMm->text(), "3.33000");
}

// The dialog plans for the camera and telescope of the main window, not for
// its own defaults, and its two disc ranges say the same.
TEST_F(MainMenus, TheOptimalDefocusDialogStartsFromTheMainWindowsEntries) {
  form_->edApertureMm->setText(" 254 ");
  form_->edFocalLengthMm->setText("1270");
  form_->edPixelSizeUm->setText("3,76");
  form_->edBinning->setText("2");
  form_->edWavelengthNm->setText("550");
  form_->edZernikeOrder1->setText("10");
  form_->edDefocusMm->setText("3");
  form_->rbMode->SetItemIndex(1);
  struct {
    QString Aperture, Focal, Pixel, Binning, Wavelength, Order, Waves, Hint, Disc, Planes;
    int Method = -1;
  } seen;
  QTimer::singleShot(0, [&seen] {
    auto* dialog = qobject_cast<TDefocusCalculatorForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    seen = {dialog->edApertureMm->text(),   dialog->edFocalLengthMm->text(), dialog->edPixelSizeUm->text(),
            dialog->edBinning->text(),      dialog->edWavelengthNm->text(),  dialog->edZernikeOrder->text(),
            dialog->edDefocusWaves->text(), QString(),                       dialog->lblDiskDiameterPx->text(),
            QString(),                      dialog->cbMethod->currentIndex()};
    dialog->cbMethod->setCurrentIndex(dfmSOR);
    seen.Hint = dialog->LabelHint->text();
    dialog->edPixelSizeUm->setText("3.76");
    dialog->edBinning->setText("1");
    dialog->btnCalculate->click();
    seen.Planes = dialog->memRecommendation->toPlainText();
    dialog->btnClose->click();
  });
  form_->mnCalcDefocus->trigger();
  EXPECT_EQ(seen.Aperture, "254");
  EXPECT_EQ(seen.Focal, "1270");
  EXPECT_EQ(seen.Pixel, "3,76");
  EXPECT_EQ(seen.Binning, "2");
  EXPECT_EQ(seen.Wavelength, "550");
  EXPECT_EQ(seen.Order, "10");
  EXPECT_EQ(seen.Method, dfmDM);
  EXPECT_EQ(seen.Waves, "27.3");  // 3 mm / (8 x 5^2 x 550 nm)
  // Planned at once: 8 x 25 x 550 nm x 27.3 = 3.003 mm / 5 / 7.52 um.
  EXPECT_EQ(seen.Disc, "Target disc diameter: 79.9 px");
  // f/5, 27.3 waves: a disc of 3 mm / 5 / 3.76 um = 160 px, within the model.
  EXPECT_TRUE(seen.Hint.contains("disc 150 - 400 px (best 200 - 300 px)")) << seen.Hint.toStdString();
  EXPECT_TRUE(seen.Planes.contains("disc 150 - 400 px, best 200 - 300 px")) << seen.Planes.toStdString();
  EXPECT_EQ(form_->edDefocusMm->text(), "3");  // closed: nothing taken over
}

}  // namespace

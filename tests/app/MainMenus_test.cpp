// The Help and Tools commands of the main window: the user guide through a
// document opener that the test answers, the short help text, and the
// optimal-defocus dialog with the transfer of its values.
#include <QApplication>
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

  PressInDefocusDialog(&TDefocusCalculatorForm::btnUseDefocus);
  form_->mnCalcDefocus->trigger();
  EXPECT_EQ(form_->edDefocusMm->text(), "3.33000");
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "229.7");
  EXPECT_EQ(form_->StatusText(), "The optimal defocus was transferred to the instrument parameters.");

  form_->LoadIntraFile(Fits("intra.fits", Disc(60)));
  EXPECT_EQ(form_->edDiskDiameterPx->text(), "0");
  EXPECT_EQ(form_->edDefocusMm->text(), "3.33000");
}

}  // namespace

// The font fitting and the layout audit on the program's own windows: with
// ORVO_FONT_FIT=1.25 the main window and the About box come up enlarged and
// a message box keeps its size; the audit finds nothing on the main window
// at its design size and at the small size of the GUI tour.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "GuiTestSupport.h"
#include "MainFormFixture.h"
#include "OrvoFormFit.h"
#include "OrvoRound.h"
#include "TestSupport.h"
#include "uAbout.h"

namespace {

class MainFormFit : public MainFormFixture {
 protected:
  void ShowAt(int width, int height) {
    if (width < form_->minimumWidth() || height < form_->minimumHeight()) form_->setMinimumSize(0, 0);
    form_->resize(width, height);
    form_->show();
    Settle();
  }
  QStringList AuditEveryPage() {
    QStringList lines;
    for (int i = 0; i < form_->PageControl1->count(); ++i) {
      form_->PageControl1->setCurrentIndex(i);
      Settle();
      AuditFormLayout(form_.get(), QStringLiteral("page %1").arg(i), lines);
    }
    return lines;
  }
};

TEST_F(MainFormFit, TheAuditFindsNothingAtTheDesignSizeNorAtTheTourSize) {
  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  EXPECT_EQ(AuditEveryPage().join(QLatin1Char('\n')).toStdString(), "");
  ShowAt(864, 577);
  EXPECT_EQ(AuditEveryPage().join(QLatin1Char('\n')).toStdString(), "");
}

// Page 1 keeps the solver settings right of the instrument where the page
// is wide enough, below it where it is not; it never scrolls sideways.
TEST_F(MainFormFit, PageOneSetsTheSolverSettingsBesideOrBelowTheInstrument) {
  form_->btSettingsClick();
  for (const QSize size : {QSize(864, 577), QSize(kMainFormDesignWidth, kMainFormDesignHeight), QSize(864, 577),
                           QSize(kMainFormDesignWidth, 640), QSize(1600, 900)}) {
    ShowAt(size.width(), size.height());
    form_->PageControl1->setCurrentWidget(form_->TabInstrument);
    Settle();
    const bool wide = size.width() >= kMainFormDesignWidth;
    const QWidget* settings = form_->pgSettings;
    const QWidget* info = form_->LabelCalibrationInfo;
    if (wide)
      EXPECT_GE(settings->x(), info->x() + info->width()) << size.width() << "x" << size.height();
    else
      EXPECT_GE(settings->y(), info->y() + info->height()) << size.width() << "x" << size.height();
    EXPECT_LE(form_->PanelInstrument->width(), form_->ScrollInstrument->viewport()->width())
        << size.width() << "x" << size.height();
  }
}

TEST_F(MainFormFit, WithARatioOf125TheProgramsWindowsComeUpEnlargedAndAMessageBoxDoesNot) {
  setenv("ORVO_FONT_FIT", "1.25", 1);
  UninstallFontFit();
  InstallFontFit();
  SetFontFitWorkArea(QRect(0, 0, 3000, 2000));
  ASSERT_NE(FontFitHandler(), nullptr);

  ShowAt(kMainFormDesignWidth, kMainFormDesignHeight);
  EXPECT_EQ(FormLayoutScale(form_.get()), 1.25);
  EXPECT_EQ(form_->size(), QSize(1500, 901));  // 721 x 1.25 = 901.25
  form_->PageControl1->setCurrentWidget(form_->TabInstrument);
  Settle();
  const char* dir = std::getenv("ORVO_TEST_OUTPUT_DIR");
  const std::string out = std::string(dir && *dir ? dir : "/tmp") + "/";
  form_->grab().save(QString::fromStdString(out + "MainFormFit_125.png"));
  QStringList lines;
  AuditFormLayout(form_.get(), QStringLiteral("fitted"), lines);
  EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), "");

  TAbout about(form_.get());
  const QSize design = about.size();
  about.show();
  Settle();
  EXPECT_EQ(FormLayoutScale(&about), 1.25);
  EXPECT_EQ(about.width(), RoundHalfEvenInt(design.width() * 1.25));
  about.grab().save(QString::fromStdString(out + "AboutFit_125.png"));
  about.hide();

  QMessageBox box(QMessageBox::Information, QStringLiteral("Title"), QStringLiteral("A message."), QMessageBox::Ok,
                  form_.get());
  box.show();
  Settle();
  const QSize shown = box.size();
  EXPECT_EQ(FormLayoutScale(&box), 1.0);
  EXPECT_EQ(FindFontFitMarker(&box, false), nullptr);
  box.hide();
  box.show();
  Settle();
  EXPECT_EQ(box.size(), shown);

  // Shown a second time, a window is not fitted again.
  form_->hide();
  form_->show();
  Settle();
  EXPECT_EQ(form_->size(), QSize(1500, 901));

  SetFontFitWorkArea(QRect());
  UninstallFontFit();
  unsetenv("ORVO_FONT_FIT");
}

}  // namespace

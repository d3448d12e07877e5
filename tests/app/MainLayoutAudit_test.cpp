// The layout audit over the program's windows at a user's larger fonts: the
// GUI hook (the main window with the sample's result in its design and
// small size, one hint and every dialog) and the GUI tour find nothing at font scales 1.0, 1.25 and
// 1.5; every input control has a hint, and the hint window stays within its
// maximum width.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "GuiLayout.h"
#include "GuiTour.h"
#include "MainFormFixture.h"

namespace {

QStringList FileLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// The windows are made after the application font has been enlarged, as a
// user's desktop setting would enlarge it.
class MainLayoutAudit : public MainFormFixture, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    TestApplication();
    design_ = QApplication::font();
    QFont font = design_;
    font.setPointSizeF(design_.pointSizeF() * GetParam());
    QApplication::setFont(font);
    MainFormFixture::SetUp();
    form_->show();
    Settle();
  }
  void TearDown() override {
    for (const char* v : {"DOVUVIR_EROV_IDA", "ORVO_GUI_TOUR", "ORVO_GUI_TOUR_MS", "ORVO_LAYOUT_AUDIT"}) unsetenv(v);
    MainFormFixture::TearDown();
    QApplication::setFont(design_);
  }
  QFont design_;
};

TEST_P(MainLayoutAudit, TheGuiHookFindsNothingOnAnyWindow) {
  EXPECT_NEAR(TextScale(), GetParam(), 1e-9);
  // With the sample set opened the hook evaluates it: the result pages are
  // audited with their texts, pictures and the results note.
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QString::fromUtf8(source) + QStringLiteral("/samples/sample.roddierset"), error))
      << error.toStdString();
  const QString folder = QString::fromStdString(files_.File("gui"));
  setenv("DOVUVIR_EROV_IDA", folder.toUtf8().constData(), 1);
  TDialogAnswers answers;  // commands that only tell the user something
  form_->TestGuiTimerTimer();
  EXPECT_TRUE(form_->HasResult);

  // Only the screen line, the dialog headers and the hint line: no finding.
  static const QRegularExpression hint(QStringLiteral("^HintMain_edDefocusMm: hint window (\\d+)x\\d+ \\(max width (\\d+),"));
  int hints = 0;
  for (const QString& line : FileLines(folder + QStringLiteral("/layout.txt"))) {
    if (line.startsWith(QLatin1String("Screen ")) || line.startsWith(QLatin1String("--- "))) continue;
    const QRegularExpressionMatch m = hint.match(line);
    if (m.hasMatch()) {
      ++hints;
      EXPECT_LE(m.captured(1).toInt(), m.captured(2).toInt()) << line.toStdString();
      continue;
    }
    ADD_FAILURE() << line.toStdString();
  }
  EXPECT_EQ(hints, 1);
  // Every input control of every window has its hint.
  for (const QString& line : FileLines(folder + QStringLiteral("/hints.txt")))
    EXPECT_FALSE(line.contains(QLatin1String("NO HINT"))) << line.toStdString();
  // Every dialog was there to be audited.
  const QStringList pictures = QDir(folder).entryList({QStringLiteral("*_design*.png")});
  for (const char* name : {"Main_", "MultiFrameForm_", "FullFrameForm_", "ChromaticForm_", "MultiPlaneForm_",
                           "DefocusCalculatorForm_", "ManualDiskMeasureForm_", "About_", "FrameCalibrationForm_"})
    EXPECT_FALSE(pictures.filter(QRegularExpression(QLatin1Char('^') + QLatin1String(name))).isEmpty()) << name;
}

TEST_P(MainLayoutAudit, TheTourFindsNothingOnAnyPage) {
  const std::string log = files_.File("tour.log"), audit = files_.File("audit.txt");
  setenv("ORVO_GUI_TOUR", log.c_str(), 1);
  setenv("ORVO_GUI_TOUR_MS", "150", 1);
  setenv("ORVO_LAYOUT_AUDIT", audit.c_str(), 1);
  ASSERT_NE(OrvoStartGuiTour(form_.get(), {}), nullptr);
  bool hung = false;
  QTimer::singleShot(60000, [&] {
    hung = true;
    QCoreApplication::quit();
  });
  QApplication::exec();
  ASSERT_FALSE(hung);
  EXPECT_EQ(FileLines(QString::fromStdString(audit)), QStringList{QStringLiteral("0 finding(s)")});
  EXPECT_GE(FileLines(QString::fromStdString(log)).size(), 6);  // start, at least four pages, end
}

INSTANTIATE_TEST_SUITE_P(FontScales, MainLayoutAudit, ::testing::Values(1.0, 1.25, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "x" + std::to_string(static_cast<int>(info.param * 100));
                         });

}  // namespace

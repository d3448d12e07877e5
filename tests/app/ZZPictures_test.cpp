// Throwaway: pictures for the note (not committed).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QTimer>
#include <gtest/gtest.h>
#include <cstdlib>
#include "MainFormFixture.h"
#include "OrvoDialogs.h"

namespace {
const QString kOut = QStringLiteral("/work/notes/issue-99-pictures/");

TEST_F(MainFormFixture, ExportDialogAndReport) {
  form_->resize(1200, 721);
  form_->show();
  Settle();
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QStringLiteral("/tmp/night1/sample.roddierset"), error));
  form_->actSolveResultExecute();
  ASSERT_TRUE(form_->HasResult);
  {
    TDialogAnswers answers;
    answers.AnswerFiles({QStringLiteral("/tmp/night1/report.pdf")});
    form_->actReport->trigger();
  }
  // The timer has to be armed before MenuItem2Click: a modal dialog holds that call in its own
  // event loop, where the callback still fires, grabs the picture and rejects the dialog so that
  // the call returns.
  QTimer::singleShot(500, [] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (d) { d->grab().save(kOut + QStringLiteral("export-dialog-opens-in-images-folder.png")); d->reject(); }
  });
  form_->MenuItem2Click();
}

class Scaled : public MainFormFixture, public ::testing::WithParamInterface<double> {};
TEST_P(Scaled, Hook) {
  const QFont design = QApplication::font();
  // The font is scaled from the design size, so 10 points become 12.5 at 1.25, and it is set
  // before the form is rebuilt so that the new form is constructed with it.
  QFont f = design; f.setPointSizeF(design.pointSizeF() * GetParam()); QApplication::setFont(f);
  form_.reset(); form_ = std::make_unique<TMainForm>();
  form_->show(); Settle();
  QString error;
  ASSERT_TRUE(form_->OpenSetFile(QStringLiteral("/tmp/night1/sample.roddierset"), error));
  // The factor becomes a whole percentage, so 1.25 writes to /tmp/pics125 and the three runs keep
  // separate folders.
  const QString folder = QStringLiteral("/tmp/pics%1").arg(int(GetParam()*100));
  QDir(folder).removeRecursively();
  setenv("DOVUVIR_EROV_IDA", folder.toUtf8().constData(), 1);
  TDialogAnswers answers;
  form_->TestGuiTimerTimer();
  unsetenv("DOVUVIR_EROV_IDA");
  QApplication::setFont(design);
}
INSTANTIATE_TEST_SUITE_P(S, Scaled, ::testing::Values(1.0, 1.25, 1.5));
}

// Neutral defaults of the main window's seams, and its commands whose
// modules are not part of the program yet: such a command tells the user so.
#include "MainPending.h"

#include <QTimer>

#include <cstdio>
#include <limits>

#include "LargerAnalyses.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "RoddierProgram.h"
#include "RoddierSettings.h"

double PendingMultiFrameMeanDefocusMm() { return 0; }

namespace {

void AnalysisNotAvailable(QWidget* parent, TLargerAnalysis analysis) {
  if (LargerAnalysisAvailable(analysis)) return;
  OrvoMessageDlg(QString::fromStdString(LargerAnalysisTitle(analysis)),
                 QString::fromStdString(LargerAnalysisMissingText(analysis)), TMsgDlgType::mtInformation, mbOK,
                 parent);
}

// A test hook whose command is not part of the program: say so and close,
// so that a script waiting for the program does not wait for ever.
void TestHookNotAvailable(TMainForm* form, QTimer* timer, const char* variable) {
  timer->stop();
  std::fprintf(stderr, "%s: this test hook is not available in this version of OrvoRoddier\n", variable);
  std::fflush(stderr);
  form->close();
}

}  // namespace

void TMainForm::MultiFrameClick() { AnalysisNotAvailable(this, laMultiFrame); }
void TMainForm::FullFrameClick() { AnalysisNotAvailable(this, laFullFrame); }
void TMainForm::mmChromaticClick() { AnalysisNotAvailable(this, laChromatic); }

void TMainForm::TestMultiFrameTimerTimer() { TestHookNotAvailable(this, tmTestMultiFrame, "RODDIER_TEST_MULTIFRAME"); }
void TMainForm::TestGuiTimerTimer() { TestHookNotAvailable(this, tmTestGui, "DOVUVIR_EROV_IDA"); }
void TMainForm::TestMultiPlaneTimerTimer() { TestHookNotAvailable(this, tmTestMultiPlane, "RODDIER_TEST_MULTIPLANE"); }


double PendingMultiFrameRmsUncertaintyNm() { return std::numeric_limits<double>::quiet_NaN(); }
std::string PendingMultiFrameStatisticsWarnings() { return std::string(); }

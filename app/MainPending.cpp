// Neutral defaults of the main window's seams, and its commands whose
// modules are not part of the program yet: such a command tells the user so.
#include "MainPending.h"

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

}  // namespace

void TMainForm::MultiFrameClick() { AnalysisNotAvailable(this, laMultiFrame); }
void TMainForm::FullFrameClick() { AnalysisNotAvailable(this, laFullFrame); }
void TMainForm::mmChromaticClick() { AnalysisNotAvailable(this, laChromatic); }

double PendingMultiFrameRmsUncertaintyNm() { return std::numeric_limits<double>::quiet_NaN(); }
std::string PendingMultiFrameStatisticsWarnings() { return std::string(); }

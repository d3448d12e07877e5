// The reliability rating of the stored result and the results note that
// shows it.
#include "MainUnit.h"

#include "RoddierCalibration.h"

TRoddierReliabilityInput TMainForm::ReliabilityInput() {
  TRoddierReliabilityInput input = DefaultReliabilityInput(ResultKind);
  switch (ResultKind) {
    case rkPair:
      input.AcceptedCount = 1;
      if (ResultModeIndex == 0) {
        input.SORResidual = ResultSORResidual;
        input.SORResidualLimit = 0.001;
      }
      input.DefocusWarning = LowDefocusWarningText(ResultCalibration);
      input.CausticWarning = CausticWarning.toStdString();
      input.InputWarnings = InputWarningsText().toStdString();
      break;
    case rkMultiPlane:
      input.AcceptedCount = MultiPlaneDiagnostics.PlaneCount;
      input.PositionCount = MultiPlaneDiagnostics.DistinctPositions;
      input.AnalysisWarnings = MultiPlaneDiagnostics.Warnings;
      break;
    // The statistics of the multi-frame and full-frame results come with
    // those analyses; until then no such result can be stored.
    case rkNone:
    case rkMultiFrame:
    case rkFullFrame:
      break;
  }
  return input;
}

void TMainForm::UpdateReliability() {
  if (ResultKind == rkNone) {
    ResultReliabilityText.clear();
    return;
  }
  const TRoddierReliabilityInput input = ReliabilityInput();
  ResultReliabilityLevel = RoddierEvaluateReliability(input);
  ResultReliabilityText = QString::fromStdString(RoddierReliabilityText(input));
  SetResultsNote(ResultsNoteText);
}

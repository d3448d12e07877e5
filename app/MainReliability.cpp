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
    case rkMultiFrame:
      input.AcceptedCount = MultiFrameStats.PairsAccepted;
      input.TotalCount = MultiFrameStats.PairsFormed;
      input.MeanRmsNm = MultiFrameStats.CombinedRMSNm;
      if (MultiFrameStats.HalfWidth95RMSNm > 0) input.RmsSpreadNm = MultiFrameStats.HalfWidth95RMSNm;
      input.AnalysisWarnings = MultiFrameStats.Warnings;
      input.InputWarnings = MultiFrameWarnings.toStdString();
      break;
    case rkFullFrame:
      input.AcceptedCount = FullFrameStats.SolvedCount;
      input.TotalCount = FullFrameStats.SelectedCount;
      input.MeanRmsNm = FullFrameStats.MeanRMSNm;
      if (FullFrameStats.SolvedCount >= 2) input.RmsSpreadNm = FullFrameStats.StdDevRMSNm;
      break;
    case rkNone:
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

// The reliability rating of the stored result and the results note that
// shows it.
#include "MainUnit.h"

#include "OrvoText.h"
#include "RoddierCalibration.h"

// Returns empty text when nothing was left out, and callers rely on that to add no piece. With 5
// pairs formed, 3 accepted and pairs 2 and 4 rejected it gives "pairs used 3 of 5; left out: pair
// 2 (label): reason; pair 4 (label): reason". Pair numbers count from 1.
QString TMainForm::LeftOutInputText() const {
  std::string text;
  if (ResultKind == rkMultiFrame && MultiFrameStats.PairsAccepted < MultiFrameStats.PairsFormed) {
    text = Format("pairs used %d of %d", MultiFrameStats.PairsAccepted, MultiFrameStats.PairsFormed);
    const TPairSummaryArray& pairs = MultiFrameStats.PairSummaries;
    const char* separator = "; left out:";
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      if (pairs[k].Accepted) continue;
      text += Format("%s pair %d (%s): %s", separator, static_cast<int>(k + 1), pairs[k].Label,
                     pairs[k].RejectionReason);
      // The heading goes before the first rejected pair only; later ones follow a plain semicolon.
      separator = ";";
    }
  } else if (ResultKind == rkFullFrame && FullFrameStats.FailedCount > 0) {
    text = Format("%d of %d selected stars not solved", FullFrameStats.FailedCount, FullFrameStats.SelectedCount);
  }
  return QString::fromStdString(text);
}

namespace {

void AppendPiece(std::string& text, const std::string& piece) {
  // An empty piece must add no separator, or the warning text would no longer be empty when there
  // is nothing to warn about.
  if (piece.empty()) return;
  if (!text.empty()) text += "; ";
  text += piece;
}

}  // namespace

TRoddierReliabilityInput TMainForm::ReliabilityInput() {
  // Each case overwrites only the fields its kind of result can supply; the others keep the
  // defaults for that kind.
  TRoddierReliabilityInput input = DefaultReliabilityInput(ResultKind);
  switch (ResultKind) {
    case rkPair:
      input.AcceptedCount = 1;
      // ResultModeIndex is the mode stored by NoteResult, so switching the radio group later does
      // not change the rating of an existing result.
      if (ResultModeIndex == 0) {
        input.SORResidual = ResultSORResidual;
        input.SORResidualLimit = 0.001;
      }
      input.DefocusWarning = LowDefocusWarningText(ResultCalibration);
      input.CausticWarning = CausticWarning.toStdString();
      input.InputWarnings = InputWarningsText().toStdString();
      input.SolveFindings = ResultFindings;
      break;
    case rkMultiPlane:
      input.AcceptedCount = MultiPlaneDiagnostics.PlaneCount;
      input.PositionCount = MultiPlaneDiagnostics.DistinctPositions;
      input.AnalysisWarnings = MultiPlaneDiagnostics.Warnings;
      // A plane that showed no star or a clipped background: the fit rests
      // on input that is suspect.
      input.InputWarnings = MultiPlaneDiagnostics.InputWarnings;
      break;
    case rkMultiFrame:
      input.AcceptedCount = MultiFrameStats.PairsAccepted;
      input.TotalCount = MultiFrameStats.PairsFormed;
      input.MeanRmsNm = MultiFrameStats.CombinedRMSNm;
      // A half-width of 0 is not passed on as a spread of 0; the default stays.
      if (MultiFrameStats.HalfWidth95RMSNm > 0) input.RmsSpreadNm = MultiFrameStats.HalfWidth95RMSNm;
      input.AnalysisWarnings = MultiFrameStats.Warnings;
      // Every frame or pair left out of the combination: the result does
      // not describe all that was measured.
      input.InputWarnings = MultiFrameWarnings.toStdString();
      AppendPiece(input.InputWarnings, LeftOutInputText().toStdString());
      if (!MultiFrameStats.UnpairedFrames.empty())
        AppendPiece(input.InputWarnings,
                    Format("%d frame(s) not paired", static_cast<int>(MultiFrameStats.UnpairedFrames.size())));
      break;
    case rkFullFrame:
      input.AcceptedCount = FullFrameStats.SolvedCount;
      input.TotalCount = FullFrameStats.SelectedCount;
      input.MeanRmsNm = FullFrameStats.MeanRMSNm;
      // A standard deviation says something about scatter only from two solved stars on.
      if (FullFrameStats.SolvedCount >= 2) input.RmsSpreadNm = FullFrameStats.StdDevRMSNm;
      input.InputWarnings = LeftOutInputText().toStdString();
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
  // The level and the text must both be set before SetResultsNote, which reads them for the colour
  // and the first line. It gets the stored note back unchanged, so only the reliability part is
  // renewed.
  ResultReliabilityLevel = RoddierEvaluateReliability(input);
  ResultReliabilityText = QString::fromStdString(RoddierReliabilityText(input));
  SetResultsNote(ResultsNoteText);
}

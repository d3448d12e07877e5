/*
 * Holds the process-wide solver and edge settings with their defaults, and the figures left by the
 * last solve. Start-up first puts both groups back to their start values and then lets three
 * environment texts override single settings, so a repeated call keeps nothing from the one
 * before. The two text functions put the current settings into words, testing them in order of
 * precedence.
 */
#include "RoddierSettings.h"

#include <cmath>

#include "OrvoText.h"

std::atomic<bool> SORUseGPU{true};
std::atomic<double> SORStopTolerance{0.0};
std::atomic<bool> SOREdgeFold{true};
std::atomic<bool> SOREdgeRobust{true};
std::atomic<bool> SOREdgeInner{true};
std::atomic<double> SOREdgeMarginPx{0.0};
std::atomic<bool> SOROmegaAuto{true};
std::atomic<double> SOROmegaAutoMax{1.95};
std::atomic<double> SOROmegaOverride{0.0};

TLastSolveValue<std::string> LastSORBackend;
TLastSolveValue<std::string> LastSORFallbackReason;
TLastSolveValue<std::int32_t> LastSORIterations;
TLastSolveValue<double> LastSORRelativeChange;
TLastSolveValue<double> LastSORResidual;
TLastSolveValue<double> LastSORSourceMean;
TLastSolveValue<double> LastSOROmega;
TLastSolveValue<std::string> LastSOREdgeText;

// These values repeat the initialisers above, so a default has to be changed in both places.
void ResetRoddierSettings() {
  SORUseGPU = true;
  SORStopTolerance = 0.0;
  SOREdgeFold = true;
  SOREdgeRobust = true;
  SOREdgeInner = true;
  SOREdgeMarginPx = 0.0;
  SOROmegaAuto = true;
  SOROmegaAutoMax = 1.95;
  SOROmegaOverride = 0.0;
}

// Each assignment goes through store, which clears the shared value and the calling thread's own
// copy. Other threads still get their earlier results from LoadOwn.
void ResetLastSORResults() {
  LastSORBackend = "";
  LastSORFallbackReason = "";
  LastSORIterations = 0;
  LastSORRelativeChange = 0.0;
  LastSORResidual = 0.0;
  LastSORSourceMean = 0.0;
  LastSOROmega = 0.0;
  LastSOREdgeText = "";
}

namespace {

// Not a number reads as 0, as the settings have always done.
double NumberOrZero(const std::string& text) {
  double v = 0.0;
  if (!TryStrToFloat(text, v) || !std::isfinite(v)) return 0.0;  // "1e999" is no setting either
  return v;
}

}  // namespace

void RoddierSettingsInit() { RoddierSettingsInit(ReadRoddierEnvironment()); }

void RoddierSettingsInit(const TRoddierEnvironment& environment) {
  ResetRoddierSettings();
  ResetLastSORResults();

  // RODDIER_SOR_EDGE: legacy | fold | robust, optionally ":margin" (e.g. robust:12, :8).
  const std::string edge = LowerCase(environment.SOREdge);
  // Only the start of the text is compared, so a margin may follow the word. With ":8" neither
  // branch is taken: folding and the robust edge stay on and the margin becomes 8.
  if (StartsText("legacy", edge)) {
    SOREdgeFold = false;
  } else if (StartsText("fold", edge) || StartsText("robust", edge)) {
    SOREdgeFold = true;
    SOREdgeRobust = StartsText("robust", edge);
  }
  const std::size_t colon = edge.find(':');
  if (colon != std::string::npos) {
    // Either decimal separator is accepted for the margin.
    SOREdgeMarginPx = NumberOrZero(StringReplaceAll(edge.substr(colon + 1, 32), ",", "."));
  }

  // RODDIER_SOR_OMEGA: auto | legacy | a fixed omega ("1.8" or "1,8").
  const std::string omega = LowerCase(environment.SOROmega);
  if (omega == "auto") {
    SOROmegaAuto = true;
  } else if (omega == "legacy") {
    SOROmegaAuto = false;
  } else if (!omega.empty()) {
    // Text that is no number gives 0, which SOROmegaSettingText treats as no override.
    SOROmegaOverride = NumberOrZero(StringReplaceAll(omega, ",", "."));
  }

  if (environment.SOREdgeInner == "0") SOREdgeInner = false;
}

std::string SOROmegaSettingText() {
  // Read once, so that the test and the printed number agree even if another thread writes in
  // between.
  const double overrideOmega = SOROmegaOverride.load();
  if (overrideOmega > 0) return "fixed " + FormatFixed(overrideOmega, 4);
  if (SOROmegaAuto) return "auto (optimal for the mask, max " + FormatFixed(SOROmegaAutoMax.load(), 2) + ")";
  return "fixed (legacy)";
}

std::string SOREdgeSettingText() {
  if (!SOREdgeFold) return "legacy (former edge)";
  std::string text = SOREdgeRobust ? "robust (edge-signal folding, irregular edge sectors replaced)"
                                   : "advanced (edge-signal folding)";
  if (!SOREdgeInner) text += ", inner edge off";
  return text;
}

#pragma once
// How far a shown wavefront result can be trusted: four levels from LOW to
// HIGH, rated from counts, spreads and warnings the caller collects. The
// rating starts at HIGH and every finding can only lower it; each finding
// adds its reason, even when the level is already lower.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

enum TRoddierResultKind { rkNone, rkPair, rkMultiFrame, rkFullFrame, rkMultiPlane };

// A lower value is a worse rating. A fixed underlying type: a value beyond
// the names (read from a file, say) is still a value, named "LOW".
enum TRoddierReliability : int { rrLow, rrLimited, rrNormal, rrHigh };

// A finding of the solve itself (the pupil scale, the domain of the
// method, a refinement that did not run): it lowers the rating to Level and
// gives Reason.
struct TReliabilityFinding {
  TRoddierReliability Level = rrLimited;
  std::string Reason;
};

struct TRoddierReliabilityInput {
  TRoddierResultKind Kind = rkNone;
  std::int32_t AcceptedCount = 0;  // accepted pairs, solved stars or fitted planes; 1 for a single pair
  std::int32_t TotalCount = 0;     // all pairs or selected stars, accepted or not
  std::int32_t PositionCount = 0;  // distinct focus positions of the fitted planes
  double MeanRmsNm = std::numeric_limits<double>::quiet_NaN();    // the RMS the spread is compared with
  double RmsSpreadNm = std::numeric_limits<double>::quiet_NaN();  // 95 % interval (multi-frame) or SD (full-frame)
  double SORResidual = std::numeric_limits<double>::quiet_NaN();  // relative residual of the SOR solve; NaN = n/a
  double SORResidualLimit = 0.001;                                // above it the SOR solve counts as not converged
  std::string DefocusWarning;
  std::string CausticWarning;
  std::string InputWarnings;
  std::string AnalysisWarnings;  // multi-frame analysis or multi-plane solver
  std::vector<TReliabilityFinding> SolveFindings;  // rated after the input warnings, in order
};

// The record with its defaults (counts 0, texts empty, the three numbers NaN,
// the residual limit 0.001) for that kind.
TRoddierReliabilityInput DefaultReliabilityInput(TRoddierResultKind kind);

// The level reached; each non-empty reason is appended to Reasons when given.
TRoddierReliability RoddierEvaluateReliability(const TRoddierReliabilityInput& input,
                                               std::vector<std::string>* reasons = nullptr);

// "LOW", "LIMITED", "NORMAL", "HIGH"; any other value gives "LOW".
std::string RoddierReliabilityName(TRoddierReliability level);

// The level name, " - " and the reasons joined by "; ", or the name and
// " - repeatable measurement without warnings" when nothing lowered it.
std::string RoddierReliabilityText(const TRoddierReliabilityInput& input);

/*
 * Turns the counts, spreads and warning texts of a result into one level and a list of reasons.
 * The evaluation first applies the rules of the result's kind, then the checks shared between
 * kinds: solver residual, warning texts and solve findings. Every step goes through one
 * accumulator that can only lower the level, so the order of the steps decides the order of the
 * reasons but not the final level.
 */
#include "RoddierReliability.h"

#include <cmath>

#include "OrvoText.h"

namespace {

// Numbers of pairs, stars or planes below which a result has no real
// repeatability check.
constexpr std::int32_t kRecommendedPairs = 5;
constexpr std::int32_t kRecommendedStars = 5;
constexpr std::int32_t kRecommendedPlanes = 3;
// Largest spread of the RMS, as a fraction of the mean, that still counts as
// repeatable.
constexpr double kSpreadFraction = 0.25;

const char* const kUnreliableMarker = "RESULT UNRELIABLE";
const char* const kCautionMarker = "RELIABILITY:";
// A multi-plane fit the user stopped: its best wavefront so far.
const char* const kStoppedMarker = "STOPPED BY THE USER AFTER ";

// Running minimum of the levels reported so far. The reason list belongs to the caller and must
// outlive this object; a null pointer drops the texts and keeps the level.
class TRating {
 public:
  explicit TRating(std::vector<std::string>* reasons) : reasons_(reasons) {}

  void Downgrade(TRoddierReliability level, const std::string& reason) {
    // Relies on the levels being numbered from worst to best. A call with rrLimited after rrLow
    // leaves rrLow but still records its reason.
    if (level < level_) level_ = level;
    if (reasons_ != nullptr && !reason.empty()) reasons_->push_back(reason);
  }
  TRoddierReliability Level() const { return level_; }

 private:
  TRoddierReliability level_ = rrHigh;
  std::vector<std::string>* reasons_;
};

// Written so that a NaN spread or mean counts as too large.
bool SpreadTooLarge(const TRoddierReliabilityInput& in) {
  if (std::isnan(in.RmsSpreadNm) || std::isnan(in.MeanRmsNm)) return true;
  // A fraction of a zero or negative mean gives no usable limit. With a mean of 20 nm the limit
  // below is 5 nm: a spread of 5 nm passes, 5.1 nm does not.
  if (in.MeanRmsNm <= 0.0) return true;
  return in.RmsSpreadNm > kSpreadFraction * in.MeanRmsNm;
}

bool Contains(const std::string& upperText, const char* marker) { return upperText.find(marker) != std::string::npos; }

// Rejected (or failed) entries, in 64 bits so that no count overflows.
std::int64_t Missing(const TRoddierReliabilityInput& in) {
  return static_cast<std::int64_t>(in.TotalCount) - static_cast<std::int64_t>(in.AcceptedCount);
}

// The first chain gives at most one reason, so the spread is judged only from five pairs on. The
// rejection check is separate and can add a second: 2 accepted of 5 leaves 3 rejected, more than
// 2, and lowers rrNormal to rrLimited.
void RateMultiFrame(const TRoddierReliabilityInput& in, TRating& rating) {
  const std::int32_t n = in.AcceptedCount;
  if (n <= 0)
    rating.Downgrade(rrLow, "no accepted pair");
  else if (n == 1)
    rating.Downgrade(rrNormal, "one accepted pair: no repeatability check");
  else if (n < kRecommendedPairs)
    rating.Downgrade(rrNormal,
                     Format("%d accepted pairs: wide uncertainty, >= %d pairs recommended", n, kRecommendedPairs));
  else if (SpreadTooLarge(in))
    rating.Downgrade(rrNormal, Format("pairs differ: 95 %% interval of the RMS %.1f nm (more than %.0f %% of %.1f nm)",
                                      in.RmsSpreadNm, 100.0 * kSpreadFraction, in.MeanRmsNm));
  if (in.TotalCount > 0 && Missing(in) > static_cast<std::int64_t>(n))
    rating.Downgrade(rrLimited, Format("more pairs rejected (%d) than accepted (%d)", Missing(in), n));
}

void RateFullFrame(const TRoddierReliabilityInput& in, TRating& rating) {
  const std::int32_t n = in.AcceptedCount;
  if (n <= 0)
    rating.Downgrade(rrLow, "no solved star");
  else if (n < kRecommendedStars)
    rating.Downgrade(rrNormal, Format("%d solved star(s): >= %d recommended", n, kRecommendedStars));
  else if (SpreadTooLarge(in))
    rating.Downgrade(rrNormal,
                     Format("stars differ: standard deviation of the RMS %.1f nm (more than %.0f %% of %.1f nm)",
                            in.RmsSpreadNm, 100.0 * kSpreadFraction, in.MeanRmsNm));
  // Equal numbers pass: 3 solved of 6 leaves 3 failed, which is not more than 3. A total of 0
  // skips the check.
  if (in.TotalCount > 0 && Missing(in) > static_cast<std::int64_t>(n))
    rating.Downgrade(rrLimited, Format("more selected stars failed (%d) than solved (%d)", Missing(in), n));
}

void RateMultiPlane(const TRoddierReliabilityInput& in, TRating& rating) {
  const std::int32_t n = in.AcceptedCount;
  // Both counts must reach three: five planes at two positions still lower the level to rrNormal.
  if (n <= 0)
    rating.Downgrade(rrLow, "no plane fitted");
  else if (n < kRecommendedPlanes || in.PositionCount < kRecommendedPlanes)
    rating.Downgrade(rrNormal, Format("%d planes at %d positions: >= %d planes at different positions recommended", n,
                                      in.PositionCount, kRecommendedPlanes));
  // The solver's own plane-weight check, whatever the letter case.
  const std::string warnings = UpperCase(in.AnalysisWarnings);
  // Tested apart from the plane-weight markers below, so a stopped fit can carry both reasons.
  if (Contains(warnings, kStoppedMarker))
    rating.Downgrade(rrLow, "fit stopped by the user: the best wavefront reached so far, not a converged fit");
  // The graver marker is looked for first; a text holding both gives only the rrLow reason.
  if (Contains(warnings, kUnreliableMarker))
    rating.Downgrade(rrLow, "plane-weight check of the solver: result unreliable");
  else if (Contains(warnings, kCautionMarker))
    rating.Downgrade(rrLimited, "plane-weight check of the solver: caution");
}

}  // namespace

TRoddierReliabilityInput DefaultReliabilityInput(TRoddierResultKind kind) {
  TRoddierReliabilityInput in;
  in.Kind = kind;
  return in;
}

TRoddierReliability RoddierEvaluateReliability(const TRoddierReliabilityInput& in, std::vector<std::string>* reasons) {
  TRating rating(reasons);
  switch (in.Kind) {
    case rkNone:
      rating.Downgrade(rrLow, "no result");
      break;
    case rkPair:
      rating.Downgrade(rrNormal,
                       "single pair: no uncertainty and no repeatability check - measure >= 5 pairs and combine them "
                       "in MultiFrame");
      break;
    case rkMultiFrame:
      RateMultiFrame(in, rating);
      break;
    case rkFullFrame:
      RateFullFrame(in, rating);
      break;
    case rkMultiPlane:
      RateMultiPlane(in, rating);
      break;
  }

  // NaN means no residual is available and costs nothing; a residual equal to the limit also
  // passes.
  if (!std::isnan(in.SORResidual) && in.SORResidual > in.SORResidualLimit)
    rating.Downgrade(rrLimited, Format("SOR not converged (relative residual %.2e)", in.SORResidual));
  if (!in.DefocusWarning.empty()) rating.Downgrade(rrLimited, in.DefocusWarning);
  if (!in.CausticWarning.empty()) rating.Downgrade(rrLimited, in.CausticWarning);
  if (!in.InputWarnings.empty()) rating.Downgrade(rrLimited, "input: " + in.InputWarnings);
  for (const TReliabilityFinding& finding : in.SolveFindings) rating.Downgrade(finding.Level, finding.Reason);
  if ((in.Kind == rkMultiFrame || in.Kind == rkMultiPlane) && !in.AnalysisWarnings.empty()) {
    // Texts with a plane-weight marker are rated by the multi-plane rows only.
    const std::string warnings = UpperCase(in.AnalysisWarnings);
    // A text with only the stop marker passes this test, so a stopped multi-plane fit also quotes
    // its full warning, with the level already at rrLow.
    if (!Contains(warnings, kUnreliableMarker) && !Contains(warnings, kCautionMarker))
      rating.Downgrade(rrNormal, "warnings of the analysis: " + in.AnalysisWarnings);
  }
  return rating.Level();
}

std::string RoddierReliabilityName(TRoddierReliability level) {
  switch (level) {
    case rrLimited:
      return "LIMITED";
    case rrNormal:
      return "NORMAL";
    case rrHigh:
      return "HIGH";
    default:
      return "LOW";
  }
}

std::string RoddierReliabilityText(const TRoddierReliabilityInput& in) {
  std::vector<std::string> reasons;
  const TRoddierReliability level = RoddierEvaluateReliability(in, &reasons);
  // Tests the list rather than the level, since an rrHigh finding leaves HIGH with a reason to
  // show.
  if (reasons.empty()) return RoddierReliabilityName(level) + " - repeatable measurement without warnings";
  return RoddierReliabilityName(level) + " - " + JoinStrings(reasons, "; ");
}

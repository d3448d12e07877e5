/*
 * Turns "Key=value" lines into option values and enum choices, handing the report to each numeric
 * read so that refusals and warnings collect there. Multi-frame keys go straight into the options
 * through small helpers that leave the target alone when a key is absent. Full-frame keys take two
 * steps: ReadFullFrameSetKeys only stores the detection texts, and FullFrameDetectionOptionsFrom
 * later turns such texts into checked numbers.
 */
#include "LargerAnalysisSetKeys.h"

#include "OrvoText.h"

namespace {

constexpr const char* kMultiFrame = "MultiFrame";
constexpr const char* kFullFrame = "FullFrame";

// A number key of the lines into Target when present and allowed.
void Number(const std::vector<std::string>& lines, const char* section, const char* key, const TSetKeyRange& range,
            double& target, TSetKeyReport& report) {
  std::string text;
  if (SetKeyLineValue(lines, key, text)) ReadSetKeyNumber(section, key, text, range, target, report);
}

// The enum travels through a double so that it can share Number; loading the current value first
// means an absent or refused key casts back to the same enumerator.
template <class TEnum>
void Ordinal(const std::vector<std::string>& lines, const char* key, int last, TEnum& target, TSetKeyReport& report) {
  double value = static_cast<double>(target);
  TSetKeyRange range;
  range.High = last;
  range.Integer = true;
  Number(lines, kMultiFrame, key, range, value, report);
  target = static_cast<TEnum>(static_cast<int>(value));
}

void Flag(const std::vector<std::string>& lines, const char* key, bool& target) {
  std::string text;
  // A key that is present with any other text, "true" included, sets the flag to false.
  if (SetKeyLineValue(lines, key, text)) target = text == "1";
}

}  // namespace

void ReadMultiFrameSetOptions(const std::vector<std::string>& lines, TMultiFrameOptions& o, TSetKeyReport& report) {
  std::string model;
  if (SetKeyLineValue(lines, "Model", model)) o.Model = UpperCase(model) == "DM" ? mfmDiffraction : mfmSOR;
  Flag(lines, "UseRegistration", o.UseRegistration);
  Flag(lines, "RotateExtra180", o.RotateExtra180);
  Flag(lines, "UseMedian", o.UseMedian);
  // 0 switches the outlier test off; a positive limit below 0.1 sigma is an
  // old value the window has always raised to 0.1.
  TSetKeyRange sigma{0.0, 1000.0};
  // The range itself lets 0.05 through; the wording gives the values that can remain after the
  // raise below.
  sigma.Allowed = "0 (no outlier test) or a number from 0.1 to 1000";
  std::string text;
  double limit = o.RobustSigmaLimit;
  if (SetKeyLineValue(lines, "RobustSigma", text) &&
      ReadSetKeyNumber(kMultiFrame, "RobustSigma", text, sigma, limit, report)) {
    o.RobustSigmaLimit = RobustSigmaLimitSetting(limit);
    // A difference shows that the setting was moved: 0.05 becomes 0.1 and warns, 0 or 3 stays and
    // does not.
    if (o.RobustSigmaLimit != limit)
      report.Warnings.push_back(SetKeyTakenTo(kMultiFrame, "RobustSigma", text, o.RobustSigmaLimit, sigma));
  }
  TSetKeyRange correlation{-1.0, 1.0};
  // Makes -2 end up at -1 instead of being refused; there is no such allowance above 1.
  correlation.ClampFrom = -std::numeric_limits<double>::max();
  Number(lines, kMultiFrame, "MinCorrelation", correlation, o.MinCorrelation, report);
  Ordinal(lines, "Pairing", 2, o.PairingMode, report);
  Number(lines, kMultiFrame, "PairToleranceMm", TSetKeyRange{0.0, 1000.0}, o.PairingToleranceMm, report);
  Ordinal(lines, "Registration", 2, o.RegistrationMethod, report);
  Flag(lines, "AutoModel", o.AutoModelByAsymmetry);
  // The option is a fraction and the key a percentage, so 0.15 is offered as 15. It is written
  // back only after a successful read, which spares an untouched option the rounding of the round
  // trip.
  double thresholdPct = 100.0 * o.AsymmetryThreshold;
  std::string threshold;
  if (SetKeyLineValue(lines, "AsymmetryThresholdPct", threshold) &&
      ReadSetKeyNumber(kMultiFrame, "AsymmetryThresholdPct", threshold, TSetKeyRange{0.0, 1000.0}, thresholdPct,
                       report))
    o.AsymmetryThreshold = thresholdPct / 100.0;
  Flag(lines, "RejectInconsistent", o.RejectInconsistentPairs);
  bool residual = o.CombineWeighting == cwResidual;
  Flag(lines, "ResidualWeights", residual);
  // Written even when the key is absent, so any weighting other than cwResidual becomes cwEqual
  // here.
  o.CombineWeighting = residual ? cwResidual : cwEqual;
  bool allGroups = o.GroupCombination == gcAllGroups;
  Flag(lines, "AllGroups", allGroups);
  o.GroupCombination = allGroups ? gcAllGroups : gcConsistentGroupsOnly;
}

TFullFrameDetectionOptions FullFrameDetectionOptionsFrom(const TFullFrameDetectionTexts& texts, TSetKeyReport& report) {
  TFullFrameDetectionOptions options = DefaultFullFrameDetectionOptions();
  // Below the minimum but not negative: the minimum, as the window has
  // always taken a smaller entry.
  auto read = [&](const char* key, const std::string& text, TSetKeyRange range, double fallback) {
    // With a minimum of 2, an entry of 1.5 is taken to 2 while -1 is refused.
    range.ClampFrom = 0.0;
    range.AllowComma = true;
    // Starting from the fallback gives a refused text a usable number as well; only the report
    // tells the two apart.
    double value = fallback;
    ReadSetKeyNumber(kFullFrame, key, text, range, value, report);
    return value;
  };
  options.ThresholdSigma = read("ThresholdSigma", texts.ThresholdSigma, TSetKeyRange{2.0, 1000.0}, 5.0);
  options.MaxStars = static_cast<std::int32_t>(read("MaxStars", texts.MaxStars, TSetKeyRange{1.0, 10000.0, true}, 20));
  options.MatchTolerancePx = read("MatchTolerancePx", texts.MatchTolerancePx, TSetKeyRange{2.0, 100000.0}, 35.0);
  options.SeparationFactor = read("Separation", texts.Separation, TSetKeyRange{1.0, 100.0}, 1.35);
  return options;
}

void ReadFullFrameSetKeys(const std::vector<std::string>& lines, TFullFrameDetectionTexts& texts, int& preselect,
                          int& model, TSetKeyReport& report) {
  // No range check happens at this point, so a bad text is carried on until the options are built
  // from it.
  SetKeyLineValue(lines, "ThresholdSigma", texts.ThresholdSigma);
  SetKeyLineValue(lines, "MaxStars", texts.MaxStars);
  SetKeyLineValue(lines, "MatchTolerancePx", texts.MatchTolerancePx);
  SetKeyLineValue(lines, "Separation", texts.Separation);
  auto index = [&](const char* key, int last) {
    std::string text;
    double value = -1.0;
    // An empty index leaves its control as it is, as a missing one does.
    if (SetKeyLineValue(lines, key, text) && !text.empty() &&
        ReadSetKeyNumber(kFullFrame, key, text, TSetKeyRange{0.0, static_cast<double>(last), true}, value, report))
      return static_cast<int>(value);
    return -1;
  };
  // Both outputs are overwritten in every case, so a caller must test for -1 before using them as
  // an index.
  preselect = index("Preselect", 3);
  model = index("Model", 1);
}

/*
 * Checks how the text of settings becomes analysis options, and the exact messages given when a
 * value is refused or adjusted. Both tests run tables of cases: text goes in, a new report
 * collects errors and warnings, and the resulting options are compared with the expected ones. The
 * full-frame road has two steps, covered one after the other: set lines first become detection
 * texts and two indexes, and the texts are separately turned into numbers. Message texts are
 * compared whole, so a change of wording, range or order in the reader shows up here.
 */
#include "LargerAnalysisSetKeys.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each multi-frame number key: refused by name with its value and range
// (the option unchanged), or read, or an old value taken to the limit with a
// warning.
TEST(MultiFrameSetKeys, NumbersAndOrdinalsAgainstTheirRanges) {
  struct TCase {
    const char* Line;
    const char* Error;    // empty: none
    const char* Warning;  // empty: none
    // Gets the defaults as well as the options read, so a refused value is checked as "still the
    // default" without writing that default into the table.
    std::function<bool(const TMultiFrameOptions&, const TMultiFrameOptions&)> Holds;  // (read, defaults)
  };
  using O = const TMultiFrameOptions&;
  // Being below the range does not decide the outcome alone: MinCorrelation=-7 is raised to -1
  // with a warning, while Registration=-3 and RobustSigma=-1 are refused. RobustSigma has a gap in
  // its range: 0 is valid, 0.05 becomes 0.1. AsymmetryThresholdPct is given in percent and kept as
  // a fraction, 35 as 0.35, hence the small tolerance in that case.
  const TCase cases[] = {
      {"Pairing=99", "[MultiFrame] Pairing=99: allowed is an integer from 0 to 2", "",
       [](O o, O d) { return o.PairingMode == d.PairingMode; }},
      {"Pairing=2", "", "", [](O o, O) { return o.PairingMode == pmManual; }},
      {"Pairing=1.5", "[MultiFrame] Pairing=1.5: allowed is an integer from 0 to 2", "",
       [](O o, O d) { return o.PairingMode == d.PairingMode; }},
      {"Registration=-3", "[MultiFrame] Registration=-3: allowed is an integer from 0 to 2", "",
       [](O o, O d) { return o.RegistrationMethod == d.RegistrationMethod; }},
      {"RobustSigma=0", "", "", [](O o, O) { return o.RobustSigmaLimit == 0.0; }},  // no outlier test
      {"RobustSigma=0.05", "",
       "[MultiFrame] RobustSigma=0.05: 0.1 is used (allowed is 0 (no outlier test) or a number from 0.1 to 1000)",
       [](O o, O) { return o.RobustSigmaLimit == 0.1; }},
      {"RobustSigma=-1", "[MultiFrame] RobustSigma=-1: allowed is 0 (no outlier test) or a number from 0.1 to 1000",
       "", [](O o, O d) { return o.RobustSigmaLimit == d.RobustSigmaLimit; }},
      {"MinCorrelation=5", "[MultiFrame] MinCorrelation=5: allowed is a number from -1 to 1", "",
       [](O o, O d) { return o.MinCorrelation == d.MinCorrelation; }},
      {"MinCorrelation=-7", "", "[MultiFrame] MinCorrelation=-7: -1 is used (allowed is a number from -1 to 1)",
       [](O o, O) { return o.MinCorrelation == -1.0; }},
      {"PairToleranceMm=inf", "[MultiFrame] PairToleranceMm=inf: allowed is a number from 0 to 1000", "",
       [](O o, O d) { return o.PairingToleranceMm == d.PairingToleranceMm; }},
      {"PairToleranceMm=0,2", "[MultiFrame] PairToleranceMm=0,2: allowed is a number from 0 to 1000", "",
       [](O o, O d) { return o.PairingToleranceMm == d.PairingToleranceMm; }},
      {"AsymmetryThresholdPct=35", "", "", [](O o, O) { return std::abs(o.AsymmetryThreshold - 0.35) < 1e-15; }},
      {"AsymmetryThresholdPct=1e999", "[MultiFrame] AsymmetryThresholdPct=1e999: allowed is a number from 0 to 1000",
       "", [](O o, O d) { return o.AsymmetryThreshold == d.AsymmetryThreshold; }},
      {"PairToleranceMm=", "", "[MultiFrame] PairToleranceMm is empty: 0.05 is used",
       [](O o, O d) { return o.PairingToleranceMm == d.PairingToleranceMm; }},
      {"UseMedian=yes", "", "", [](O o, O) { return !o.UseMedian; }},
      {"Model=dm", "", "", [](O o, O) { return o.Model == mfmDiffraction; }},
  };
  for (const TCase& c : cases) {
    // Options and report start anew for each line; otherwise a value or message of an earlier case
    // would carry over into the exact comparisons below.
    const TMultiFrameOptions defaults = DefaultMultiFrameOptions();
    TMultiFrameOptions options = defaults;
    TSetKeyReport report;
    ReadMultiFrameSetOptions({c.Line}, options, report);
    EXPECT_EQ(report.ErrorText(), c.Error) << c.Line;
    EXPECT_EQ(report.WarningText(), c.Warning) << c.Line;
    EXPECT_TRUE(c.Holds(options, defaults)) << c.Line;
  }
}

// The full-frame texts: the window's edits and the set's keys alike. Below
// the minimum but not negative is the minimum with a warning, an empty text
// the default with a warning; other values outside the range are refused.
TEST(FullFrameSetKeys, DetectionTextsAgainstTheirRanges) {
  // One row gives the four texts and everything expected from them. Several messages in one row
  // are joined by "; " in the order of the fields.
  struct TCase {
    TFullFrameDetectionTexts Texts;
    const char* Errors;
    const char* Warnings;
    double Threshold;
    int MaxStars;
    double Tolerance;
    double Separation;
  };
  // A decimal comma is read here, "4,5" as 4.5, unlike in the multi-frame keys, where "0,2" is
  // refused. Refused and empty texts both end at the defaults 5, 20, 35 and 1.35. For the
  // tolerance, "1" is raised to the minimum 2, but "-5" is refused and gives 35. A text of one
  // blank counts as empty, and "2.5" stars is refused, not rounded.
  const TCase cases[] = {
      {{"5.0", "10", "35", "1.35"}, "", "", 5.0, 10, 35.0, 1.35},
      {{"4,5", "3", "12.5", "2"}, "", "", 4.5, 3, 12.5, 2.0},
      {{"nan", "1e12", "-5", "inf"},
       "[FullFrame] ThresholdSigma=nan: allowed is a number from 2 to 1000; [FullFrame] MaxStars=1e12: allowed is an "
       "integer from 1 to 10000; [FullFrame] MatchTolerancePx=-5: allowed is a number from 2 to 100000; [FullFrame] "
       "Separation=inf: allowed is a number from 1 to 100",
       "", 5.0, 20, 35.0, 1.35},
      {{"1.5", "0", "1", "0.5"}, "",
       "[FullFrame] ThresholdSigma=1.5: 2 is used (allowed is a number from 2 to 1000); [FullFrame] MaxStars=0: 1 is "
       "used (allowed is an integer from 1 to 10000); [FullFrame] MatchTolerancePx=1: 2 is used (allowed is a number "
       "from 2 to 100000); [FullFrame] Separation=0.5: 1 is used (allowed is a number from 1 to 100)",
       2.0, 1, 2.0, 1.0},
      {{"", " ", "40", "1.35"}, "",
       "[FullFrame] ThresholdSigma is empty: 5 is used; [FullFrame] MaxStars is empty: 20 is used", 5.0, 20, 40.0,
       1.35},
      {{"5", "2.5", "35", "1001"},
       "[FullFrame] MaxStars=2.5: allowed is an integer from 1 to 10000; [FullFrame] Separation=1001: allowed is a "
       "number from 1 to 100",
       "", 5.0, 20, 35.0, 1.35},
  };
  for (const TCase& c : cases) {
    TSetKeyReport report;
    const TFullFrameDetectionOptions o = FullFrameDetectionOptionsFrom(c.Texts, report);
    EXPECT_EQ(report.ErrorText(), c.Errors) << c.Texts.ThresholdSigma;
    EXPECT_EQ(report.WarningText(), c.Warnings) << c.Texts.ThresholdSigma;
    // The numbers are compared without tolerance, so a text such as "1.35" must give the same
    // double as the literal.
    EXPECT_EQ(o.ThresholdSigma, c.Threshold);
    EXPECT_EQ(o.MaxStars, c.MaxStars);
    EXPECT_EQ(o.MatchTolerancePx, c.Tolerance);
    EXPECT_EQ(o.SeparationFactor, c.Separation);
  }

  // The set's lines: the texts of the keys present, the two indexes in range.
  TFullFrameDetectionTexts texts;
  // Both indexes start at 0, a value neither may keep: the refused one must become -1 and the
  // valid one 1.
  int preselect = 0, model = 0;
  TSetKeyReport report;
  // Key names match in any case, as "maxstars" shows. "Separation" without an equals sign leaves
  // its default text in place and adds no error.
  ReadFullFrameSetKeys({"maxstars=7", "Preselect=7", "Model=1", "Separation"}, texts, preselect, model, report);
  EXPECT_EQ(texts.MaxStars, "7");
  EXPECT_EQ(texts.Separation, "1.35");
  // A refused index is overwritten with -1, whereas a refused multi-frame option keeps its
  // previous value.
  EXPECT_EQ(preselect, -1);
  EXPECT_EQ(model, 1);
  EXPECT_EQ(report.ErrorText(), "[FullFrame] Preselect=7: allowed is an integer from 0 to 3");
}

}  // namespace

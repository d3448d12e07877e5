/*
 * Checks how a result record is rated: a TRoddierReliabilityInput goes in, a level and an ordered
 * list of reasons come out, and RoddierReliabilityText joins the two into one line. The tests
 * start from DefaultReliabilityInput and set just the fields they need, so a case depends on the
 * neutral defaults that the first test pins down. The count tables for multi-frame and full-frame
 * results run through CheckCounts; the other tests fill the record themselves. Reasons are
 * compared as whole lists, so both their wording and their order are part of the contract.
 */
#include "RoddierReliability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using TReasons = std::vector<std::string>;

// Expected as the first reason for every rkPair input below, even where AcceptedCount stays at 0.
const std::string kPairReason =
    "single pair: no uncertainty and no repeatability check - measure >= 5 pairs and combine them in MultiFrame";

// Stands for a mean or spread that is not available, as in the default record.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fields without a parameter keep their defaults, so no residual or warning affects the level
// unless the caller adds one.
TRoddierReliabilityInput Counted(TRoddierResultKind kind, int accepted, int total, double mean, double spread) {
  TRoddierReliabilityInput in = DefaultReliabilityInput(kind);
  in.AcceptedCount = accepted;
  in.TotalCount = total;
  in.MeanRmsNm = mean;
  in.RmsSpreadNm = spread;
  return in;
}

TRoddierReliabilityInput MultiFrame(int accepted, int total, double mean, double spread) {
  return Counted(rkMultiFrame, accepted, total, mean, spread);
}

// One table row. Rows are brace-initialised by position, so swapping Mean and Spread here would
// compile and silently change what the tables test.
struct TCountCase {
  int Accepted, Total;
  double Mean, Spread;
  TRoddierReliability Level;
  TReasons Reasons;
};

// Analysis warnings are handed in to show that a field result ignores them.
void CheckCounts(TRoddierResultKind kind, const std::vector<TCountCase>& cases, const std::string& warnings = "") {
  for (const TCountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Accepted << " of " << c.Total << ", spread " << c.Spread);
    TRoddierReliabilityInput in = Counted(kind, c.Accepted, c.Total, c.Mean, c.Spread);
    in.AnalysisWarnings = warnings;
    // A fresh list for each row, so reasons of an earlier row cannot leak into the comparison.
    TReasons reasons;
    EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), c.Level);
    EXPECT_EQ(reasons, c.Reasons);
  }
}

TEST(RoddierReliability, Defaults) {
  const TRoddierReliabilityInput in = DefaultReliabilityInput(rkFullFrame);
  EXPECT_EQ(in.Kind, rkFullFrame);
  EXPECT_EQ(in.AcceptedCount, 0);
  EXPECT_EQ(in.TotalCount, 0);
  EXPECT_EQ(in.PositionCount, 0);
  // NaN is unequal to itself, so these defaults need isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(in.MeanRmsNm));
  EXPECT_TRUE(std::isnan(in.RmsSpreadNm));
  EXPECT_TRUE(std::isnan(in.SORResidual));
  EXPECT_DOUBLE_EQ(in.SORResidualLimit, 0.001);
  EXPECT_TRUE(in.DefocusWarning.empty() && in.CausticWarning.empty() && in.InputWarnings.empty() &&
              in.AnalysisWarnings.empty());
}

TEST(RoddierReliability, Names) {
  EXPECT_EQ(RoddierReliabilityName(rrLow), "LOW");
  EXPECT_EQ(RoddierReliabilityName(rrLimited), "LIMITED");
  EXPECT_EQ(RoddierReliabilityName(rrNormal), "NORMAL");
  EXPECT_EQ(RoddierReliabilityName(rrHigh), "HIGH");
  // Values outside the enumeration are named like the lowest level, so an unknown level never
  // reads as a good one.
  EXPECT_EQ(RoddierReliabilityName(static_cast<TRoddierReliability>(7)), "LOW");
  EXPECT_EQ(RoddierReliabilityName(static_cast<TRoddierReliability>(-1)), "LOW");
}

TEST(RoddierReliability, NoResultAndSinglePair) {
  TReasons reasons;
  EXPECT_EQ(RoddierEvaluateReliability(DefaultReliabilityInput(rkNone), &reasons), rrLow);
  EXPECT_EQ(reasons, TReasons{"no result"});

  TRoddierReliabilityInput pair = DefaultReliabilityInput(rkPair);
  pair.AcceptedCount = 1;
  // Emptied before reuse, so the check holds whether the call appends to the list or replaces it.
  reasons.clear();
  EXPECT_EQ(RoddierEvaluateReliability(pair, &reasons), rrNormal);
  EXPECT_EQ(reasons, TReasons{kPairReason});
  EXPECT_EQ(RoddierReliabilityText(pair), "NORMAL - " + kPairReason);
  // Without a list the level still comes back.
  EXPECT_EQ(RoddierEvaluateReliability(pair), rrNormal);
  // An explicit null pointer must behave like the omitted argument.
  EXPECT_EQ(RoddierEvaluateReliability(pair, nullptr), rrNormal);
}

TEST(RoddierReliability, PairWithResidualAndWarningsListsResidualFirst) {
  TRoddierReliabilityInput in = DefaultReliabilityInput(rkPair);
  in.AcceptedCount = 1;
  // Twice the default limit of 0.001, so the solve counts as not converged; the reason prints it
  // as 2.00e-03.
  in.SORResidual = 0.002;
  in.DefocusWarning = "small defocus";
  in.CausticWarning = "caustics in the disc";
  TReasons reasons;
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrLimited);
  // The parentheses around the list keep the preprocessor from splitting it at its commas into
  // extra macro arguments.
  EXPECT_EQ(reasons, (TReasons{kPairReason, "SOR not converged (relative residual 2.00e-03)", "small defocus",
                               "caustics in the disc"}));
  // A residual at the limit counts as converged; input warnings get a prefix;
  // analysis warnings are not rated for a pair.
  in = DefaultReliabilityInput(rkPair);
  in.SORResidual = 0.001;
  in.InputWarnings = "EXTRA saturated";
  in.AnalysisWarnings = "ignored";
  reasons.clear();
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrLimited);
  EXPECT_EQ(reasons, (TReasons{kPairReason, "input: EXTRA saturated"}));
}

// The solve's own findings come last, each with its level and its text.
TEST(RoddierReliability, SolveFindingsFollowTheWarnings) {
  TRoddierReliabilityInput in = DefaultReliabilityInput(rkPair);
  // A finding at NORMAL adds its text but leaves the pair at the NORMAL it already has.
  in.SolveFindings = {{rrNormal, "forward refinement skipped"}};
  TReasons reasons;
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrNormal);
  EXPECT_EQ(reasons, (TReasons{kPairReason, "forward refinement skipped"}));
  in.CausticWarning = "caustics";
  // Findings keep the order in which they were added and still come after the caustic text,
  // although that was set later than the first finding.
  in.SolveFindings.push_back({rrLimited, "f/1.20 is faster than f/2.5"});
  reasons.clear();
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrLimited);
  EXPECT_EQ(reasons, (TReasons{kPairReason, "caustics", "forward refinement skipped", "f/1.20 is faster than f/2.5"}));
}

TEST(RoddierReliability, MultiFrameCountsAndSpread) {
  // The spread limit is a quarter of the mean: 0.25 x 40.0 = 10.0 passes, 10.1 does not. A NaN
  // spread and a zero mean fail too, so neither can reach HIGH. The rows with 0, 1 and 4 pairs
  // have a NaN spread but expect no spread reason. Rejected pairs are total minus accepted: 11 - 5
  // = 6 exceeds 5 and gives LIMITED, 10 - 5 = 5 does not. A total of 0 with 5 accepted gives no
  // rejection reason.
  CheckCounts(
      rkMultiFrame,
      {
          {6, 6, 40.0, 10.0, rrHigh, {}},  // exactly a quarter of the mean passes
          {6, 6, 40.0, 10.1, rrNormal, {"pairs differ: 95 % interval of the RMS 10.1 nm (more than 25 % of 40.0 nm)"}},
          {6, 6, 40.0, kNaN, rrNormal, {"pairs differ: 95 % interval of the RMS Nan nm (more than 25 % of 40.0 nm)"}},
          {6, 6, 0.0, 0.0, rrNormal, {"pairs differ: 95 % interval of the RMS 0.0 nm (more than 25 % of 0.0 nm)"}},
          {5, 0, 40.0, 1.0, rrHigh, {}},
          {0, 4, kNaN, kNaN, rrLow, {"no accepted pair", "more pairs rejected (4) than accepted (0)"}},
          {1, 1, kNaN, kNaN, rrNormal, {"one accepted pair: no repeatability check"}},
          {4, 4, kNaN, kNaN, rrNormal, {"4 accepted pairs: wide uncertainty, >= 5 pairs recommended"}},
          {2,
           7,
           40.0,
           1.0,
           rrLimited,
           {"2 accepted pairs: wide uncertainty, >= 5 pairs recommended", "more pairs rejected (5) than accepted (2)"}},
          {5, 10, 40.0, 1.0, rrHigh, {}},  // as many rejected as accepted
          {5, 11, 40.0, 1.0, rrLimited, {"more pairs rejected (6) than accepted (5)"}},
      });
  // With no reasons to list, the text falls back to a fixed sentence; otherwise the reasons are
  // joined by "; ".
  EXPECT_EQ(RoddierReliabilityText(MultiFrame(6, 6, 40.0, 10.0)), "HIGH - repeatable measurement without warnings");
  EXPECT_EQ(RoddierReliabilityText(MultiFrame(2, 7, 40.0, 1.0)),
            "LIMITED - 2 accepted pairs: wide uncertainty, >= 5 pairs recommended; more pairs rejected (5) than "
            "accepted (2)");
}

TEST(RoddierReliability, MultiFrameAnalysisWarnings) {
  // The spread of 5.0 is below the limit of 10.0, so without a warning this input would rate HIGH
  // and any drop comes from the warning.
  TRoddierReliabilityInput in = MultiFrame(6, 6, 40.0, 5.0);
  in.AnalysisWarnings = "drift of the focus";
  TReasons reasons;
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrNormal);
  EXPECT_EQ(reasons, TReasons{"warnings of the analysis: drift of the focus"});
  // A text with a plane-weight marker is rated by the multi-plane rows only.
  in.AnalysisWarnings = "Result unreliable";
  reasons.clear();
  // The same wording lowers a multi-plane result to LOW; here it neither lowers the level nor
  // appears as a reason.
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrHigh);
  EXPECT_TRUE(reasons.empty());
}

TEST(RoddierReliability, FullFrame) {
  // Same thresholds as for pairs, with other wording: 8 - 3 = 5 failed stars outnumber 3 solved
  // ones, and a quarter of 30.0 is 7.5, which passes while 7.6 does not. The warning text goes
  // into each row and must leave no trace in the reasons.
  CheckCounts(rkFullFrame,
              {
                  {0, 0, kNaN, kNaN, rrLow, {"no solved star"}},
                  {1, 1, 30.0, kNaN, rrNormal, {"1 solved star(s): >= 5 recommended"}},
                  {3,
                   8,
                   30.0,
                   1.0,
                   rrLimited,
                   {"3 solved star(s): >= 5 recommended", "more selected stars failed (5) than solved (3)"}},
                  {8, 8, 30.0, 7.5, rrHigh, {}},
                  {8,
                   8,
                   30.0,
                   7.6,
                   rrNormal,
                   {"stars differ: standard deviation of the RMS 7.6 nm (more than 25 % of 30.0 nm)"}},
              },
              "not rated for a field result");
}

TEST(RoddierReliability, MultiPlane) {
  // Four planes do not suffice when they share positions; three planes at three positions do.
  const std::string planes = "4 planes at 2 positions: >= 3 planes at different positions recommended";
  struct TCase {
    int Planes, Positions;
    std::string Warnings;
    TRoddierReliability Level;
    TReasons Reasons;
  };
  // Marker texts match in any letter case. "Reliability: check" gives LIMITED and "RESULT
  // unreliable" gives LOW, each replaced by a short reason instead of being quoted. A text without
  // a marker is quoted and costs one level. The stop by the user gives LOW and is both summarised
  // and quoted in full.
  const std::vector<TCase> cases = {
      {3, 3, "", rrHigh, {}},
      {0, 0, "", rrLow, {"no plane fitted"}},
      {4, 2, "", rrNormal, {planes}},
      {4,
       2,
       "plane weights - Reliability: check the EXTRA plane",
       rrLimited,
       {planes, "plane-weight check of the solver: caution"}},
      {4,
       2,
       "reliability: low; RESULT unreliable",
       rrLow,
       {planes, "plane-weight check of the solver: result unreliable"}},
      {3, 3, "step limit reached", rrNormal, {"warnings of the analysis: step limit reached"}},
      {3,
       3,
       "reliability LOW: stopped by the user after 37 evaluations (the best wavefront reached so far, not a converged "
       "fit)",
       rrLow,
       {"fit stopped by the user: the best wavefront reached so far, not a converged fit",
        "warnings of the analysis: reliability LOW: stopped by the user after 37 evaluations (the best wavefront "
        "reached so far, not a converged fit)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Warnings);
    TRoddierReliabilityInput in = DefaultReliabilityInput(rkMultiPlane);
    // Fitted planes are passed as the accepted count. Mean and spread stay NaN, yet three planes
    // at three positions reach HIGH, so the spread is not rated for this kind.
    in.AcceptedCount = c.Planes;
    in.PositionCount = c.Positions;
    in.AnalysisWarnings = c.Warnings;
    TReasons reasons;
    EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), c.Level);
    EXPECT_EQ(reasons, c.Reasons);
  }
}

TEST(RoddierReliability, FindingsOnlyLowerAndEveryReasonIsKept) {
  TRoddierReliabilityInput in = DefaultReliabilityInput(rkMultiPlane);
  // The plane counts stay at 0, so "no plane fitted" is expected ahead of the solver's verdict.
  in.AnalysisWarnings = "RESULT UNRELIABLE";
  in.InputWarnings = "hot pixels";
  TReasons reasons;
  // LOW from the solver's check stays LOW after the LIMITED input warning.
  EXPECT_EQ(RoddierEvaluateReliability(in, &reasons), rrLow);
  EXPECT_EQ(reasons,
            (TReasons{"no plane fitted", "plane-weight check of the solver: result unreliable", "input: hot pixels"}));
}

TEST(RoddierReliability, TextDoesNotFollowTheProcessLocale) {
  UseCommaLocale();
  // The text is built while the comma locale is active and must still read 12.5, not 12,5. The
  // spread lies above the limit of 10.0 so that the reason contains numbers at all.
  const std::string text = RoddierReliabilityText(MultiFrame(6, 6, 40.0, 12.5));
  UseClassicLocale();
  EXPECT_EQ(text, "NORMAL - pairs differ: 95 % interval of the RMS 12.5 nm (more than 25 % of 40.0 nm)");
}

}  // namespace

/*
 * Exercises the sequence in which the driver checks positions, measures the pupil, fits, repeats
 * the fit and collects its diagnostics. The fixture replaces the steps by doubles that record
 * their arguments and return values numbered by pass, so a test can tell from names and numbers
 * which planes, pupil and coefficients reached which step. Name suffixes such as \" checked\" and
 * \" masked\" mark the way of the planes. Environment variables, the cancel flag and the progress
 * hook are process-wide, so they are set and cleared around the tests. The last test runs the real
 * steps on simulated images with positions entered too small.
 */
#include "DiffractionDriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "MultiPlaneSimulator.h"
#include "OrvoText.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Stands for a value that was not measured. NaN is unequal to itself, so the tests look for it
// with isnan and not with an equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies of what a fit pass received. They are held by value because the tests read them after the
// driver has returned and its working planes and pupils are gone.
struct TFitCall {
  TMeasurementPlaneArray Planes;
  TPupilModel Pupil;
  TDiffractionOptions Options;
};

struct TPupilCall {
  TMeasurementPlaneArray Planes;
  TDiffractionOptions Options;
};

// The driver over doubles of its steps, which record what they are given:
// pass k has Evaluations 10 k, coefficients (k, 2k), the warning "pass k",
// the start text "start k" and result RMS k.
class DiffractionDriver : public testing::Test {
 protected:
  void SetUp() override {
    // A value left in the environment would turn on the warm start and change the further passes
    // of tests that expect the plain one.
    unsetenv("RODDIER_MP_WARM");
    DiffractionCancelRequested = false;
    // Records each message and, when one begins with stopAt_, requests the stop as a user would.
    // The flag alone ends nothing; the next step that calls CheckDiffractionCancel throws.
    DiffractionProgress = [this](const std::string& text) {
      progress_.push_back(text);
      if (!stopAt_.empty() && text.rfind(stopAt_, 0) == 0) DiffractionCancelRequested = true;
    };
    // The names become z-1, z0 and z1. The blank 8 by 8 images suffice because the doubles never
    // look at pixels.
    for (double z : {-1.0, 0.0, 1.0}) {
      TMeasurementPlane plane = DefaultMeasurementPlane(Format("z%s", FormatFloat("0", z)));
      SetPlanePosition(plane, z, ppsExplicit, 0.0);
      plane.Image = TDoubleImage(8, 8);
      plane.PitchXUm = plane.PitchYUm = 3.8;
      planes_.push_back(plane);
    }
    pupil_ = CreatePupilModel(50.0, 0.2, 250.0, 550.0, 32, 1);
    options_ = DefaultDiffractionOptions();
    options_.EstimateGain = false;
    // Scaled positions come before the passes, whose planes then carry the
    // checked names of the double below.
    options_.DiscScale = dsmScale;

    // The double appends \" checked\" to the names of its working planes, so a later step shows
    // whether it got these or the given ones.
    steps_.CheckPositions = [this](const TMeasurementPlaneArray& planes, const TPupilModel&,
                                   const TDiffractionOptions& options, TMeasurementPlaneArray& working,
                                   TDoubleVector& data, TDoubleVector& model, TDoubleVector& factors,
                                   std::string& text, std::string& warning) {
      CheckDiffractionCancel();
      checkOptions_.push_back(options);
      working = planes;
      for (TMeasurementPlane& p : working) p.Name += " checked";
      data = {20.0, kNaN, 22.0};
      model = {19.0, kNaN, 21.0};
      factors = factors_;
      // Raised after the planes and vectors are filled but before the texts are set, so a driver
      // that kept partly written outputs would be caught.
      if (checkError_) throw std::runtime_error("no disc model");
      text = "checked";
      warning = "position w";
      return true;
    };
    // The first call returns the given pupil, later calls the one with obstruction 0.25. An
    // obstruction of 0.25 in a fit therefore proves that the pupil was measured again.
    steps_.MeasurePupil = [this](const TPupilModel& given, TPupilMeasurementState& state) {
      CheckDiffractionCancel();
      pupilCalls_.push_back({state.Planes ? *state.Planes : TMeasurementPlaneArray{}, state.Options});
      state.Pupil = given;
      if (pupilCalls_.size() > 1) state.Pupil = RebuildPupilModel(remeasured_, given.Samples, 1);
      state.ObstructionText = "obstruction";
      state.ObstructionWarning = "obstruction w";
      state.EdgeText = "edge";
      state.EdgeWarning = "edge w";
      state.OffsetText = "offset";
      state.OffsetWarning = "offset w";
    };
    steps_.FitPass = [this](TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                            const TDiffractionOptions& options, TDiffractionDiagnostics& d) {
      CheckDiffractionCancel();
      EXPECT_TRUE(d.Planes.empty() && d.Warnings.empty());  // reset before every pass
      // Recorded before the cancellation below, so a pass that is cancelled still counts as
      // started in the expected numbers.
      fits_.push_back({planes, pupil, options});
      const auto k = static_cast<std::int32_t>(fits_.size());
      if (k == cancelAtFit_) throw EDiffractionCancelled();
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(planes.size()); ++i) {
        TPlaneDiagnostics row;
        row.PlaneIndex = i;
        row.Name = planes[i].Name;
        d.Planes.push_back(row);
      }
      d.ModeN = {2, 2};
      d.ModeM = {0, 2};
      d.Coefficients = {1.0 * k, 2.0 * k};
      d.Evaluations = 10 * k;
      d.Warnings = Format("pass %d", k);
      d.StartText = Format("start %d", k);
      // Gives 7 nm after the first pass and 8 nm after the second, which tells whose start value
      // the driver kept.
      d.StartAstigmatismNm = 6.0 + k;
      d.EdgeDefectText = Format("defects of pass %d", k);
      result = TWavefrontResult{};
      result.RMS = k;
      // Runs last, so a test can overwrite any of the standard diagnostics of this pass.
      if (onFit_) onFit_(k, d);
    };
    steps_.MaskDefects = [this](const TMeasurementPlaneArray& planes, const TDiffractionDiagnostics&,
                                TMeasurementPlaneArray& masked) {
      ++maskCalls_;
      // A false return leaves masked untouched, and the driver has to go on with the planes it
      // had.
      if (!maskFinds_) return false;
      masked = planes;
      for (TMeasurementPlane& p : masked) p.Name += " masked";
      return true;
    };
    steps_.CheckWeights = [this](const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                 const TDiffractionOptions&, TDiffractionDiagnostics& d) {
      weightPlanes_ = planes;
      weightPupil_ = pupil;
      // The field must still be unset when this step starts; the 3.5 written below is then certain
      // to come from here.
      EXPECT_TRUE(std::isnan(d.WeightCheckChangeNm));
      d.WeightCheckChangeNm = 3.5;
      d.ReliabilityText = "weights fine";
      // Joined to the warnings of the last pass with \"; \", so its place in the final string
      // shows that the weight check ran before the driver added the warnings of the disc steps.
      AppendWarning(d.Warnings, "weights w");
    };
  }
  // The progress hook captures the fixture's address and must be gone before the fixture is
  // destroyed, or a later message would call into freed memory.
  void TearDown() override {
    unsetenv("RODDIER_MP_WARM");
    DiffractionProgress = nullptr;
    DiffractionCancelRequested = false;
  }

  // One call with fresh records.
  TWavefrontResult Run() {
    // Clears the records of the doubles only. Options, onFit_, factors_ and the diagnostics in d_
    // carry over from one run to the next, so a test with several runs has to reset what it
    // changed.
    progress_.clear();
    checkOptions_.clear();
    pupilCalls_.clear();
    fits_.clear();
    maskCalls_ = 0;
    return ReconstructDiffractionWith(steps_, planes_, pupil_, options_, d_);
  }
  // Looks for the complete message, unlike stopAt_, which is satisfied by its beginning.
  bool Reported(const std::string& text) const {
    return std::find(progress_.begin(), progress_.end(), text) != progress_.end();
  }

  TMeasurementPlaneArray planes_;
  TPupilModel pupil_;
  TDiffractionOptions options_;
  TDiffractionDriverSteps steps_;
  TDiffractionDiagnostics d_;

  std::vector<std::string> progress_;
  // Beginning of the progress message at which to stop; empty means no stop.
  std::string stopAt_;
  std::vector<TDiffractionOptions> checkOptions_;
  // Factors returned by the position check, one for each of the three planes. A test that needs
  // scaling to count as applied must set one of them to something other than 1.
  TDoubleVector factors_ = {1.0, 1.0, 1.0};
  bool checkError_ = false;
  std::vector<TPupilCall> pupilCalls_;
  // Differs from pupil_ in the obstruction, 0.25 against 0.2, which is how the tests tell the two
  // pupils apart.
  TPupilModel remeasured_ = CreatePupilModel(50.0, 0.25, 250.0, 550.0, 32, 1);
  std::vector<TFitCall> fits_;
  // Number of the pass that throws the cancellation. Passes count from 1, so 0 never matches.
  std::int32_t cancelAtFit_ = 0;
  std::function<void(std::int32_t, TDiffractionDiagnostics&)> onFit_;
  std::int32_t maskCalls_ = 0;
  bool maskFinds_ = false;
  TMeasurementPlaneArray weightPlanes_;
  TPupilModel weightPupil_;
};

// Expects the neutral values of rows without a position check. The rows must not be empty, since
// the loop would then pass without having compared anything.
void ExpectNoDiscColumns(const TDiffractionDiagnostics& d) {
  ASSERT_FALSE(d.Planes.empty());
  for (const TPlaneDiagnostics& row : d.Planes) {
    EXPECT_TRUE(std::isnan(row.DiscRadiusDataPx)) << row.Name;
    EXPECT_TRUE(std::isnan(row.DiscRadiusModelPx)) << row.Name;
    EXPECT_EQ(row.DiscScale, 1.0) << row.Name;
  }
}

// Either an unknown focus offset or fitted plane positions is enough to lower scaling to a check,
// since the fit then determines the positions itself. The note is added only when scaling had been
// requested.
TEST_F(DiffractionDriver, ScalingIsLoweredToACheckWhenThePositionsAreFitted) {
  const std::string note =
      "positions from the discs not applied (unknown focus offset / position corrections fit the positions "
      "themselves) - only checked; ";
  struct TCase {
    TDiffractionPositionMode Mode;
    bool FitPositions;
    TDiscScaleMode Scale;
    TDiscScaleMode Checked;
    std::string Text;
  };
  for (const TCase& c : {TCase{dpoUnknownFocusOffset, false, dsmScale, dsmCheck, note + "checked"},
                         TCase{dpoCalibrated, true, dsmScale, dsmCheck, note + "checked"},
                         TCase{dpoUnknownFocusOffset, false, dsmCheck, dsmCheck, "checked"},
                         TCase{dpoCalibrated, false, dsmScale, dsmScale, "checked"}}) {
    // The factor 1.1 makes the scaling count as applied wherever it is allowed, so a false flag in
    // the first three cases comes from the lowered mode and not from factors of 1.
    factors_ = {1.0, 1.0, 1.1};
    options_.PositionMode = c.Mode;
    options_.FitPlanePositions = c.FitPositions;
    options_.DiscScale = c.Scale;
    Run();
    ASSERT_EQ(checkOptions_.size(), 1u);
    EXPECT_EQ(checkOptions_[0].DiscScale, c.Checked);
    EXPECT_EQ(d_.PositionCheckText, c.Text);
    ASSERT_EQ(fits_.size(), 1u);
    EXPECT_EQ(fits_[0].Options.DiscScaleApplied, c.Checked == dsmScale);
    // The fit runs on the scaled planes; checked ones are the given planes.
    EXPECT_EQ(fits_[0].Planes[0].Name, c.Checked == dsmScale ? "z-1 checked" : "z-1");
  }
  EXPECT_TRUE(Reported("checking the plane positions against the discs ..."));
  // These values belong to the last case of the loop, the one with scaling. They show that the
  // vectors of the check reach the rows of the final diagnostics.
  ASSERT_EQ(d_.Planes.size(), 3u);
  EXPECT_EQ(d_.Planes[0].DiscRadiusDataPx, 20.0);
  EXPECT_EQ(d_.Planes[0].DiscRadiusModelPx, 19.0);
  EXPECT_EQ(d_.Planes[2].DiscScale, 1.1);
  EXPECT_TRUE(std::isnan(d_.Planes[1].DiscRadiusDataPx));

  // A NaN factor counts as applied, factors of 1 do not; the given options
  // are never changed.
  options_.DiscScaleApplied = true;
  // The option is set to true beforehand, so the false expected for factors of 1 shows that the
  // driver works the flag out anew. NaN compares unequal to 1 and therefore counts as applied.
  for (const auto& [factors, applied] :
       std::vector<std::pair<TDoubleVector, bool>>{{{1.0, kNaN, 1.0}, true}, {{1.0, 1.0, 1.0}, false}}) {
    factors_ = factors;
    Run();
    EXPECT_EQ(fits_[0].Options.DiscScaleApplied, applied);
  }
  EXPECT_TRUE(options_.DiscScaleApplied);
}

// A check compares the discs with model discs of the fitted wavefront: it
// runs after the last pass, with its coefficients (the focus offset back in
// Z(2,0) when it was fitted) on the pupil of the fit.
TEST_F(DiffractionDriver, CheckedPositionsAreComparedWithTheFittedModel) {
  options_.DiscScale = dsmCheck;
  options_.RemeasureWithFit = true;
  options_.WeightCheck = true;
  std::vector<std::size_t> fitsAtCheck;
  // Copies the original double before it is replaced. The wrapper calls this copy; going through
  // steps_ again would make it call itself without end.
  const auto check = steps_.CheckPositions;
  steps_.CheckPositions = [&](const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                              const TDiffractionOptions& options, TMeasurementPlaneArray& working,
                              TDoubleVector& data, TDoubleVector& model, TDoubleVector& factors, std::string& text,
                              std::string& warning) {
    // Notes how many fits had run when the check was called. The value 2 expected below proves
    // that the check waited for the second pass.
    fitsAtCheck.push_back(fits_.size());
    EXPECT_EQ(pupil.Obstruction, 0.25);  // the remeasured pupil of the second pass
    EXPECT_EQ(planes[0].Name, "z-1");
    return check(planes, pupil, options, working, data, model, factors, text, warning);
  };
  Run();
  ASSERT_EQ(fits_.size(), 2u);
  EXPECT_THAT(fitsAtCheck, ElementsAre(2u));
  ASSERT_EQ(checkOptions_.size(), 1u);
  // Pass 2 returns (1 x 2, 2 x 2) = (2, 4). Seeing (1, 2) here would mean that the check used the
  // first pass.
  EXPECT_THAT(checkOptions_[0].RemeasureCoefficients, ElementsAre(2.0, 4.0));
  EXPECT_EQ(fits_[0].Planes[0].Name, "z-1");
  EXPECT_FALSE(fits_[1].Options.DiscScaleApplied);
  // The weight check sees the given planes as well: in check mode the working planes returned by
  // the position check are discarded.
  EXPECT_EQ(weightPlanes_[0].Name, "z-1");
  EXPECT_EQ(d_.PositionCheckText, "checked");
  // Fixes the order of the joined warnings: last pass, weight check, offset, edge, positions,
  // obstruction. The warning of pass 1 is dropped because that pass was superseded.
  EXPECT_EQ(d_.Warnings, "pass 2; weights w; offset w; edge w; position w; obstruction w");
  EXPECT_EQ(d_.Planes[0].DiscRadiusDataPx, 20.0);
  EXPECT_EQ(d_.Planes[0].DiscRadiusModelPx, 19.0);

  options_.PositionMode = dpoUnknownFocusOffset;
  options_.RemeasureWithFit = false;
  // Imitates a fit with a free focus offset, which reports the focus as 0.5 mm and leaves the
  // Z(2,0) coefficient at zero.
  onFit_ = [](std::int32_t, TDiffractionDiagnostics& d) {
    d.Coefficients[0] = 0.0;
    d.FocusOffsetMm = 0.5;
  };
  fitsAtCheck.clear();
  // Puts the plain double back, because the wrapper insists on the remeasured obstruction of 0.25
  // and this run has a single pass with the given pupil.
  steps_.CheckPositions = check;
  Run();
  ASSERT_EQ(checkOptions_.size(), 1u);
  // The 0.5 mm are converted to Z(2,0) for the model discs, and the second coefficient is 2 x 1
  // from the single pass. The reported coefficient stays 0, since the conversion is made for the
  // check alone.
  EXPECT_THAT(checkOptions_[0].RemeasureCoefficients,
              ElementsAre(testing::DoubleEq(0.5 * Z20PerMmOf(pupil_)), 2.0));
  EXPECT_EQ(d_.Coefficients[0], 0.0);
}

TEST_F(DiffractionDriver, NoPositionCheckOrAFailedOne) {
  options_.DiscScale = dsmOff;
  Run();
  EXPECT_TRUE(checkOptions_.empty());
  EXPECT_FALSE(Reported("checking the plane positions against the discs ..."));
  EXPECT_EQ(d_.PositionCheckText, "");
  EXPECT_EQ(fits_[0].Planes[0].Name, "z-1");
  ExpectNoDiscColumns(d_);

  // A check that raises after it filled its vectors: the given planes, no
  // factor counts as applied.
  options_.DiscScale = dsmScale;
  // Factors of 1.2 would be visible in the rows and in the applied flag if anything of the failed
  // check were used.
  factors_ = {1.2, 1.2, 1.2};
  checkError_ = true;
  Run();
  EXPECT_EQ(d_.PositionCheckText, "not checked (no disc model)");
  ASSERT_EQ(fits_.size(), 1u);
  EXPECT_EQ(fits_[0].Planes[0].Name, "z-1");
  EXPECT_FALSE(fits_[0].Options.DiscScaleApplied);
  // The position warning is absent because the double raised before setting it; the failure is
  // reported in the check text instead and the run goes on.
  EXPECT_EQ(d_.Warnings, "pass 1; offset w; edge w; obstruction w");
  ExpectNoDiscColumns(d_);

  // Rows whose plane index lies outside the check's vectors.
  checkError_ = false;
  // Rows find their values through PlaneIndex and not through their place in the list. The indices
  // -1 and 3 lie just outside the three values, so these rows keep NaN and 1 while the third still
  // gets its 1.2.
  onFit_ = [](std::int32_t, TDiffractionDiagnostics& d) {
    d.Planes[0].PlaneIndex = -1;
    d.Planes[1].PlaneIndex = 3;
  };
  Run();
  EXPECT_TRUE(std::isnan(d_.Planes[0].DiscRadiusDataPx));
  EXPECT_EQ(d_.Planes[1].DiscScale, 1.0);
  EXPECT_EQ(d_.Planes[2].DiscScale, 1.2);
}

// A second pass follows when remeasuring is requested or when masking finds something. The table
// also fixes which defect text survives: that of the first pass with a note on masking, or that of
// the second if the first found nothing.
TEST_F(DiffractionDriver, SecondPassAndEdgeDefects) {
  struct TCase {
    bool Remeasure, Mask, Finds;
    std::string FirstDefects;
    std::size_t Fits;
    std::string Defects;
  };
  for (const TCase& c : {
           TCase{false, true, false, "2 % of the edge band", 1, "2 % of the edge band"},
           TCase{false, true, true, "2 % of the edge band", 2, "2 % of the edge band - masked"},
           TCase{true, false, false, "2 % of the edge band", 2, "2 % of the edge band (not masked)"},
           TCase{true, false, false, "", 2, "defects of pass 2"},
           TCase{false, false, false, "2 % of the edge band", 1, "2 % of the edge band"},
           TCase{true, true, false, "", 2, "defects of pass 2"},
       }) {
    SCOPED_TRACE(c.Defects);
    options_.RemeasureWithFit = c.Remeasure;
    options_.MaskEdgeDefects = c.Mask;
    maskFinds_ = c.Finds;
    onFit_ = [&c](std::int32_t k, TDiffractionDiagnostics& d) {
      // Defects are set in the first pass only. The second keeps its own text, \"defects of pass
      // 2\", so the origin of the final text can be seen.
      if (k != 1) return;
      d.EdgeDefectText = c.FirstDefects;
      d.DefectX = {1.0, 0.0, -1.0};
      d.DefectY = {0.0, 1.0, 0.0};
    };
    const TWavefrontResult result = Run();
    // Masking is tried once, after the first pass, and not repeated after the second.
    EXPECT_EQ(maskCalls_, c.Mask ? 1 : 0);
    ASSERT_EQ(fits_.size(), c.Fits);
    EXPECT_EQ(pupilCalls_.size(), c.Fits);
    EXPECT_EQ(result.RMS, static_cast<double>(c.Fits));
    EXPECT_EQ(d_.EdgeDefectText, c.Defects);
    EXPECT_EQ(Reported("second pass with the measured pupil ..."), c.Fits == 2);
    if (c.Fits < 2) continue;
    const TFitCall& second = fits_[1];
    // The remeasured pupil, from the given one, not from the first pass.
    EXPECT_EQ(second.Pupil.Obstruction, 0.25);
    EXPECT_EQ(d_.ObstructionUsed, 0.25);
    // The first-pass coefficients (1, 2) are handed on only when remeasuring was requested. A
    // second pass caused by masking alone runs without them.
    EXPECT_EQ(second.Options.RemeasureCoefficients, c.Remeasure ? TDoubleVector({1.0, 2.0}) : TDoubleVector{});
    EXPECT_EQ(pupilCalls_[1].Options.RemeasureCoefficients, second.Options.RemeasureCoefficients);
    if (c.Finds) {
      // Both suffixes in this order show that the mask was applied to the scaled planes. The first
      // pupil measurement came earlier and saw them unmasked.
      EXPECT_EQ(second.Planes[2].Name, "z1 checked masked");
      EXPECT_EQ(pupilCalls_[1].Planes[2].Name, "z1 checked masked");
      EXPECT_EQ(pupilCalls_[0].Planes[2].Name, "z1 checked");
      // The defect points (1, 0), (0, 1) and (-1, 0) become the angles 0, pi/2 and pi. Where
      // nothing was masked the list stays empty, although the first pass reported the same points.
      EXPECT_THAT(second.Options.MaskedDefectAngles,
                  ElementsAre(0.0, testing::DoubleEq(std::numbers::pi / 2), testing::DoubleEq(std::numbers::pi)));
      EXPECT_THAT(pupilCalls_[1].Options.MaskedDefectAngles, testing::SizeIs(3));
    } else {
      EXPECT_EQ(second.Planes[2].Name, "z1 checked");
      EXPECT_TRUE(second.Options.MaskedDefectAngles.empty());
    }
  }
  EXPECT_TRUE(options_.RemeasureCoefficients.empty());
}

// The warm start needs both the exact value \"1\" in the environment and calibrated positions.
// Unset, \"yes\" or an unknown focus offset leads to an ordinary start.
TEST_F(DiffractionDriver, WarmStartOfTheFurtherPasses) {
  options_.RemeasureWithFit = true;
  struct TCase {
    const char* Warm;
    TDiffractionPositionMode Mode;
    bool Warmed;
  };
  for (const TCase& c : {TCase{"1", dpoCalibrated, true}, TCase{nullptr, dpoCalibrated, false},
                         TCase{"1", dpoUnknownFocusOffset, false}, TCase{"yes", dpoCalibrated, false}}) {
    SCOPED_TRACE(c.Warm ? c.Warm : "unset");
    if (c.Warm)
      setenv("RODDIER_MP_WARM", c.Warm, 1);
    else
      unsetenv("RODDIER_MP_WARM");
    options_.PositionMode = c.Mode;
    Run();
    ASSERT_EQ(fits_.size(), 2u);
    const TDiffractionOptions& second = fits_[1].Options;
    if (c.Warmed) {
      EXPECT_EQ(second.Initialization, dinGiven);
      // The second pass starts from the solution (1, 2) and the start astigmatism 6 + 1 = 7 nm of
      // the first.
      EXPECT_EQ(second.StartCoefficients, TDoubleVector({1.0, 2.0}));
      EXPECT_EQ(second.SorStartAstigmatismNm, 7.0);
      // The report keeps the start text and value of the first pass, where the real start was
      // found, and adds a note on the others. Without a warm start those of the second pass are
      // shown, with 6 + 2 = 8 nm.
      EXPECT_EQ(d_.StartText, "start 1; further passes from the previous solution");
      EXPECT_EQ(d_.StartAstigmatismNm, 7.0);
    } else {
      EXPECT_EQ(second.Initialization, dinAuto);
      EXPECT_TRUE(second.StartCoefficients.empty());
      EXPECT_EQ(d_.StartText, "start 2");
      EXPECT_EQ(d_.StartAstigmatismNm, 8.0);
    }
  }

  // A first pass without a start astigmatism leaves the option as given.
  setenv("RODDIER_MP_WARM", "1", 1);
  options_.PositionMode = dpoCalibrated;
  options_.SorStartAstigmatismNm = 4.0;
  // NaN means that no start astigmatism was found. It must not replace the 4 nm of the options,
  // but it is still what the diagnostics report.
  onFit_ = [](std::int32_t, TDiffractionDiagnostics& d) { d.StartAstigmatismNm = kNaN; };
  Run();
  EXPECT_EQ(fits_[1].Options.SorStartAstigmatismNm, 4.0);
  EXPECT_TRUE(std::isnan(d_.StartAstigmatismNm));
}

// After each pass the even residual gives a correction that is added to the pupil amplitude,
// followed by another fit. The cases end this loop in different ways: no estimate, too small,
// three corrections reached, implausible, or amplitude already part of the fit.
TEST_F(DiffractionDriver, AmplitudePasses) {
  options_.AmplitudeFromResiduals = true;
  struct TCase {
    std::string Name;
    TIntArray N, M;
    TDoubleVector Estimate;  // the same after every pass
    TDoubleVector Harmonics;
    bool FitAmplitude;
    std::size_t Fits;
    std::string Text;
  };
  // The RMS is the root of the summed squares: two terms of 0.001 give 0.0014, written as 0.14 %.
  // In the three-pass case the estimate never shrinks, so the sum reaches 0.030 and the intensity
  // twice that, 6.0 %. In the implausible case 0.2 is applied once, and the next sum of 0.4 is
  // refused.
  for (const TCase& c : {
           TCase{"none", {}, {}, {}, {}, false, 1, "not available (needs defocused discs on both sides of the focus)"},
           TCase{"small", {2, 2}, {0, 2}, {0.001, 0.001}, {}, false, 1,
                 "even residual 0.14 % (log-amplitude RMS), not applied"},
           // An edge shape above 1.5 % carries the harmonic terms: (2,2) dropped.
           TCase{"shaped edge", {2, 2}, {0, 2}, {0.001, 0.05}, {0.02, 0.0}, false, 1,
                 "even residual 0.10 % (log-amplitude RMS), not applied"},
           TCase{"three passes", {2}, {0}, {0.01}, {}, false, 4,
                 "log-amplitude RMS 0.030 (intensity RMS ~6.0 %), 3 pass(es): (2,0)=0.030"},
           TCase{"implausible", {1, 2}, {1, 0}, {0.0, 0.2}, {}, false, 2,
                 "log-amplitude RMS 0.400 implausible, further correction not applied"},
           TCase{"fitted amplitude", {2}, {0}, {0.01}, {}, true, 1, ""},
       }) {
    SCOPED_TRACE(c.Name);
    options_.FitPupilAmplitude = c.FitAmplitude;
    // The pupil is rebuilt for each case because the edge harmonics decide whether the (2,2) term
    // is kept. With an edge of 2 % it is dropped, and 0.05 no longer counts.
    pupil_ = CreateShapedPupilModel(32, 1, c.Harmonics, 50.0, 0.2, 250.0, 550.0, 0.0, 0.0);
    onFit_ = [&c](std::int32_t, TDiffractionDiagnostics& d) {
      d.EvenAmplitudeN = c.N;
      d.EvenAmplitudeM = c.M;
      d.EvenAmplitudeCoefficients = c.Estimate;
    };
    const TWavefrontResult result = Run();
    ASSERT_EQ(fits_.size(), c.Fits);
    EXPECT_EQ(result.RMS, static_cast<double>(c.Fits));
    EXPECT_EQ(d_.AmplitudeText, c.Text);
    std::int32_t sum = 0;
    // Evaluations are summed over the passes, for four passes 10 + 20 + 30 + 40 = 100, while the
    // RMS is that of the last pass alone.
    for (std::size_t k = 1; k <= c.Fits; ++k) sum += 10 * static_cast<std::int32_t>(k);
    EXPECT_EQ(d_.Evaluations, sum);
    for (std::size_t p = 1; p < c.Fits; ++p) {
      EXPECT_TRUE(Reported(Format("pupil amplitude from the even residual, pass %d ...", p)));
      const TPupilModel& pupil = fits_[p].Pupil;
      EXPECT_EQ(pupil.Samples, 32);
      EXPECT_EQ(pupil.AmplitudeModeN, c.N);
      ASSERT_EQ(pupil.AmplitudeCoefficients.size(), c.Estimate.size());
      // The corrections accumulate: the fit after correction p uses p times the constant estimate,
      // for example 0.01, 0.02 and 0.03.
      for (std::size_t k = 0; k < c.Estimate.size(); ++k)
        EXPECT_DOUBLE_EQ(pupil.AmplitudeCoefficients[k], static_cast<double>(p) * c.Estimate[k]);
    }
    EXPECT_FALSE(Reported(Format("pupil amplitude from the even residual, pass %d ...", c.Fits)));
    if (c.Name == "shaped edge") {
      // The dropped (2,2) term is also set to zero in the diagnostics, so the reported
      // coefficients agree with the RMS in the text.
      EXPECT_THAT(d_.EvenAmplitudeCoefficients, ElementsAre(0.001, 0.0));
    }
  }
}

TEST_F(DiffractionDriver, EvaluationsWarningsAndTextsOfThreePasses) {
  options_.RemeasureWithFit = true;
  options_.AmplitudeFromResiduals = true;
  options_.WeightCheck = true;
  onFit_ = [](std::int32_t k, TDiffractionDiagnostics& d) {
    d.EvenAmplitudeN = {2};
    d.EvenAmplitudeM = {0};
    // The estimate is worth applying after pass 2 only. That gives the first pass, the second with
    // the measured pupil and one amplitude pass, after which 0.001 is too small to go on.
    d.EvenAmplitudeCoefficients = {k == 2 ? 0.01 : 0.001};
  };
  Run();
  ASSERT_EQ(fits_.size(), 3u);
  EXPECT_EQ(d_.Evaluations, 10 + 20 + 30);
  EXPECT_EQ(d_.Warnings, "pass 3; weights w; offset w; edge w; position w; obstruction w");
  EXPECT_EQ(d_.WeightCheckChangeNm, 3.5);
  EXPECT_EQ(d_.ReliabilityText, "weights fine");
  // The weight check gets the scaled planes and the pupil of the last pass, including its
  // amplitude correction of 0.01.
  EXPECT_EQ(weightPlanes_[0].Name, "z-1 checked");
  EXPECT_THAT(weightPupil_.AmplitudeCoefficients, ElementsAre(0.01));
  EXPECT_EQ(d_.ObstructionUsed, 0.25);
  EXPECT_EQ(d_.ObstructionText, "obstruction");
  EXPECT_EQ(d_.PupilEdgeText, "edge");
  EXPECT_EQ(d_.ObstructionOffsetText, "offset");
  EXPECT_EQ(d_.PositionCheckText, "checked");
  EXPECT_EQ(d_.AmplitudeText, "log-amplitude RMS 0.010 (intensity RMS ~2.0 %), 1 pass(es): (2,0)=0.010");
  EXPECT_GE(d_.ElapsedMs, 0.0);
  EXPECT_TRUE(Reported("second pass with the measured pupil ..."));

  // Without the weight check its fields are reset.
  options_.WeightCheck = false;
  // The fit leaves values in the fields of the weight check, which the driver has to clear when
  // the check is off. No amplitude estimate is given here, so the run ends after two passes.
  onFit_ = [](std::int32_t, TDiffractionDiagnostics& d) {
    d.WeightCheckChangeNm = 1.0;
    d.ReliabilityText = "stale";
  };
  Run();
  EXPECT_TRUE(std::isnan(d_.WeightCheckChangeNm));
  EXPECT_EQ(d_.ReliabilityText, "");
  EXPECT_EQ(d_.Warnings, "pass 2; offset w; edge w; position w; obstruction w");
}

// Stops the run at different places and expects the exception each time, with the caller's
// diagnostics unchanged. The number of fits shows that no further pass started after the stop.
TEST_F(DiffractionDriver, AStopLeavesTheDriverAndReturnsNothing) {
  options_.RemeasureWithFit = true;
  options_.AmplitudeFromResiduals = true;
  onFit_ = [](std::int32_t, TDiffractionDiagnostics& d) {
    d.EvenAmplitudeN = {2};
    d.EvenAmplitudeM = {0};
    d.EvenAmplitudeCoefficients = {0.01};
  };
  struct TCase {
    std::string StopAt;
    std::int32_t CancelAtFit;
    bool RealPupilStep;
    std::size_t Fits;
  };
  const auto measure = steps_.MeasurePupil;
  options_.DiscScale = dsmScale;
  // The message about the central obstruction comes from the real pupil step, so that case uses it
  // instead of the double. Stopping at amplitude pass 2 leaves three fits: first, second and
  // amplitude pass 1. The last case cancels inside fit 2, which was already recorded.
  for (const TCase& c : {TCase{"checking the plane positions", 0, false, 0},
                         TCase{"measuring the central obstruction", 0, true, 0},
                         TCase{"second pass with the measured pupil", 0, false, 1},
                         TCase{"pupil amplitude from the even residual, pass 2", 0, false, 3},
                         TCase{"", 2, false, 2}}) {
    SCOPED_TRACE(c.StopAt);
    // The previous case left the flag set, and the next run would otherwise stop at its first
    // step.
    DiffractionCancelRequested = false;
    stopAt_ = c.StopAt;
    cancelAtFit_ = c.CancelAtFit;
    steps_.MeasurePupil = c.RealPupilStep ? MeasurePupilFromDiscs : measure;
    d_ = TDiffractionDiagnostics{};
    // A mark in the caller's diagnostics. It survives because the results are handed over only
    // when the run is complete.
    d_.StartText = "untouched";
    EXPECT_THROW(Run(), EDiffractionCancelled);
    EXPECT_EQ(fits_.size(), c.Fits);
    EXPECT_EQ(d_.StartText, "untouched");
    EXPECT_TRUE(d_.Planes.empty());
  }
  // A check comes after the passes.
  options_.DiscScale = dsmCheck;
  stopAt_ = "checking the plane positions";
  cancelAtFit_ = 0;
  steps_.MeasurePupil = measure;
  DiffractionCancelRequested = false;
  EXPECT_THROW(Run(), EDiffractionCancelled);
  // The constant estimate of 0.01 uses up the three amplitude corrections, so 1 + 1 + 3 fits have
  // run before the check reports its message and the stop takes effect.
  EXPECT_EQ(fits_.size(), 5u);  // the first, the second and three amplitude passes
}

// A failed position check becomes a text, but without a fit there is no result, so an error of
// this step has to reach the caller with type and message intact.
TEST_F(DiffractionDriver, AnExceptionOfAFitPassIsPassedOn) {
  steps_.FitPass = [](TWavefrontResult&, const TMeasurementPlaneArray&, const TPupilModel&, const TDiffractionOptions&,
                      TDiffractionDiagnostics&) { throw EOrvoError("Multi-plane reconstruction: plane 1 is empty"); };
  EXPECT_THROW(
      {
        try {
          Run();
        } catch (const EOrvoError& e) {
          EXPECT_STREQ(e.what(), "Multi-plane reconstruction: plane 1 is empty");
          // Rethrows the same exception after its message was compared, so that the outer macro
          // can check the type.
          throw;
        }
      },
      EOrvoError);
}

// Three defocused planes of 50 mm f/5 at 550 nm on 3.8 um pixels (discs of
// 24 to 32 px radius), noise-free, with axes given. The focus plane of the
// core fit's set would not do: the discs measure the positions only up to a
// common shift (the aberrations move the focus), which every defocused
// plane shares but a plane at z = 0 does not.
const TIntArray kModeN = {2, 3, 4};
// Equal positions in the three arrays belong together: 40 nm of Z(2,2), 25 nm of Z(3,1) and 30 nm
// of Z(4,0).
const TIntArray kModeM = {2, 1, 0};
const TDoubleVector kCoefficients = {40.0, 25.0, 30.0};

// Builds planes, propagation plan, pupil and images in that order: the plan needs the geometries
// of the planes, the pupil takes its sample count from the plan, and the images need both planes
// and pupil.
TCoreFitSet MakeDefocusedSet() {
  constexpr double aperture = 50.0, focal = 250.0, lambda = 550.0, pitch = 3.8;
  constexpr int crop = 80;
  TCoreFitSet set;
  TPlaneGeometryArray geometries;
  for (double z : {-0.9, 0.9, 1.2}) {
    TMeasurementPlane plane = DefaultMeasurementPlane(Format("z%s", FormatFloat("0.0", z)));
    plane.Image.Resize(crop, crop, 0.0);
    plane.PitchXUm = plane.PitchYUm = pitch;
    // The axis lies off the crop centre of 39.5 px, at 39.7 and 39.2, so an exchange of the axes
    // or an assumed central axis would not go unnoticed.
    plane.AxisX = (crop - 1) / 2.0 + 0.2;
    plane.AxisY = (crop - 1) / 2.0 - 0.3;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    set.Planes.push_back(plane);
    // Read from the finished plane, so it has to come after pitch, axis and position have been
    // set.
    geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.Settings.PixelSubsamples = 4;
  simulation.ModeN = kModeN;
  simulation.ModeM = kModeM;
  simulation.CoefficientsNm = kCoefficients;
  simulation.Flux = 2e6;
  simulation.Background = 100.0;
  std::string message;
  EXPECT_TRUE(PlanPropagation(geometries, simulation.Settings, set.Plan, message, aperture, focal, lambda)) << message;
  set.Pupil = CreatePupilModel(aperture, 0.0, focal, lambda, set.Plan.PupilSamples, 8);
  SimulatePlaneImages(set.Planes, set.Pupil, simulation);
  return set;
}

// The real steps on a noise-free set whose positions were entered 10 % too
// small: the discs scale them back and the fit finds the wavefront.
TEST(DiffractionDriverFit, PositionsScaledToTheDiscsGiveTheWavefront) {
  setenv("RODDIER_MP_GPU", "0", 1);
  unsetenv("RODDIER_MP_WARM");
  DiffractionCancelRequested = false;
  TCoreFitSet set = MakeDefocusedSet();
  const TMeasurementPlaneArray truth = set.Planes;
  // The images were made at the true positions and stay as they are; only the entered values
  // shrink, to -0.81, 0.81 and 1.08 mm. The copy above keeps the truth for the comparison.
  for (TMeasurementPlane& plane : set.Planes) SetPlanePosition(plane, 0.9 * plane.PositionMm, ppsExplicit, 0.0);
  TDiffractionOptions options = CoreFitOptions(4);
  options.DiscScale = dsmScale;
  options.OutputRadiusPx = -1;
  TDiffractionDiagnostics d;
  ReconstructDiffraction(set.Planes, set.Pupil, options, d);
  unsetenv("RODDIER_MP_GPU");

  EXPECT_THAT(d.PositionCheckText, StartsWith("positions scaled to the measured discs"));
  ASSERT_EQ(d.Planes.size(), 3u);
  // The remaining error of the first row serves as the common shift. The discs and the fit cannot
  // tell such a shift from a focus term, so the other planes are compared with it and not with
  // zero.
  const double shift = d.Planes[0].PositionMm - truth[d.Planes[0].PlaneIndex].PositionMm;
  for (const TPlaneDiagnostics& row : d.Planes) {
    const double z = truth[row.PlaneIndex].PositionMm;
    std::printf("%s: factor %.4f, z %.4f (true %.4f), disc %.2f px\n", row.Name.c_str(), row.DiscScale,
                row.PositionMm, z, row.DiscRadiusDataPx);
    // Wider than the 0.01 mm allowed between the planes, because the single factor may contain
    // part of the common shift.
    EXPECT_NEAR(row.DiscScale, 1.0 / 0.9, 0.05) << row.Name;
    EXPECT_NEAR(row.PositionMm - z, shift, 0.01) << row.Name;
    EXPECT_GT(row.DiscRadiusDataPx, 20.0);
    EXPECT_EQ(row.DiscRadiusModelPx, row.DiscRadiusDataPx / row.DiscScale);
  }
  EXPECT_EQ(set.Planes[0].PositionMm, 0.9 * truth[0].PositionMm);  // the input stays
  ASSERT_EQ(d.ModeN.size(), d.Coefficients.size());
  for (std::size_t k = 0; k < d.ModeN.size(); ++k) {
    // Modes that were not simulated are expected to be zero, so a leak from one mode into another
    // is found as well.
    double expected = 0.0;
    for (std::size_t j = 0; j < kModeN.size(); ++j)
      if (kModeN[j] == d.ModeN[k] && kModeM[j] == d.ModeM[k]) expected = kCoefficients[j];
    std::printf("Z(%d,%d) error %.3f nm\n", d.ModeN[k], d.ModeM[k], d.Coefficients[k] - expected);
    // Z(2,0) is printed but not tested, because it takes up the common shift of the positions.
    // That shift is limited separately below to 0.05 mm.
    if (d.ModeN[k] == 2 && d.ModeM[k] == 0) continue;
    EXPECT_NEAR(d.Coefficients[k], expected, 2.0) << "Z(" << d.ModeN[k] << "," << d.ModeM[k] << ")";
  }
  EXPECT_LT(std::fabs(shift), 0.05);
  EXPECT_EQ(d.ObstructionUsed, 0.0);
  EXPECT_GT(d.Evaluations, 0);
  EXPECT_GT(d.ElapsedMs, 0.0);
}

}  // namespace

// The reconstruction driver of the multi-plane solver: it fits nothing
// itself but orders the passes of the joint fit around the measurements
// from the discs, the edge-defect masking, the pupil amplitude passes and
// the plane weight check.
#include "DiffractionDriver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything one call works on; the inputs stay untouched.
class TDriverRun {
 public:
  TDriverRun(const TDiffractionDriverSteps& steps, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
             const TDiffractionOptions& options)
      : steps_(steps), givenPlanes_(planes), givenPupil_(pupil), givenOptions_(options), working_(&planes) {}

  TWavefrontResult Run(TDiffractionDiagnostics& out);

 private:
  void CheckPositions(const TPupilModel& pupil, const TDiffractionOptions& options);
  void CheckPositionsWithFit();
  void MeasurePupil();
  void FitPass();
  void PrepareNextPass();
  void SecondPass();
  void AmplitudePasses();
  void FillDiagnostics();
  // Hands the result so far on as a stopped fit.
  [[noreturn]] void Stopped(double startMs);
  void SetWorkingPlanes(TMeasurementPlaneArray planes) {
    ownPlanes_ = std::move(planes);
    working_ = &ownPlanes_;
  }

  const TDiffractionDriverSteps& steps_;
  const TMeasurementPlaneArray& givenPlanes_;
  const TPupilModel& givenPupil_;
  const TDiffractionOptions& givenOptions_;

  // Working planes: the given ones until the position check or the defect
  // masking replaces them.
  const TMeasurementPlaneArray* working_;
  TMeasurementPlaneArray ownPlanes_;
  // Working options and pupil with the texts of the pupil measurements.
  TPupilMeasurementState state_;

  TDoubleVector dataRadii_, modelRadii_, factors_;  // per given plane
  std::string positionsNote_, positionText_, positionWarning_;
  std::string defectText_, amplitudeText_;
  std::string savedStartText_;
  double savedStartAstigmatism_ = kNaN;
  std::int32_t evaluationTotal_ = 0;
  bool warmStart_ = false;

  TWavefrontResult result_;
  TDiffractionDiagnostics d_;
};

TWavefrontResult TDriverRun::Run(TDiffractionDiagnostics& out) {
  const double startMs = OrvoTimeMs();
  state_.Options = givenOptions_;
  state_.Options.DiscScaleApplied = false;
  state_.Planes = working_;
  TDiffractionOptions& options = state_.Options;

  // Scaling would fight the fitted offset or the fitted corrections.
  if (options.DiscScale == dsmScale && (options.PositionMode == dpoUnknownFocusOffset || options.FitPlanePositions)) {
    options.DiscScale = dsmCheck;
    positionsNote_ =
        "positions from the discs not applied (unknown focus offset / position corrections fit the positions "
        "themselves) - only checked; ";
  }
  // Checked positions are compared with the fitted model (below); scaled
  // ones must be known before the fit.
  const bool checkAfterFit = options.DiscScale == dsmCheck;
  if (!checkAfterFit) CheckPositions(givenPupil_, options);
  MeasurePupil();

  DiffractionProfileMark("pupil measured, first fit");
  // A stop during a fit pass gives that pass's best wavefront; a stop after
  // the passes (in the weight check) keeps the finished result. Either is
  // handed on as a stopped fit.
  bool fitted = false;
  try {
    FitPass();
    savedStartText_ = d_.StartText;
    savedStartAstigmatism_ = d_.StartAstigmatismNm;
    evaluationTotal_ = 0;
    warmStart_ = options.PositionMode != dpoUnknownFocusOffset && ReadDiffractionEnvironment().WarmStart;

    SecondPass();
    if (options.AmplitudeFromResiduals && !options.FitPupilAmplitude) AmplitudePasses();

    if (checkAfterFit) CheckPositionsWithFit();

    d_.Evaluations = evaluationTotal_ + d_.Evaluations;
    if (options.Initialization != givenOptions_.Initialization) {
      d_.StartText = savedStartText_ + "; further passes from the previous solution";
      d_.StartAstigmatismNm = savedStartAstigmatism_;
    }
    d_.WeightCheckChangeNm = kNaN;
    d_.ReliabilityText.clear();
    fitted = true;
    if (options.WeightCheck) steps_.CheckWeights(*working_, state_.Pupil, options, d_);
  } catch (const EDiffractionStopped& stop) {
    if (!fitted) {
      result_ = stop.Result();
      d_ = stop.Diagnostics();
      d_.Evaluations += evaluationTotal_;
    }
    Stopped(startMs);
  } catch (const EDiffractionCancelled&) {
    if (!fitted) throw;  // nothing fitted yet
    Stopped(startMs);
  }
  DiffractionProfileMark("reconstruction done");
  FillDiagnostics();
  d_.ElapsedMs = OrvoTimeMs() - startMs;

  // Only a finished run hands anything out.
  out = std::move(d_);
  return std::move(result_);
}

void TDriverRun::Stopped(double startMs) {
  MarkStoppedFit(d_);
  FillDiagnostics();
  d_.ElapsedMs = OrvoTimeMs() - startMs;
  throw EDiffractionStopped(result_, d_);
}

void TDriverRun::CheckPositions(const TPupilModel& pupil, const TDiffractionOptions& options) {
  if (options.DiscScale == dsmOff) return;
  ReportDiffractionStep("checking the plane positions against the discs ...");
  const bool scale = options.DiscScale == dsmScale;
  TMeasurementPlaneArray checked;
  try {
    steps_.CheckPositions(givenPlanes_, pupil, options, checked, dataRadii_, modelRadii_, factors_, positionText_,
                          positionWarning_);
    if (scale) {
      SetWorkingPlanes(std::move(checked));
      state_.Planes = working_;
    }
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // The given positions are used, so no factor may count as applied.
    if (scale) {
      working_ = &givenPlanes_;
      state_.Planes = working_;
    }
    dataRadii_.clear();
    modelRadii_.clear();
    factors_.clear();
    positionText_ = std::string("not checked (") + error.what() + ")";
    positionWarning_.clear();
  }
  if (scale)
    state_.Options.DiscScaleApplied =
        std::any_of(factors_.begin(), factors_.end(), [](double f) { return !(f == 1.0); });
}

// The given positions against model discs of the fitted wavefront on the
// pupil of the fit: the discs of an aberrated wavefront differ from flat
// ones (spherical aberration widens one side of the focus and narrows the
// other), and only what the fitted model cannot explain points to a wrong
// position. The Fresnel edge is in the model discs, which are measured at the
// same half level as the data.
void TDriverRun::CheckPositionsWithFit() {
  TDiffractionOptions options = state_.Options;
  options.Order = std::clamp(options.Order, 2, 20);
  options.RemeasureCoefficients = d_.Coefficients;
  if (options.PositionMode == dpoUnknownFocusOffset && IsFiniteValue(d_.FocusOffsetMm))
    for (std::size_t k = 0; k < d_.ModeN.size() && k < d_.ModeM.size() && k < d_.Coefficients.size(); ++k)
      if (d_.ModeN[k] == 2 && d_.ModeM[k] == 0)
        options.RemeasureCoefficients[k] = d_.FocusOffsetMm * Z20PerMmOf(state_.Pupil);
  CheckPositions(state_.Pupil, options);
}

void TDriverRun::MeasurePupil() {
  state_.Planes = working_;
  steps_.MeasurePupil(givenPupil_, state_);
}

void TDriverRun::FitPass() {
  ResetDiffractionDiagnostics(d_);
  steps_.FitPass(result_, *working_, state_.Pupil, state_.Options, d_);
}

void TDriverRun::PrepareNextPass() {
  evaluationTotal_ += d_.Evaluations;
  if (!warmStart_) return;
  TDiffractionOptions& options = state_.Options;
  options.Initialization = dinGiven;
  options.StartCoefficients = d_.Coefficients;
  if (!std::isnan(savedStartAstigmatism_)) options.SorStartAstigmatismNm = savedStartAstigmatism_;
}

void TDriverRun::SecondPass() {
  TDiffractionOptions& options = state_.Options;
  defectText_.clear();
  if (!options.RemeasureWithFit && !options.MaskEdgeDefects) return;
  bool secondPass = options.RemeasureWithFit;
  defectText_ = d_.EdgeDefectText;
  if (options.MaskEdgeDefects) {
    TMeasurementPlaneArray masked;
    if (steps_.MaskDefects(*working_, d_, masked)) {
      SetWorkingPlanes(std::move(masked));
      secondPass = true;
      defectText_ += " - masked";
      const std::size_t points = std::min(d_.DefectX.size(), d_.DefectY.size());
      options.MaskedDefectAngles.assign(points, 0.0);
      for (std::size_t k = 0; k < points; ++k) options.MaskedDefectAngles[k] = std::atan2(d_.DefectY[k], d_.DefectX[k]);
    }
  } else if (!defectText_.empty()) {
    defectText_ += " (not masked)";
  }
  if (options.RemeasureWithFit) options.RemeasureCoefficients = d_.Coefficients;
  if (!secondPass) return;
  MeasurePupil();
  ReportDiffractionStep("second pass with the measured pupil ...");
  PrepareNextPass();
  FitPass();
}

void TDriverRun::AmplitudePasses() {
  amplitudeText_ = "not available (needs defocused discs on both sides of the focus)";
  double largestHarmonic = 0.0;
  const TDoubleVector& h = state_.Pupil.EdgeHarmonics;
  for (std::size_t k = 0; k + 1 < h.size(); k += 2) largestHarmonic = std::max(largestHarmonic, std::hypot(h[k], h[k + 1]));

  for (std::int32_t pass = 1; pass <= 3; ++pass) {
    TDoubleVector& estimate = d_.EvenAmplitudeCoefficients;
    if (estimate.empty()) return;
    // The edge shape already carries the harmonic terms.
    if (largestHarmonic > 0.015)
      for (std::size_t k = 0; k < estimate.size() && k < d_.EvenAmplitudeM.size(); ++k)
        if (std::abs(d_.EvenAmplitudeM[k]) > 1) estimate[k] = 0.0;
    double sum = 0.0;
    for (double c : estimate) sum += c * c;
    const double e = std::sqrt(sum);
    if (pass == 1)
      amplitudeText_ =
          Format("even residual %s %% (log-amplitude RMS), not applied", FormatFloat("0.00", 100.0 * e));
    if (e < 0.002) return;

    TPupilModel base = state_.Pupil;
    if (base.AmplitudeCoefficients.empty()) {
      base.AmplitudeModeN = d_.EvenAmplitudeN;
      base.AmplitudeModeM = d_.EvenAmplitudeM;
      base.AmplitudeCoefficients = estimate;
    } else {
      for (std::size_t k = 0; k < estimate.size() && k < base.AmplitudeCoefficients.size(); ++k)
        base.AmplitudeCoefficients[k] += estimate[k];
    }
    sum = 0.0;
    for (double c : base.AmplitudeCoefficients) sum += c * c;
    const double a = std::sqrt(sum);
    if (a > 0.3) {
      amplitudeText_ =
          Format("log-amplitude RMS %s implausible, further correction not applied", FormatFloat("0.000", a));
      return;
    }
    ReportDiffractionStep(Format("pupil amplitude from the even residual, pass %d ...", pass));
    state_.Pupil = RebuildPupilModel(base, state_.Pupil.Samples, 1);
    amplitudeText_ = Format("log-amplitude RMS %s (intensity RMS ~%s %%), %d pass(es):", FormatFloat("0.000", a),
                            FormatFloat("0.0", 200.0 * a), pass);
    const TPupilModel& p = state_.Pupil;
    for (std::size_t k = 0;
         k < p.AmplitudeCoefficients.size() && k < p.AmplitudeModeN.size() && k < p.AmplitudeModeM.size(); ++k)
      amplitudeText_ += Format(" (%d,%d)=%s", p.AmplitudeModeN[k], p.AmplitudeModeM[k],
                               FormatFloat("0.000", p.AmplitudeCoefficients[k]));
    PrepareNextPass();
    FitPass();
  }
}

void TDriverRun::FillDiagnostics() {
  d_.AmplitudeText = amplitudeText_;
  d_.ObstructionOffsetText = state_.OffsetText;
  if (!defectText_.empty()) d_.EdgeDefectText = defectText_;
  AppendWarning(d_.Warnings, state_.OffsetWarning);
  d_.PupilEdgeText = state_.EdgeText;
  AppendWarning(d_.Warnings, state_.EdgeWarning);
  d_.PositionCheckText = positionsNote_ + positionText_;
  d_.ObstructionText = state_.ObstructionText;
  d_.ObstructionUsed = state_.Pupil.Obstruction;
  AppendWarning(d_.Warnings, positionWarning_);
  AppendWarning(d_.Warnings, state_.ObstructionWarning);

  const auto known = static_cast<std::int32_t>(dataRadii_.size());
  for (TPlaneDiagnostics& row : d_.Planes) {
    const std::int32_t i = row.PlaneIndex;
    if (i >= 0 && i < known && i < static_cast<std::int32_t>(modelRadii_.size()) &&
        i < static_cast<std::int32_t>(factors_.size())) {
      row.DiscRadiusDataPx = dataRadii_[i];
      row.DiscRadiusModelPx = modelRadii_[i];
      row.DiscScale = factors_[i];
    } else {
      row.DiscRadiusDataPx = kNaN;
      row.DiscRadiusModelPx = kNaN;
      row.DiscScale = 1.0;
    }
  }
}

}  // namespace

TDiffractionDriverSteps DefaultDiffractionDriverSteps() {
  TDiffractionDriverSteps steps;
  steps.CheckPositions = CheckPositionsAgainstDiscs;
  steps.MeasurePupil = MeasurePupilFromDiscs;
  steps.FitPass = FitNoiseModel;
  steps.MaskDefects = MaskPupilEdgeDefects;
  steps.CheckWeights = CheckPlaneWeights;
  return steps;
}

TWavefrontResult ReconstructDiffractionWith(const TDiffractionDriverSteps& steps, const TMeasurementPlaneArray& planes,
                                            const TPupilModel& pupil, const TDiffractionOptions& options,
                                            TDiffractionDiagnostics& diagnostics) {
  TDriverRun run(steps, planes, pupil, options);
  return run.Run(diagnostics);
}

TWavefrontResult ReconstructDiffraction(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                        const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  return ReconstructDiffractionWith(DefaultDiffractionDriverSteps(), planes, pupil, options, diagnostics);
}

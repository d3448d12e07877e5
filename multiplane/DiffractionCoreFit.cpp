// The core fit of the multi-plane solver: one joint fit of the wavefront to
// the planes, from the plan to the output map.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "DiffractionSolver.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierReconstruction.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Default of the StartFromSorPair hook. It reports failure with a text and leaves the coefficients
// alone, so automatic initialisation moves on to the multi-start, while dinSORPair turns the text
// into an error.
bool DefaultSorStart(const TMeasurementPlaneArray&, const TIntArray&, const TPupilModel&, std::int32_t,
                     const TIntArray&, const TIntArray&, TDoubleVector&, std::string& text) {
  text = "SOR start failed: multi-frame analysis not available";
  return false;
}

// Position of mode (wantN, wantM) in the two parallel lists, or -1 when it is absent, for example
// Z(4,0) in a list that ends at order 3. Test for -1 before using the result as an index.
std::int32_t ModeIndex(const TIntArray& n, const TIntArray& m, std::int32_t wantN, std::int32_t wantM) {
  for (std::size_t k = 0; k < n.size() && k < m.size(); ++k)
    if (n[k] == wantN && m[k] == wantM) return static_cast<std::int32_t>(k);
  return -1;
}

// Radius of the defocused star disc from ray geometry: |z| times D / (2 f), in micrometres,
// divided by the smaller pitch. With z = 2 mm, D = 200 mm, f = 1000 mm and 5 um pixels it is 200
// um, so 40 px.
double PlaneDiscRadiusPx(const TPlaneGeometry& g, const TPupilModel& pupil) {
  return std::fabs(g.ZMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 /
         std::min(g.PitchXUm, g.PitchYUm);
}

// One start of MultiStart: Start goes in; J, Coefficients and Axes are filled when its short fit
// ends. The initial J of 0 is no result, so J may be compared only after the trial has run.
struct TTrial {
  std::string Name;
  TDoubleVector Start;
  double J = 0.0;
  TDoubleVector Coefficients;
  TDoubleVector Axes;
};

// One call of RunCoreFit: the inputs, the solver (freed on every path) and
// what the steps hand on to each other.
class TCoreFitRun {
 public:
  // Stores references and no copies, so all five arguments must outlive the object. The two
  // outputs are written in place while the steps run, and a step that throws leaves them partly
  // filled.
  TCoreFitRun(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
              const TDiffractionOptions& options, TDiffractionDiagnostics& d)
      : result_(result), planes_(planes), pupil_(pupil), options_(options), d_(d) {}

  void Run();

 private:
  // 1. Set-up.
  void Begin();
  void CollectPlanes();
  void MakePlan();
  void PreparePlanes();
  void SetJointParameters();
  void DescribePositions();
  // 2. and 3. Start and order schedule; a stop request keeps the best
  // wavefront reached so far.
  void FitKeepingBest();
  void Start();
  // A given wavefront or the SOR start: true when it gave the start
  // coefficients.
  bool StartFromGivenOrSor(TDoubleVector& startCoefs);
  void MultiStart();
  void ScheduleOrders();
  // 4. Results.
  void TakeFittedModel();
  void DescribeJointParameters();
  void EvaluateModel();
  void FillPlaneRows();
  void DescribeFixedParameters();
  void RunChecks();
  // 5. Leave-one-out.
  void LeaveOneOut();
  // 6. Output.
  void MakeOutputMap();
  // Elapsed time; a stopped fit is handed on with what it reached.
  void Finish();

  TWavefrontResult& result_;
  const TMeasurementPlaneArray& planes_;
  const TPupilModel& pupil_;
  const TDiffractionOptions& options_;
  TDiffractionDiagnostics& d_;

  double startMs_ = 0.0;
  std::int32_t target_ = 0;
  TIntArray used_;  // index into planes_ of each fit row
  // Runs parallel to used_: row k here, in the prepared planes and in fits_ belongs to
  // planes_[used_[k]]. Disabled planes have no row, so k must not index planes_ directly.
  TPlaneGeometryArray geometries_;
  std::int32_t count_ = 0;
  TPropagationPlan plan_;
  std::unique_ptr<TSolver> solver_;
  // False when the focus offset is unknown; Z(2,0) then stands for a common shift of all planes
  // and not for defocus of the wavefront.
  bool calibrated_ = false;
  std::int32_t fittedPositions_ = 0;
  TDoubleVector blurStart_;
  std::int32_t startOrder_ = 0;
  TIntArray startN_, startM_;
  // Set when a stop request was caught with a usable fit in hand. The result steps still run,
  // further fits are skipped and Finish throws at the end.
  bool stopped_ = false;
  std::int32_t z20_ = -1;
  // Differs from d_.Coefficients when the focus offset is unknown: the offset stays inside Z(2,0)
  // here. Use this vector to evaluate the model or to restart from it.
  TDoubleVector finalModel_;
  TPlaneFitArray fits_;
};

// The order of the calls matters. The plan needs the plane geometry, and the prepared planes need
// the pupil sampling of the plan. After the fit TakeFittedModel comes first because it sets
// finalModel_ and z20_, and EvaluateModel must fill fits_ before the plane rows and the checks
// read it.
void TCoreFitRun::Run() {
  Begin();
  CollectPlanes();
  MakePlan();
  PreparePlanes();
  SetJointParameters();
  DescribePositions();

  FitKeepingBest();

  TakeFittedModel();
  DescribeJointParameters();
  EvaluateModel();
  FillPlaneRows();
  DescribeFixedParameters();
  RunChecks();

  // With two planes, leaving one out would leave a single position, below the two that
  // ValidatePlanes demands.
  if (options_.LeaveOneOut && count_ > 2 && !stopped_) LeaveOneOut();

  d_.Evaluations = solver_->Evaluations;
  if (stopped_) MarkStoppedFit(d_);
  // A negative radius means that no map is wanted, and result_ keeps the empty state from Begin.
  // Zero is different: it goes on to MakeOutputMap, which then takes its default radius.
  if (options_.OutputRadiusPx < 0) {
    DiffractionProfileMark("  no output map");
    Finish();
    return;
  }
  MakeOutputMap();
  DiffractionProfileMark("  output map");
  Finish();
}

void TCoreFitRun::Begin() {
  // Both outputs are cleared before the input check, so a rejected input does not leave the values
  // of an earlier call. The reset also puts NaN into StartAstigmatismNm, which RunChecks tests.
  result_ = TWavefrontResult{};
  ResetDiffractionDiagnostics(d_);
  startMs_ = OrvoTimeMs();
  std::string errors, warnings;
  if (!ValidatePlanes(planes_, errors, warnings)) throw EOrvoError("Multi-plane reconstruction: " + errors);
  d_.Warnings = warnings;
  target_ = std::clamp(options_.Order, 2, 20);
}

// The enabled planes with their geometry; a plane without axes gets the
// centroid of its star as the rough centre.
void TCoreFitRun::CollectPlanes() {
  for (std::size_t i = 0; i < planes_.size(); ++i) {
    const TMeasurementPlane& plane = planes_[i];
    if (!plane.Enabled) continue;
    TPlaneGeometry g = PlaneGeometryOf(plane);
    // One missing coordinate is enough to replace both by the centroid. If no star is found, the
    // values from PlaneGeometryOf stay in use.
    if (!std::isfinite(plane.AxisX) || !std::isfinite(plane.AxisY)) {
      double x = 0.0, y = 0.0;
      if (CentroidAboveBackground(plane.Image, x, y)) {
        g.AxisX = x;
        g.AxisY = y;
      } else {
        const std::string warning = Format("%s: no star found for the rough centre (image centre used)", plane.Name);
        AppendWarning(d_.Warnings, warning);
        AppendWarning(d_.InputWarnings, warning);
      }
    }
    used_.push_back(static_cast<std::int32_t>(i));
    geometries_.push_back(g);
  }
  count_ = static_cast<std::int32_t>(used_.size());
  d_.PlaneCount = count_;
  d_.DistinctPositions = DistinctPositionCount(planes_);
}

void TCoreFitRun::MakePlan() {
  const TPropagationSettings settings = PropagationSettingsOf(options_);
  std::string message;
  // The planner gets the diameter of the pupil grid, which is larger than DiameterMm when the edge
  // is deformed, so that the whole sampled pupil is covered.
  if (!PlanPropagation(geometries_, settings, plan_, message, PupilGridDiameterMm(pupil_), pupil_.FocalLengthMm,
                       pupil_.WavelengthNm))
    throw EOrvoError("Multi-plane reconstruction: " + message);
  d_.GridText = plan_.Description;
  DiffractionProfileMark(Format("core fit: plan %d x %d grid, start mode %d, variance %d", plan_.GridSize,
                                plan_.PupilSamples, static_cast<int>(options_.Initialization),
                                static_cast<int>(options_.VarianceModel)));
}

// The solver with its pupil, objective settings, prepared planes and
// propagator.
void TCoreFitRun::PreparePlanes() {
  solver_ = std::make_unique<TSolver>();
  TSolver& s = *solver_;
  // The caller's pupil is resampled to the sample count of the plan, with its edge shape and
  // amplitude modes kept. With one subsample an edge sample is in or out by its centre alone.
  s.Pupil = RebuildPupilModel(pupil_, plan_.PupilSamples, std::max(1, options_.PupilEdgeSubsamples));
  s.Settings = DefaultObjectiveSettings();
  s.Settings.VarianceModel = options_.VarianceModel;
  s.Settings.Criterion = options_.Criterion;
  s.Settings.FitBackground = options_.FitBackground;
  s.Settings.UserWeights = options_.UserWeights;

  for (std::int32_t k = 0; k < count_; ++k) {
    const TMeasurementPlane& plane = planes_[used_[k]];
    const TPlaneGeometry& g = geometries_[k];
    const double exclusion = BackgroundExclusionRadiusPx(s.Pupil.DiameterMm, s.Pupil.FocalLengthMm,
                                                         PlaneWavelength(plane, pupil_), g.ZMm,
                                                         std::min(g.PitchXUm, g.PitchYUm));
    TPreparedPlane prepared;
    PreparePlane(prepared, plane, g, s.Settings, {}, exclusion);
    // PlaneIndex points into planes_, while the place in Prepared is the fit row. With planes 0
    // and 2 enabled, row 1 has PlaneIndex 2.
    prepared.PlaneIndex = used_[k];
    if (!prepared.BackgroundNote.empty()) {
      const std::string warning = Format("plane %s: %s; the noise model of this plane is uncertain - use images "
                                         "without clipping of the background",
                                         plane.Name, prepared.BackgroundNote);
      AppendWarning(d_.Warnings, warning);
      AppendWarning(d_.InputWarnings, warning);
    }
    s.Prepared.push_back(std::move(prepared));
  }
  // The balanced weights are worked out over the whole set, so this has to wait until the loop has
  // prepared the last plane.
  if (options_.VarianceModel == dvmBalanced) {
    std::string text;
    BalancedPlaneWeights(s.Prepared, geometries_, s.Pupil, text);
    if (text.find("not applicable") != std::string::npos) AppendWarning(d_.Warnings, text);
  }
  DiffractionProfileMark("  planes prepared");

  s.Propagator = std::make_unique<TMultiPlanePropagator>(s.Pupil, geometries_, plan_);
  DiffractionProfileMark("  propagator created (" + s.Propagator->BackendName() + ")");
}

// The joint parameters at their start: shifts, position corrections, blur,
// coma slope and pupil amplitude.
void TCoreFitRun::SetJointParameters() {
  TSolver& s = *solver_;
  calibrated_ = options_.PositionMode != dpoUnknownFocusOffset;
  s.FitShifts = options_.FitShifts;
  s.ShiftScale.clear();
  // Tilt coefficient in nm that moves the image by one pixel: a tilt of 2 a rho cos(t) displaces
  // it by 4 a f / D. For 5 um pixels and D/f = 0.2 this is 5000 x 0.2 / 4 = 250 nm, which puts
  // shifts on the scale of wavefront coefficients.
  for (const TPlaneGeometry& g : geometries_)
    s.ShiftScale.push_back(std::min(g.PitchXUm, g.PitchYUm) * 1000.0 * pupil_.DiameterMm /
                           (4.0 * pupil_.FocalLengthMm));
  s.InitialGeometry = geometries_;
  s.Z20PerMm = Z20PerMmOf(pupil_);
  s.PositionZ20.assign(count_, 0.0);
  s.PositionSigma.assign(count_, 0.0);
  fittedPositions_ = 0;
  // A position sigma in mm becomes a sigma in nm of Z(2,0), the unit in which the corrections are
  // fitted. A plane with sigma 0 keeps its position and acts as a reference for the others.
  if (options_.FitPlanePositions)
    for (std::int32_t k = 0; k < count_; ++k) {
      const double sigma = planes_[used_[k]].PositionSigmaMm;
      if (sigma > 0.0) {
        s.PositionSigma[k] = sigma * s.Z20PerMm;
        ++fittedPositions_;
      }
    }
  s.FitPositions = options_.FitPlanePositions && fittedPositions_ > 0;
  s.BlurEnabled = options_.FitBlur;
  s.BlurFixed.assign(count_, false);
  s.Blur.clear();
  // Each plane has three blur values, also when its blur is fixed, so that 3 * k finds plane k. A
  // disc of less than 10 px radius keeps zero blur; larger ones start at 0.25, 0.25, 0.
  if (s.BlurEnabled)
    for (std::int32_t k = 0; k < count_; ++k) {
      s.BlurFixed[k] = PlaneDiscRadiusPx(geometries_[k], pupil_) < 10.0;
      const double start = s.BlurFixed[k] ? 0.0 : 0.25;
      s.Blur.insert(s.Blur.end(), {start, start, 0.0});
    }
  blurStart_ = s.Blur;
  s.ComaEnabled = options_.FitComaSlope;
  s.ComaSlope = {0.0, 0.0};
  double meanZ = 0.0;
  for (const TPlaneGeometry& g : geometries_) meanZ += std::fabs(g.ZMm);
  // Mean distance from focus, used to scale the coma slope. The floor of 0.1 mm keeps the scale
  // from vanishing when the planes lie near focus; planes at -2, 0 and +4 mm give 2 mm.
  s.ComaScale = std::max(count_ > 0 ? meanZ / count_ : 0.0, 0.1);
  s.AmplitudeEnabled = options_.FitPupilAmplitude;
  s.AmplitudeN.clear();
  s.AmplitudeM.clear();
  // The sum starts at n = 1 because a constant log-amplitude would just change the overall
  // brightness. With m in steps of two, order 2 gives (1,-1), (1,1), (2,-2), (2,0) and (2,2);
  // order 8, the upper limit, gives 44 modes.
  if (s.AmplitudeEnabled)
    for (std::int32_t n = 1; n <= std::clamp(options_.AmplitudeOrder, 1, 8); ++n)
      for (std::int32_t m = -n; m <= n; m += 2) {
        s.AmplitudeN.push_back(n);
        s.AmplitudeM.push_back(m);
      }
  s.AmplitudeCoefficients.assign(s.AmplitudeN.size(), 0.0);
}

void TCoreFitRun::DescribePositions() {
  const TSolver& s = *solver_;
  d_.PositionsText = calibrated_ ? "calibrated positions"
                                 : "unknown focus offset: common offset of all positions fitted (Z(2,0) of the "
                                   "wavefront reinterpreted, defocus not measured)";
  if (s.FitPositions) {
    d_.PositionsText += Format("; per-plane position corrections with prior sigma (%d of %d planes, %d fixed)",
                               fittedPositions_, count_, count_ - fittedPositions_);
    if (fittedPositions_ == count_ && calibrated_)
      AppendWarning(d_.Warnings, "all plane positions are corrected: their mean shift is not separable from the "
                                 "defocus of the wavefront (give sigma 0 to at least one reference plane)");
  } else if (options_.FitPlanePositions) {
    d_.PositionsText += "; position corrections requested but no plane has a position sigma";
  }
  if (options_.Propagation == dpmFresnel && (s.FitPositions || !calibrated_))
    d_.PositionsText += " (Fresnel model: position corrections to first order)";
  // NaN says that no offset was fitted. TakeFittedModel replaces it when the focus offset is
  // unknown.
  d_.FocusOffsetMm = kNaN;
}

// From here a stop request keeps the best wavefront reached so far (here
// and in the leave-one-out fits), which is then the result of a stopped fit.
void TCoreFitRun::FitKeepingBest() {
  TSolver& s = *solver_;
  try {
    Start();
    DiffractionProfileMark("  start ready: " + d_.StartText);
    DiffractionProfileMark("  objective created, first value");
    ScheduleOrders();
    DiffractionProfileMark("  optimisation done");
  } catch (const EDiffractionCancelled&) {
    // Without an objective or a mode list there is no best point to restore, so the stop passes to
    // the caller as a plain cancel. Otherwise the result steps go on from the restored point.
    if (!s.Objective || s.ModeN.empty()) throw;  // nothing fitted yet
    s.RestoreBest();
    stopped_ = true;
  }
}

void TCoreFitRun::Start() {
  TSolver& s = *solver_;
  startOrder_ = std::min(target_, 4);
  DiffractionModeList(startOrder_, startN_, startM_);
  TDoubleVector startCoefs;
  // On false the contents of startCoefs no longer count, because MultiStart builds its own starts
  // and sets up the solver itself.
  if (!StartFromGivenOrSor(startCoefs)) {
    MultiStart();
    return;
  }
  s.ModeN = startN_;
  s.ModeM = startM_;
  s.Coefficients = startCoefs;
  s.SetOrder(startOrder_);
  d_.StartCriterion = s.Value();
  const std::string folder = ReadDiffractionEnvironment().DumpStartFolder;
  if (!folder.empty()) DumpPlanes(folder, s, planes_, used_);
  d_.MultiStartText.clear();
}

bool TCoreFitRun::StartFromGivenOrSor(TDoubleVector& startCoefs) {
  // Automatic mode prefers given coefficients, then the pair start, then the multi-start. An
  // explicit dinGiven with an empty list is accepted and starts from zero.
  const bool given = options_.Initialization == dinGiven ||
                     (options_.Initialization == dinAuto && !options_.StartCoefficients.empty());
  if (given) {
    startOrder_ = target_;
    DiffractionModeList(startOrder_, startN_, startM_);
    startCoefs.assign(startN_.size(), 0.0);
    // Values are matched by their place in the mode list of the target order. A shorter list
    // leaves the remaining modes at 0, and surplus values are ignored.
    for (std::size_t k = 0; k < startCoefs.size() && k < options_.StartCoefficients.size(); ++k)
      startCoefs[k] = options_.StartCoefficients[k];
    d_.StartText = "given wavefront";
    return true;
  }
  if (options_.Initialization != dinAuto && options_.Initialization != dinSORPair) return false;
  ReportDiffractionStep("SOR start from an INTRA/EXTRA pair ...");
  startCoefs.assign(startN_.size(), 0.0);
  std::string text;
  const bool ok =
      StartFromSorPair ? StartFromSorPair(planes_, used_, pupil_, startOrder_, startN_, startM_, startCoefs, text)
                       : DefaultSorStart(planes_, used_, pupil_, startOrder_, startN_, startM_, startCoefs, text);
  d_.StartText = text;
  if (!ok) {
    // An explicitly requested pair start must not be replaced silently by another method, so its
    // failure ends the run. In automatic mode false leads to the multi-start.
    if (options_.Initialization == dinSORPair) throw EOrvoError("Multi-plane reconstruction: " + text);
    return false;
  }
  double sum = 0.0;
  // Combines Z(2,2) and Z(2,-2) independently of the axis direction, for the later disc shape
  // check: 30 and 40 nm give 50 nm.
  for (std::size_t k = 0; k < startN_.size() && k < startCoefs.size(); ++k)
    if (startN_[k] == 2 && std::abs(startM_[k]) == 2) sum += startCoefs[k] * startCoefs[k];
  d_.StartAstigmatismNm = std::sqrt(sum);
  const std::int32_t z20 = ModeIndex(startN_, startM_, 2, 0);
  if (options_.DiscScaleApplied && z20 >= 0) startCoefs[z20] = 0.0;
  return true;
}

// Short fits at the start order from zero and from +- one amplitude of the
// low modes; the best one goes on.
void TCoreFitRun::MultiStart() {
  TSolver& s = *solver_;
  const double amplitude =
      options_.MultiStartAmplitudeNm > 0.0 ? options_.MultiStartAmplitudeNm : s.Pupil.WavelengthNm / 8.0;
  std::vector<TTrial> trials;
  trials.push_back({"zero", TDoubleVector(startN_.size(), 0.0), 0.0, {}, {}});
  // Defocus, two astigmatisms and spherical aberration are tried with both signs, which makes 9
  // starts with the zero one. At start order 2 or 3 there is no Z(4,0), and 7 remain.
  const std::int32_t probe[4][2] = {{2, 0}, {2, 2}, {2, -2}, {4, 0}};
  for (const auto& mode : probe) {
    const std::int32_t k = ModeIndex(startN_, startM_, mode[0], mode[1]);
    if (k < 0) continue;
    for (const double sign : {1.0, -1.0}) {
      TTrial trial;
      trial.Name = Format("%s%s nm Z(%d,%d)", sign > 0 ? "+" : "-", FormatFloat("0", amplitude), mode[0], mode[1]);
      trial.Start.assign(startN_.size(), 0.0);
      trial.Start[k] = sign * amplitude;
      trials.push_back(std::move(trial));
    }
  }
  const std::int32_t total = static_cast<std::int32_t>(trials.size());
  std::size_t best = 0;
  for (std::int32_t k = 0; k < total; ++k) {
    TTrial& trial = trials[k];
    ReportDiffractionStep(Format("multi-start %d / %d: %s", k + 1, total, trial.Name));
    s.ModeN = startN_;
    s.ModeM = startM_;
    s.Coefficients = trial.Start;
    // Position corrections are not reset: they carry over from trial to trial.
    s.Blur = blurStart_;
    std::fill(s.AmplitudeCoefficients.begin(), s.AmplitudeCoefficients.end(), 0.0);
    s.ComaSlope = {0.0, 0.0};
    s.SetOrder(startOrder_);
    for (std::int32_t p = 0; p < count_; ++p) s.Propagator->SetGeometry(p, s.InitialGeometry[p]);
    // Taken at the zero start before it is fitted, so the reported start value does not depend on
    // which trial wins.
    if (k == 0) d_.StartCriterion = s.Value();
    std::string reason;
    trial.J = s.Optimize(startOrder_, 25, 1, reason);
    trial.Coefficients = s.Coefficients;
    trial.Axes = s.CurrentAxes();
    // Strictly smaller, so the earlier trial wins a tie and the zero start comes first.
    // trials[best] has already run here, or is this trial itself.
    if (trial.J < trials[best].J) best = static_cast<std::size_t>(k);
  }
  const TTrial& winner = trials[best];
  d_.StartText = Format("low-order multi-start (%d starts, order %d, amplitude %s nm), best: %s", total, startOrder_,
                        FormatFloat("0", amplitude), winner.Name);
  std::vector<std::string> parts;
  for (std::size_t k = 0; k < trials.size(); ++k) {
    const double distance = CoefficientDistance(trials[k].Coefficients, winner.Coefficients);
    parts.push_back(Format("%s: J %s, |dW| %s nm", trials[k].Name, FormatFloat("0.000E+00", trials[k].J),
                           FormatFloat("0.0", distance)));
    // A second start with nearly the same J but a clearly different wavefront shows that the data
    // do not settle the solution. At 550 nm the limit is 13.75 nm: 1.005 times the best J at a
    // distance of 20 nm warns, at 10 nm it does not.
    if (k != best && trials[k].J <= 1.01 * winner.J && distance > s.Pupil.WavelengthNm / 40.0)
      AppendWarning(d_.Warnings, Format("weak identifiability: start \"%s\" reaches J within 1 %% of the best with "
                                        "a wavefront %s nm RMS different",
                                        trials[k].Name, FormatFloat("0.0", distance)));
  }
  d_.MultiStartText = JoinStrings(parts, "; ");
  // Blur, amplitude, coma and positions stay those of the last trial.
  s.ModeN = startN_;
  s.ModeM = startM_;
  s.Coefficients = winner.Coefficients;
  s.SetOrder(startOrder_);
  s.SetAxes(winner.Axes);
}

// From the start order up to the target in steps of two, then the final
// optimisation at the target.
void TCoreFitRun::ScheduleOrders() {
  TSolver& s = *solver_;
  // Extra parameter groups raise the iteration budget. With MaxIterations 100, blur and amplitude
  // on and coma off it is 100 x (1 + 1 + 2) = 400, granted to each order anew.
  const std::int32_t budget =
      options_.MaxIterations *
      (1 + (s.BlurEnabled ? 1 : 0) + 2 * (s.AmplitudeEnabled ? 1 : 0) + (s.ComaEnabled ? 1 : 0));
  std::int32_t order = startOrder_;
  // From start order 4 to target 9 the fits run at 4, 6 and 8, then the final one at 9, since the
  // last step is cut to the target. A given wavefront already starts at the target and goes
  // straight to the final fit.
  for (;;) {
    ReportDiffractionStep(Format("optimisation, radial order %d of %d ...", std::min(order, target_), target_));
    if (order >= target_) break;
    std::string reason;
    s.Optimize(order, budget, 1, reason);
    order = std::min(order + 2, target_);
  }
  d_.FinalCriterion = s.Optimize(target_, budget, 3, d_.StopReason);
}

// The fitted coefficients into the diagnostics; with an unknown focus
// offset Z(2,0) becomes the offset.
void TCoreFitRun::TakeFittedModel() {
  TSolver& s = *solver_;
  z20_ = ModeIndex(s.ModeN, s.ModeM, 2, 0);
  if (!calibrated_ && z20_ >= 0) {
    // A Z(2,0) of 100 nm at 400 nm per mm is an offset of 0.25 mm. The coefficient is then cleared
    // so that the reported wavefront does not show the offset as defocus.
    d_.FocusOffsetMm = s.Coefficients[z20_] / s.Z20PerMm;
    s.Coefficients[z20_] = 0.0;
  }
  d_.ModeCount = static_cast<std::int32_t>(s.ModeN.size());
  d_.ModeN = s.ModeN;
  d_.ModeM = s.ModeM;
  d_.Coefficients = s.Coefficients;
  // The coefficients of the model itself: Z(2,0) holds the focus offset again.
  finalModel_ = s.Coefficients;
  if (!calibrated_ && z20_ >= 0) finalModel_[z20_] = d_.FocusOffsetMm * s.Z20PerMm;
}

void TCoreFitRun::DescribeJointParameters() {
  const TSolver& s = *solver_;
  // The factor -2 follows from intra planes at -z and extra planes at +z: slope x (-z) - slope x
  // z. A slope of 3 nm/mm at 2 mm gives -12 nm.
  if (s.ComaEnabled)
    d_.ComaSlopeText = Format("coma of a plane = common + z x slope: Z(3,-1) %s, Z(3,1) %s nm/mm (difference INTRA - "
                              "EXTRA at the mean |z| %s mm: %s / %s nm; reported wavefront = coma at z = 0)",
                              FormatFloat("0.000", s.ComaSlope[0]), FormatFloat("0.000", s.ComaSlope[1]),
                              FormatFloat("0.000", s.ComaScale),
                              FormatFloat("0.0", -2.0 * s.ComaSlope[0] * s.ComaScale),
                              FormatFloat("0.0", -2.0 * s.ComaSlope[1] * s.ComaScale));
  if (s.AmplitudeEnabled) {
    double sum = 0.0;
    std::string list;
    for (std::size_t k = 0; k < s.AmplitudeCoefficients.size(); ++k) {
      sum += s.AmplitudeCoefficients[k] * s.AmplitudeCoefficients[k];
      list += Format(" (%d,%d)=%s", s.AmplitudeN[k], s.AmplitudeM[k], FormatFloat("0.000", s.AmplitudeCoefficients[k]));
    }
    // The modes are orthonormal on the full circle, so the root of the summed squares is their RMS
    // there. Intensity goes with the square of the amplitude, hence twice the relative change:
    // 0.05 becomes 10 %.
    const double r = std::sqrt(sum);
    d_.FittedAmplitudeText = Format("log-amplitude RMS %s (intensity RMS ~%s %%), coefficients:%s",
                                    FormatFloat("0.000", r), FormatFloat("0.0", 200.0 * r), list);
  }
}

// The fitted model once more: the per-plane fits, the gain from the
// residuals and the diagnostic dump.
void TCoreFitRun::EvaluateModel() {
  TSolver& s = *solver_;
  // Evaluating at finalModel_ makes FinalCriterion and fits_ belong to the same coefficients.
  // After a stop this is also where FinalCriterion gets its value, as ScheduleOrders did not reach
  // its end.
  d_.FinalCriterion = s.Objective->Evaluate(finalModel_, fits_);
  if (options_.EstimateGain && !stopped_) {
    TDoubleVector levels, differences;
    s.Objective->NoiseResidualSamples(finalModel_, levels, differences);
    FitNoiseLevels(d_.GainFit, levels, differences, static_cast<std::int32_t>(levels.size()), true, 2.0);
    d_.GainFit.Source = "fit residuals";
  }
  const std::string dumpFolder = ReadDiffractionEnvironment().DumpFolder;
  if (!dumpFolder.empty() && !stopped_) {
    const TDoubleVector kept = s.Coefficients;
    s.Coefficients = finalModel_;  // the dump shows the model that was fitted
    DumpPlanes(dumpFolder, s, planes_, used_);
    s.Coefficients = kept;
  }
}

void TCoreFitRun::FillPlaneRows() {
  const TSolver& s = *solver_;
  const TDoubleVector axes = s.CurrentAxes();
  for (std::int32_t k = 0; k < count_; ++k) {
    const TMeasurementPlane& plane = planes_[used_[k]];
    TPlaneDiagnostics row;
    row.PlaneIndex = used_[k];
    row.Name = plane.Name;
    row.PositionMm = plane.PositionMm;
    row.PositionSource = plane.PositionSource;
    row.Kind = PlaneKindOf(plane);
    row.WavelengthNm = PlaneWavelength(plane, pupil_);
    row.ValidPixels = fits_[k].ValidCount;
    row.ChiSquare = fits_[k].Chi2;
    row.ChiSquarePerDof = fits_[k].ReducedChi2;
    row.Alpha = fits_[k].Alpha;
    row.Background = fits_[k].Background;
    // The axes hold x and y of each plane in turn. The shift counts from the start centre, which
    // may be the centroid found in CollectPlanes.
    row.ShiftX = axes[2 * k] - geometries_[k].AxisX;
    row.ShiftY = axes[2 * k + 1] - geometries_[k].AxisY;
    row.GridSize = plan_.GridSize;
    row.PositionCorrectionMm = s.PositionSigma[k] > 0.0 ? s.PositionZ20[k] / s.Z20PerMm : 0.0;
    row.PositionSigmaMm = plane.PositionSigmaMm;
    if (s.BlurEnabled && !s.BlurFixed[k]) {
      BlurEllipse(s.Blur[3 * k], s.Blur[3 * k + 1], s.Blur[3 * k + 2], row.BlurSigma1Px, row.BlurSigma2Px,
                  row.BlurAngleDeg);
    } else {
      // NaN tells a plane whose blur was not fitted from one whose fitted blur is zero.
      row.BlurSigma1Px = row.BlurSigma2Px = row.BlurAngleDeg = kNaN;
    }
    if (k < static_cast<std::int32_t>(plan_.SamplesPerPixel.size()) && plan_.SamplesPerPixel[k] < 4.0)
      row.Note = Format("%s FFT samples per pixel", FormatFloat("0.0", plan_.SamplesPerPixel[k]));
    d_.Planes.push_back(row);
  }
  DiffractionProfileMark("  per-plane diagnostics and residual noise");
}

// What the fit kept fixed or assumed, and where it ran.
void TCoreFitRun::DescribeFixedParameters() {
  const TSolver& s = *solver_;
  std::string wavelengthText;
  bool mixed = false;
  std::vector<std::string> wavelengths;
  for (std::int32_t k = 0; k < count_; ++k) {
    const double w = PlaneWavelength(planes_[used_[k]], pupil_);
    mixed = mixed || std::fabs(w - pupil_.WavelengthNm) > 1e-6;
    wavelengths.push_back(FormatFloat("0.#", w));
  }
  if (mixed) {
    wavelengthText = Format("reference wavelength %s nm, plane wavelengths %s nm (OPD in nm common to all planes, no "
                            "chromatic aberration model)",
                            FormatFloat("0.#", pupil_.WavelengthNm), JoinStrings(wavelengths, " / "));
    if (!options_.FitPlanePositions)
      AppendWarning(d_.Warnings, "planes at different wavelengths: a chromatic focus shift (refractor) is not "
                                 "modelled - give the planes of the other wavelengths a Sigma z and enable the "
                                 "position corrections");
  } else {
    wavelengthText = Format("common wavelength %s nm", FormatFloat("0.#", pupil_.WavelengthNm));
  }
  d_.FixedText = Format("piston and tilt fixed at 0; calibrated positions; %s; pupil D %s mm, obstruction %s; "
                        "propagation %s; criterion %s; variance %s; shifts %s",
                        wavelengthText, FormatFloat("0.###", pupil_.DiameterMm),
                        FormatFloat("0.###", pupil_.Obstruction),
                        options_.Propagation == dpmFresnel ? "Fresnel (L = f + z)" : "focal scale (L = f, as DM)",
                        CriterionText(options_.Criterion), VarianceModelText(options_.VarianceModel),
                        options_.FitShifts ? "fitted per plane" : "fixed");
  d_.ComputeBackend = s.Propagator->BackendName();
  d_.ComputeDetail = s.Propagator->UsesGpu() && d_.ComputeBackend.find("FP32") != std::string::npos
                         ? "FP32 (GPU), photometry and optimiser FP64"
                         : "FP64";
}

void TCoreFitRun::RunChecks() {
  TSolver& s = *solver_;
  // Reference astigmatism for the disc shapes: from the pair start of this run if there was one,
  // else from the options, else NaN. An option value of 0 counts as not given.
  const double sorAstigmatism = !std::isnan(d_.StartAstigmatismNm) ? d_.StartAstigmatismNm
                                : options_.SorStartAstigmatismNm > 0.0 ? options_.SorStartAstigmatismNm
                                                                       : kNaN;
  TPlaneGeometryArray current;
  // Read back from the propagator because geometries_ still holds the start values.
  for (std::int32_t k = 0; k < count_; ++k) current.push_back(s.Propagator->GetGeometry(k));
  CheckDiscShapes(planes_, used_, s.Prepared, current, sorAstigmatism, pupil_, options_, s.ModeN, s.ModeM,
                  finalModel_, fits_, d_);
  DiffractionProfileMark("  disc shapes checked");
  CheckResidualSymmetry(s, finalModel_, pupil_, options_.AmplitudeOrder, d_);
  DiffractionProfileMark("  residual symmetry checked");
}

// The fit once more without each plane in turn, from the joint solution;
// the joint fit itself stays.
void TCoreFitRun::LeaveOneOut() {
  TSolver& s = *solver_;
  const TDoubleVector saved = finalModel_;
  const TDoubleVector savedAxes = s.CurrentAxes();
  std::vector<std::string> parts;
  try {
    for (std::int32_t k = 0; k < count_; ++k) {
      ReportDiffractionStep(Format("leave-one-out %d / %d ...", k + 1, count_));
      TPreparedPlaneArray without = s.Prepared;
      // Weight 0 takes the plane out of the fit but keeps its row, so the indices stay valid and
      // looFits[k] shows how well the other planes predict it.
      without[k].Weight = 0.0;
      s.Objective.reset();
      s.Objective = std::make_unique<TMultiPlaneObjective>(s.Propagator.get(), s.Pupil, without, s.ModeN, s.ModeM,
                                                           s.Settings);
      s.HandOver();
      // Each fit begins at the joint solution and not at the previous result, so the reported
      // wavefront changes do not depend on the order of the planes.
      TDoubleVector x = saved;
      std::int32_t iterations = 0, evaluations = 0;
      std::string reason;
      MinimizeLBFGS([&s](const TDoubleVector& v, TDoubleVector& g) { return s.EvalCoefs(v, g); }, x,
                    options_.MaxIterations, 5.0, 1e-7, 1e-4, iterations, evaluations, reason);
      TPlaneFitArray looFits;
      s.Objective->Evaluate(x, looFits);
      parts.push_back(Format("without %s: its chi^2/nu %s (joint fit %s), wavefront change %s nm RMS",
                             planes_[used_[k]].Name, FormatFloat("0.000", looFits[k].ReducedChi2),
                             FormatFloat("0.000", fits_[k].ReducedChi2),
                             FormatFloat("0.00", CoefficientDistance(x, saved))));
      s.Objective.reset();
    }
  } catch (const EDiffractionCancelled&) {
    stopped_ = true;  // the joint fit stands; the checks of the planes left out that ran are kept
  }
  d_.LeaveOneOutText = JoinStrings(parts, "; ");
  // The loop has released the objective, so the solver is set up again at the target order with
  // the joint coefficients, then with their star centres. Clearing Z(2,0) comes last and returns
  // to the state that TakeFittedModel left.
  s.Coefficients = saved;
  s.SetOrder(target_);
  s.SetAxes(savedAxes);
  if (!calibrated_ && z20_ >= 0) s.Coefficients[z20_] = 0.0;
}

// The wavefront of the fitted modes on a square map, and its annular
// Zernike fit with the chosen terms removed.
void TCoreFitRun::MakeOutputMap() {
  // Radius 0 becomes 100. The map is then 205 x 205 with its centre at 102, which leaves a margin
  // of two pixels around the circle.
  const std::int32_t radius = options_.OutputRadiusPx < 1 ? 100 : options_.OutputRadiusPx;
  const std::int32_t size = 2 * radius + 5;
  const double centre = (size - 1) / 2.0;
  const TByteMask mask = MakeAnnularMask(size, size, centre, centre, radius, radius * pupil_.Obstruction);
  TDoubleImage map(size, size, 0.0);
  for (std::int32_t r = 0; r < size; ++r)
    for (std::int32_t c = 0; c < size; ++c) {
      if (!mask[r][c]) continue;
      const double x = (c - centre) / radius, y = (r - centre) / radius;
      const double rho = std::hypot(x, y), theta = std::atan2(y, x);
      double v = 0.0;
      // Sums the reported coefficients, so an unknown focus offset does not appear in the map.
      for (std::size_t k = 0; k < d_.Coefficients.size(); ++k)
        v += d_.Coefficients[k] * PupilZernike(d_.ModeN[k], d_.ModeM[k], rho, theta);
      map[r][c] = v;
    }
  result_.SORMap = map;
  result_.Mask = mask;
  TModeRemovals removals;
  removals.Tilt = options_.RemoveTilt;
  removals.Defocus = options_.RemoveDefocus;
  removals.Coma = options_.RemoveComa;
  removals.Astigmatism = options_.RemoveAstigmatism;
  removals.Spherical = options_.RemoveSpherical;
  TDoubleImage allModes;
  FitAnnularZernikes(map, mask, target_, removals, result_.Zernikes, allModes, result_.ModalMap, result_.RMS,
                     result_.PV, result_.RMSIncluded, result_.PVIncluded);
  if (options_.Autocollimation) ApplyAutocollimationCorrection(result_);
}

void TCoreFitRun::Finish() {
  d_.ElapsedMs = OrvoTimeMs() - startMs_;
  // The exception carries the result and the diagnostics, so both must be complete, elapsed time
  // included, before it is thrown. A stopped run does not return normally.
  if (stopped_) throw EDiffractionStopped(result_, d_);
}

}  // namespace

// Hook for the pair start. Until another function is assigned it reports failure; if it is
// cleared, StartFromGivenOrSor calls the default itself.
TSorStartFunction StartFromSorPair = DefaultSorStart;

double AstigmatismRms(const TDiffractionDiagnostics& d) {
  double sum = 0.0;
  for (std::size_t k = 0; k < d.ModeN.size() && k < d.ModeM.size() && k < d.Coefficients.size(); ++k)
    if (d.ModeN[k] == 2 && std::abs(d.ModeM[k]) == 2) sum += d.Coefficients[k] * d.Coefficients[k];
  return std::sqrt(sum);
}

void RunCoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                const TDiffractionOptions& options, TDiffractionDiagnostics& d) {
  TCoreFitRun(result, planes, pupil, options, d).Run();
}

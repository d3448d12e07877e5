/*
 * Runs a diffraction fit of an INTRA/EXTRA pair and formats its report. A TAdvancedRun lives for a
 * single solve: it obtains a start wavefront from the SOR road, builds the optical model and its
 * modes, compares the model's disc edges with the images, and then searches mode amplitudes on the
 * GPU or, failing that, the CPU. The steps pass their data through members, mainly state_, sim_
 * and start_, so Run's order is binding. The result is the fitted wavefront if the joint objective
 * fell, else the SOR start. The caller's diagnostics record is filled along the way, and
 * AdvancedScaleReportText later reads nothing else from the solve.
 */
#include "RoddierAdvancedReconstruction.h"

#include <cmath>
#include <limits>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedSearch.h"
#include "RoddierCudaBackend.h"
#include "RoddierProfiler.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

namespace {

// Marks a memory figure as unknown; 0 would read as a measurement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "%.0f", or "-" for a value that is not known (NaN or negative).
std::string MiBText(double value) { return std::isnan(value) || value < 0 ? std::string("-") : Format("%.0f", value); }

std::string Exponent(double value, int digits) { return FloatToStrF(value, TFloatFormat::ffExponent, digits, 2); }

// One diffraction fit: the SOR start, the model of both planes, the mode
// search on the device or the CPU and the figures of each step.
class TAdvancedRun {
 public:
  TAdvancedRun(const TAdvancedInputs& in, const TAdvancedFitPair* fit, TAdvancedDiagnostics& d)
      : in_(in), fit_(fit), d_(d) {}

  void Run(TWavefrontResult& result);

 private:
  void Begin();
  // The start: the SOR road, without autocollimation (applied at the end).
  void StartFromSOR();
  void RefineStart();
  void SetUpModel();
  void BuildBasis();
  // The model's discs against the images' before any search: a model of
  // another scale than the images would be fitted by aberrations.
  void CheckGeometry();
  void KeepStartWithoutSearch(TWavefrontResult& result);
  // The GPU attempt; any problem leaves a reason and the CPU takes over.
  void AcquireDevice();
  void SetObjective();
  void StartCpuSearch(const std::string& why);
  // The search on the device; false sends it to the CPU.
  bool SearchOnDevice();
  void Search();
  // The tilt the search added to the start (on the whole-pixel pair).
  void RemoveSearchedTilt();
  void ChooseResult(TWavefrontResult& result);
  void RecordCosts();

  const TAdvancedInputs in_;
  const TAdvancedFitPair* fit_;  // null: the search fits the registered pair
  // The caller's record, written as the steps proceed, so after an exception it shows how far the
  // solve came.
  TAdvancedDiagnostics& d_;

  // Readings taken in Begin. The profiler's totals are running ones, so the costs of this solve
  // are differences against these.
  double t0_ = 0, objective0_ = 0;
  std::int64_t ffts0_ = 0;
  std::int32_t sign_ = 1;
  // The SOR result. It is moved out when it becomes the final result, so nothing may read it after
  // that.
  TWavefrontResult start_;
  // Holds the active pixel list, the modes, the current wavefront and the objective with its two
  // plane errors; the CPU and device searches both leave their outcome here.
  TModeSearchState state_;
  TDoubleImage normalizedIntra_, normalizedExtra_;
  // The wavefront before the search, kept to measure how much tilt the search added.
  TDoubleImage startWavefront_;
  TSimContext sim_;
  // Null means that the CPU does the search.
  TRoddierCudaContextPtr context_;
  std::string reason_;
  bool gpuSearched_ = false;
};

// The result argument is written in KeepStartWithoutSearch or ChooseResult, so an exception raised
// by an earlier step leaves it as the caller passed it.
void TAdvancedRun::Run(TWavefrontResult& result) {
  Begin();
  StartFromSOR();
  RefineStart();
  SetUpModel();
  BuildBasis();
  // Set before the geometry check, because that path never asks for a device and its report must
  // still show the GPU figures as unknown.
  d_.GpuNeedMiB = d_.GpuTotalMiB = d_.ContextMiB = d_.ContextFFTMiB = kNaN;
  d_.GpuFreeMiB = -1;
  CheckGeometry();
  // A mismatch of scale ends the solve without a search but not as an error: the SOR start is
  // still returned.
  if (!d_.GeometryProblem.empty()) {
    KeepStartWithoutSearch(result);
    return;
  }
  AcquireDevice();
  // Needed even when a device was acquired, since a failure in the middle of its search hands the
  // work to the CPU objective.
  SetObjective();
  if (!context_) StartCpuSearch(reason_);
  Search();
  RemoveSearchedTilt();
  // A context is kept for reuse only after a complete device search; one that failed was already
  // released in Search.
  if (gpuSearched_)
    StoreCachedAdvancedContext(context_, sim_);
  else
    context_.reset();
  // These figures belong to the wavefront as searched. Taking the added tilt out afterwards does
  // not re-evaluate them.
  d_.Evaluations = state_.Evaluations;
  d_.FinalObjective = state_.Objective;
  d_.FinalErrorIntra = state_.ErrorIntra;
  d_.FinalErrorExtra = state_.ErrorExtra;
  // The objective must fall by more than one part in 10^9, so a difference of rounding size does
  // not replace the SOR result.
  d_.Improved = d_.FinalObjective < d_.InitialObjective * 0.999999999;
  ChooseResult(result);
  RecordCosts();
}

void TAdvancedRun::Begin() {
  TAdvancedDiagnostics& d = d_;
  // Cleared before anything can raise, so figures of an earlier solve cannot remain in a record
  // that is used again.
  d = TAdvancedDiagnostics{};
  d.BackendText = "CPU";
  t0_ = ProfileClockMs();
  objective0_ = ProfileInclusiveMs(ppDMObjective);
  ffts0_ = ProfileFFTCount();

  ValidateAdvancedInput(in_.Intra, in_.Extra, in_.Mask, in_.Instrument, in_.Calibration, in_.Options);
  sign_ = in_.Options.DefocusSign < 0 ? -1 : 1;
  d.IntraDefocusMm = ResolvePlaneDefocus(in_.Options.IntraDefocusMm, in_.Calibration.DefocusMm);
  d.ExtraDefocusMm = ResolvePlaneDefocus(in_.Options.ExtraDefocusMm, in_.Calibration.DefocusMm);
  // The planes lie on opposite sides of focus. With magnitudes 2 and 3 mm, sign +1 gives -2 and
  // +3, and sign -1 gives +2 and -3.
  d.IntraPlaneDefocusMm = -sign_ * d.IntraDefocusMm;
  d.ExtraPlaneDefocusMm = sign_ * d.ExtraDefocusMm;
}

// Solves the registered pair, also when a whole-pixel pair was passed for the search. The solver's
// figures are read straight after the call, before RefineStart does further work on the start.
void TAdvancedRun::StartFromSOR() {
  TAdvancedDiagnostics& d = d_;
  start_ = ReconstructRoddier(in_.Intra, in_.Extra, in_.Mask, in_.Calibration.ScaleNm, in_.Options.SORIterations,
                              in_.Options.SOROmega, in_.Options.ZernikeOrder, ModeRemovals(in_.Options), false);
  // Counted from the start of the solve, so it includes the input checks.
  d.SORMs = ProfileClockMs() - t0_;
  // This thread's solve: multi-frame pairs solve at once on several threads.
  d.SORIterations = LastSORIterations.LoadOwn();
  d.SORResidual = LastSORResidual.LoadOwn();
  d.SORSourceMean = LastSORSourceMean.LoadOwn();
  d.SORRelativeChange = LastSORRelativeChange.LoadOwn();
  d.SOROmega = LastSOROmega.LoadOwn();
}

// Changes start_ in place, so the modal fit in SetUpModel has to come later. A setting below 1
// turns the step off and leaves its report text empty.
void TAdvancedRun::RefineStart() {
  const std::int32_t forwardIterations = SORForwardIterations.load();
  if (forwardIterations < 1) return;
  TSORForwardDiagnostics forward;
  RefineSORForward(in_.Intra, in_.Extra, in_.Mask, in_.Instrument, in_.Calibration, in_.Options, forwardIterations,
                   start_, forward);
  d_.SORForwardText = forward.Summary;
  d_.SORForwardMs = forward.TimeMs;
  d_.SORForwardOutcome = forward.Outcome;
}

// Fills state_ and sim_ for the later steps: the pixel list comes first because the mean removal
// uses it, and the grid must be settled before the simulation context is built.
void TAdvancedRun::SetUpModel() {
  TAdvancedDiagnostics& d = d_;
  const TProfileScope phase(ppDMSetup);
  const double t = ProfileClockMs();
  GetMaskPixelList(in_.Mask, state_.X, state_.Y);
  // The search starts from the SOR map's annular Zernike modes up to the
  // order, not from the map itself: what the linearised transport leaves
  // outside those modes (mostly at the edge) no modal step can remove, and
  // it pulls the modes off their true values (+8 % on 80 nm of spherical
  // aberration at 34 waves, against +2 % from the modal start).
  {
    // The fit is called for the wavefront it writes into state_.Current; the coefficients and the
    // RMS and PV figures are dropped.
    TZernikeCoefficientArray coefficients;
    TDoubleImage included;
    double rms = 0, pv = 0, rmsIncluded = 0, pvIncluded = 0;
    FitAnnularZernikes(start_.SORMap, in_.Mask, in_.Options.ZernikeOrder, TModeRemovals(), coefficients, state_.Current,
                       included, rms, pv, rmsIncluded, pvIncluded);
  }
  // A constant phase does not change an intensity image, so the start is held at zero mean, as the
  // searched wavefront is at the end of Search.
  RemoveMaskedMean(state_.Current, state_.X, state_.Y);
  // Copied after the mean removal, so that the later difference against the searched wavefront
  // compares two zero-mean maps.
  CopyImage(startWavefront_, state_.Current);
  TDetectorAxes axes;
  if (fit_) {
    // Both images are compared with INTRA's size alone, which is enough because Begin has checked
    // that EXTRA and the mask share it.
    if (!fit_->Intra.SameSize(in_.Intra.Width(), in_.Intra.Height()) ||
        !fit_->Extra.SameSize(in_.Intra.Width(), in_.Intra.Height()))
      throw EOrvoError("The whole-pixel pair does not match the map.");
    axes = fit_->Axes;
    d.WholePixelPair = true;
    d.IntraAxisXPx = axes.X[0];
    d.IntraAxisYPx = axes.Y[0];
    d.ExtraAxisXPx = axes.X[1];
    d.ExtraAxisYPx = axes.Y[1];
  }
  // The model is compared with the whole-pixel pair when there is one, while the mask stays the
  // map's own.
  NormalizeObservedImage(normalizedIntra_, fit_ ? fit_->Intra : in_.Intra, in_.Mask);
  NormalizeObservedImage(normalizedExtra_, fit_ ? fit_->Extra : in_.Extra, in_.Mask);
  std::string problem;
  std::int32_t grid = 0;
  double pupilStepMm = 0.0;
  ResolveAdvancedGrid(problem, in_.Intra.Width(), in_.Intra.Height(), in_.Instrument, in_.Calibration, in_.Options,
                      grid, d.PreciseGrid, pupilStepMm, d.GridProfileText, d.FastFallback);
  // ResolveAdvancedGrid reports an unusable grid as text; a solve cannot go on without one, so
  // here it becomes an exception.
  if (!problem.empty()) throw EOrvoError(problem);
  d.FFTGrid = grid;
  BuildSimContext(sim_, in_.Intra.Width(), in_.Intra.Height(), in_.Mask, in_.Calibration, in_.Instrument, pupilStepMm,
                  grid, sign_, in_.Options, false, axes);
  d.PixelSubsamples = sim_.Subsamples;
  RecordAdvancedScale(d, in_.Intra.Width(), in_.Intra.Height(), static_cast<std::int32_t>(state_.X.size()),
                      sim_.SampleCount, grid, pupilStepMm, in_.Instrument, in_.Calibration, in_.Options);
  d.SetupMs = ProfileClockMs() - t;
}

// The last argument adds the tilt modes for a whole-pixel pair. They let the search take up the
// remaining misregistration, which RemoveSearchedTilt then keeps out of the result.
void TAdvancedRun::BuildBasis() {
  const TProfileScope phase(ppDMBasis);
  const double t = ProfileClockMs();
  BuildDMBasis(state_.Modes, in_.Mask, in_.Options.ZernikeOrder, in_.Options.OptimizeDefocus, state_.X, state_.Y,
               fit_ != nullptr);
  d_.ModeCount = static_cast<std::int32_t>(state_.Modes.size());
  d_.BasisMs = ProfileClockMs() - t;
}

// Simulates both planes from the start wavefront and compares their edges with the normalised
// images. It only records a problem; Run decides what follows.
void TAdvancedRun::CheckGeometry() {
  const TModelEdgeCheck edges =
      CheckModelEdges(normalizedIntra_, normalizedExtra_, SimulatePlaneImage(sim_, 0, state_.Current),
                      SimulatePlaneImage(sim_, 1, state_.Current), in_.Calibration.DiscRadiusPx);
  if (!edges.Passed)
    d_.GeometryProblem = Format(
        "the disc edges of the model differ from the images by %.2f px on average (half-plateau edge INTRA %.2f "
        "/ model %.2f px, EXTRA %.2f / %.2f px; tolerance %.2f px): the defocus, the focal length or the pixel "
        "size do not fit the images, or their edges are not diffracted as the model's",
        edges.OffsetPx, edges.IntraPx, edges.IntraModelPx, edges.ExtraPx, edges.ExtraModelPx, edges.TolerancePx);
}

void TAdvancedRun::KeepStartWithoutSearch(TWavefrontResult& result) {
  TAdvancedDiagnostics& d = d_;
  // BeginModeSearch evaluates the start through these functions, so they must be set first.
  SetObjective();
  BeginModeSearch(state_);
  // Initial and final figures are the same, and Improved keeps its false from Begin, so the report
  // says that the SOR result was kept.
  d.InitialObjective = d.FinalObjective = state_.Objective;
  d.InitialErrorIntra = d.FinalErrorIntra = state_.ErrorIntra;
  d.InitialErrorExtra = d.FinalErrorExtra = state_.ErrorExtra;
  d.Evaluations = state_.Evaluations;
  d.SearchStopText = "not run: " + d.GeometryProblem;
  d.Message = "DM search not run: SOR result retained (" + d.BackendText + ").";
  result = std::move(start_);
  if (in_.Options.Autocollimation) ApplyAutocollimationCorrection(result);
  d.CoefficientCount = static_cast<std::int32_t>(result.Zernikes.size());
  d.ObjectiveMs = ProfileInclusiveMs(ppDMObjective) - objective0_;
  d.FFTCount = ProfileFFTCount() - ffts0_;
  d.FFTSize = d.FFTGrid;
  d.TotalMs = ProfileClockMs() - t0_;
}

void TAdvancedRun::AcquireDevice() {
  std::string device;
  double memoryGiB = 0.0;
  bool reused = false;
  const std::int32_t activePixels = static_cast<std::int32_t>(state_.X.size());
  // The conditions run in order and stop at the first that fails, so memory is checked before a
  // context is requested, and reason_ carries the explanation to StartCpuSearch.
  if (RoddierCudaAvailable(device, memoryGiB, reason_) &&
      CheckAdvancedGpuMemory(sim_, d_.ModeCount, activePixels, d_, reason_) &&
      AcquireAdvancedCudaContext(sim_, state_.X, state_.Y, state_.Modes, state_.Current, normalizedIntra_,
                                 normalizedExtra_, context_, reason_, reused)) {
    context_->ContextMemory(d_.ContextMiB, d_.ContextFFTMiB);
    d_.ContextReused = reused;
    d_.BackendText = Format("%s: %s (%.1f GB) %s", RoddierGpuBackendName(), StringReplaceAll(device, " [Vulkan]", ""),
                            memoryGiB, RoddierGpuPrecisionName());
  }
}

// The functions capture this object and read sim_ and the normalised images at each call, so they
// must not outlive the run. They return the joint objective and pass the plane errors through the
// arguments.
void TAdvancedRun::SetObjective() {
  state_.Evaluate = [this](const TDoubleImage& wavefront, double& errorIntra, double& errorExtra) {
    return DMObjective(sim_, wavefront, normalizedIntra_, normalizedExtra_, errorIntra, errorExtra);
  };
  state_.Gradient = [this](const TDoubleImage& wavefront, double& errorIntra, double& errorExtra,
                           TDoubleImage& gradient) {
    return DMObjectiveGradient(sim_, wavefront, normalizedIntra_, normalizedExtra_, errorIntra, errorExtra, gradient);
  };
}

// Starts from state_.Current, which still holds the SOR modes after a failed device search because
// the device's wavefront is copied there only on success.
void TAdvancedRun::StartCpuSearch(const std::string& why) {
  d_.BackendText = why.empty() ? std::string("CPU") : "CPU fallback: " + why;
  BeginModeSearch(state_);
  d_.InitialObjective = state_.Objective;
  d_.InitialErrorIntra = state_.ErrorIntra;
  d_.InitialErrorExtra = state_.ErrorExtra;
}

// Runs the configured passes in one device call, then continues mode by mode through callbacks if
// convergence was asked for. On false, state_.Objective, its errors and the evaluation count may
// hold figures of the attempt, and the caller has to start the CPU search afresh.
bool TAdvancedRun::SearchOnDevice() {
  TAdvancedDiagnostics& d = d_;
  TRoddierCudaOptimizeOptions o{};
  o.Size = 80;
  o.Mode = in_.Options.Optimizer == aoAdaptiveParabolic ? 1 : 0;
  o.MaxPasses = in_.Options.DMPasses;
  o.InitialStep = in_.Options.InitialStepNm;
  o.MinStep = in_.Options.MinStepNm;
  o.PlaneRiseTolerance = 0.0005;
  o.ImproveTolerance = 0.0005;
  o.StagnationLimit = 2;
  TRoddierCudaOptimizeResult r{};
  TDoubleVector values(static_cast<std::size_t>(sim_.Width) * sim_.Height);
  // The continuation evaluates on the device too; a call that fails
  // there sends the whole search to the CPU.
  struct TDeviceFailure {};
  // The context reports failure by return value, but RunConvergenceSearch receives plain
  // functions; the exception is how a failed call gets out of it.
  TRoddierCudaContext& context = *context_;
  TModeSearchAccess device;
  device.ModeCount = static_cast<std::int32_t>(state_.Modes.size());
  // Both planes count, so a 256 x 256 map gives 131072. The factor 2 in 64 bits makes the whole
  // product 64-bit.
  device.PixelCount = 2 * static_cast<std::int64_t>(sim_.Width) * sim_.Height;
  device.Trial = [&](std::int32_t mode, double offset, double& errorIntra, double& errorExtra) {
    if (!context.EvaluateTrial(mode, offset, errorIntra, errorExtra)) throw TDeviceFailure();
    return errorIntra + errorExtra;
  };
  // Changes the wavefront held on the device, so the host copy is out of date until GetWavefront
  // is called.
  device.Apply = [&](std::int32_t mode, double offset) {
    if (!context.ApplyMode(mode, offset)) throw TDeviceFailure();
  };
  device.Evaluate = [&](double& errorIntra, double& errorExtra) {
    if (!context.EvaluateCurrent(errorIntra, errorExtra)) throw TDeviceFailure();
    return errorIntra + errorExtra;
  };
  bool searched = false;
  try {
    // The objective, errors and evaluation count are handed on so that the continuation adds to
    // them instead of starting again.
    if (context.Optimize(o, r)) {
      state_.Objective = r.FinalObjective;
      state_.ErrorIntra = r.FinalSSEIntra;
      state_.ErrorExtra = r.FinalSSEExtra;
      state_.Evaluations = r.Evaluations;
      d.Passes = r.Passes;
      if (in_.Options.SearchToConvergence)
        RunConvergenceSearch(device, in_.Options, state_.Objective, state_.ErrorIntra, state_.ErrorExtra,
                             state_.Evaluations, d);
      // Read last, so that it includes the modes applied by the continuation. A search whose
      // wavefront cannot be fetched counts as failed.
      searched = context.GetWavefront(values);
    }
  } catch (const TDeviceFailure&) {
    searched = false;
  }
  if (!searched) return false;
  // Taken from the device's own first evaluation, since Run calls StartCpuSearch only when there
  // is no context.
  d.InitialObjective = r.InitialObjective;
  d.InitialErrorIntra = r.InitialSSEIntra;
  d.InitialErrorExtra = r.InitialSSEExtra;
  d.OptimizerText = in_.Options.Optimizer == aoAdaptiveParabolic ? "adaptive parabolic (CUDA)" : "fixed step (CUDA)";
  VectorToImage(values, state_.Current);
  return true;
}

void TAdvancedRun::Search() {
  const TProfileScope phase(ppDMSearch);
  const double t = ProfileClockMs();
  if (context_) {
    gpuSearched_ = SearchOnDevice();
    if (!gpuSearched_) {
      // The error text is copied before the context that owns it is released.
      const std::string why = context_->LastError;
      context_.reset();
      StartCpuSearch(why);
    }
  }
  if (!gpuSearched_) {
    // A device attempt may have set these before it failed; they must describe the CPU search
    // alone.
    d_.Passes = 0;
    d_.SearchStopText.clear();
    RunModeSearch(state_, in_.Options, d_);
    if (in_.Options.SearchToConvergence)
      RunConvergenceSearch(CpuModeSearchAccess(state_), in_.Options, state_.Objective, state_.ErrorIntra,
                           state_.ErrorExtra, state_.Evaluations, d_);
  }
  // Applies to either search, so the wavefront handed on has zero mean over the mask.
  RemoveMaskedMean(state_.Current, state_.X, state_.Y);
  d_.SearchMs = ProfileClockMs() - t;
}

// Projects the change made by the search onto each tilt mode and subtracts it. Tilt that was
// already in the start stays.
void TAdvancedRun::RemoveSearchedTilt() {
  // Without a whole-pixel pair no tilt was searched, so there is nothing to take out.
  if (!fit_) return;
  // The tilt modes come first and the others are orthogonal to them.
  const double inv = 1.0 / static_cast<double>(state_.X.size());
  for (const TMode& mode : state_.Modes) {
    if (mode.N != 1) continue;
    double dot = 0.0;
    for (std::size_t i = 0; i < state_.X.size(); ++i) {
      const int x = state_.X[i], y = state_.Y[i];
      // The sum divided by the pixel count is the mode's amplitude, given modes of unit RMS over
      // the mask. If the search added 12 nm of a tilt mode, the mean product is 12 and -12 times
      // the mode is added.
      dot += (state_.Current[y][x] - startWavefront_[y][x]) * mode.Values[y][x];
    }
    AddScaledMode(state_.Current, mode.Values, state_.X, state_.Y, -dot * inv);
  }
}

void TAdvancedRun::ChooseResult(TWavefrontResult& result) {
  TAdvancedDiagnostics& d = d_;
  const double t = ProfileClockMs();
  TWavefrontResult chosen;
  if (d.Improved) {
    // Needs start_ intact, which holds because only the other branch moves it away.
    BuildDMResult(state_.Current, in_.Mask, in_.Options, start_, chosen);
    d.Message = "Diffraction fit improved both-plane joint objective (" + d.BackendText + ").";
  } else {
    chosen = std::move(start_);
    d.Message = "No improvement: SOR result retained (" + d.BackendText + ").";
  }
  // Done once for whichever result was chosen; the SOR start was solved without it, so both
  // candidates arrive uncorrected.
  if (in_.Options.Autocollimation) ApplyAutocollimationCorrection(chosen);
  d.CoefficientCount = static_cast<std::int32_t>(chosen.Zernikes.size());
  result = std::move(chosen);
  d.FinishMs = ProfileClockMs() - t;
}

void TAdvancedRun::RecordCosts() {
  TAdvancedDiagnostics& d = d_;
  // The device search is not split into objective and other time, so its whole duration is booked,
  // with one FFT per plane and evaluation: 150 evaluations count as 300. The CPU figures are
  // profiler differences since Begin.
  if (gpuSearched_) {
    d.ObjectiveMs = d.SearchMs;
    d.FFTCount = 2 * static_cast<std::int64_t>(d.Evaluations);
  } else {
    d.ObjectiveMs = ProfileInclusiveMs(ppDMObjective) - objective0_;
    d.FFTCount = ProfileFFTCount() - ffts0_;
  }
  d.FFTSize = d.FFTGrid;
  d.TotalMs = ProfileClockMs() - t0_;
}

}  // namespace

void ReconstructRoddier_Advanced(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                 const TByteMask& mask, const TRoddierInstrument& instrument,
                                 const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                 TAdvancedDiagnostics& diagnostics) {
  // The null pointer makes the search fit the same registered pair that the SOR start is solved
  // from.
  TAdvancedRun({intra, extra, mask, instrument, calibration, options}, nullptr, diagnostics).Run(result);
}

void ReconstructRoddier_Advanced(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                 const TByteMask& mask, const TRoddierInstrument& instrument,
                                 const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                 const TAdvancedFitPair& fit, TAdvancedDiagnostics& diagnostics) {
  // The SOR start still uses the registered images; fit supplies only the images and detector axes
  // for the search. It is held by address, which is enough because Run finishes within this
  // statement.
  TAdvancedRun({intra, extra, mask, instrument, calibration, options}, &fit, diagnostics).Run(result);
}

// Builds one line per topic and puts the prefix before each. Lines for optional steps appear only
// if their fields show that the step took place.
std::string AdvancedScaleReportText(const TAdvancedDiagnostics& d, const std::string& prefix) {
  // The flag is set by RecordAdvancedScale, so a solve that raised earlier gives an empty text
  // instead of a page of zeros.
  if (!d.ScaleValid) return std::string();
  std::vector<std::string> lines;
  lines.push_back(Format(
      "Input to the solver: %d x %d map px; camera pixel %.4f um x binning %.3f = %.4f um per loaded-image px",
      d.MapWidth, d.MapHeight, d.PixelSizeUm, d.Binning, d.EffectivePixelUm));
  lines.push_back(Format("Software scale (loaded-image px per map px): INTRA %.4f, EXTRA %.4f -> map pitch INTRA "
                         "%.4f um, EXTRA %.4f um",
                         d.IntraSamplingScale, d.ExtraSamplingScale, d.EffectivePixelUm * d.IntraSamplingScale,
                         d.EffectivePixelUm * d.ExtraSamplingScale));
  lines.push_back(Format("Pupil on the map: diameter %.2f map px, %d active map px (SOR and Zernike-fit samples)",
                         2 * d.DiscRadiusPx, d.MaskPixels));
  lines.push_back(Format("DM pupil grid: step %.5f mm, %.1f samples across the %.2f mm aperture, %d active samples, "
                         "%.3f map px per sample",
                         d.PupilStepMm, d.PupilSamplesAcross, d.ApertureMm, d.PupilSamples, d.MapPxPerPupilSample));
  // The scales multiply in a chain: 0.6875 map px at 1.5 loaded px per map px is 1.031
  // loaded-image px, and with binning 2 it is 2.063 sensor px.
  lines.push_back(Format("One DM pupil sample = %.3f loaded-image px INTRA / %.3f EXTRA = %.3f / %.3f sensor px (x "
                         "binning)",
                         d.MapPxPerPupilSample * d.IntraSamplingScale, d.MapPxPerPupilSample * d.ExtraSamplingScale,
                         d.MapPxPerPupilSample * d.IntraSamplingScale * d.Binning,
                         d.MapPxPerPupilSample * d.ExtraSamplingScale * d.Binning));
  // The small margin absorbs rounding when the pupil step is exactly one map pixel, which
  // ResolveAdvancedGrid chooses if the disc diameter alone sets the step.
  lines.push_back(std::string("DM pupil grid is ") +
                  (d.MapPxPerPupilSample <= 1.000000001
                       ? "not coarser than the map: samples are interpolated bilinearly from the map, no added "
                         "pupil detail"
                       : "coarser than the map: map detail finer than one sample is not seen by the DM objective"));
  // The field is grid times step, which equals the FFT period: 2048 x 0.78125 um is 1600 um.
  lines.push_back(Format("FFT grid: %d x %d (profile %s; requested %s; precise grid %d; limit auto %d / manual %d); "
                         "detector-plane step %.4f um, field %.1f um",
                         d.FFTGrid, d.FFTGrid, d.GridProfileText, d.GridRequestText, d.PreciseGrid,
                         kAdvancedAutoGridLimit, kAdvancedManualGridLimit, d.DetectorStepUm,
                         d.FFTGrid * d.DetectorStepUm));
  // The largest grid allowed, 4096, gives 256 MiB at 16 bytes per cell and 128 MiB at 8.
  const double cells = static_cast<double>(d.FFTGrid) * d.FFTGrid;
  lines.push_back(Format("FFT buffer: %.0f MiB complex FP64 (%.0f MiB FP32 on GPU), without FFT library workspace",
                         cells * 16 / 1048576.0, cells * 8 / 1048576.0));
  if (d.PixelSubsamples < 2)
    lines.push_back(Format("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: bilinear point "
                           "sample at the pixel centre (no pixel integration)",
                           d.IntraFFTSamplesPerPx, d.ExtraFFTSamplesPerPx));
  else
    lines.push_back(Format("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: pixel "
                           "integration, mean of %dx%d bilinear samples per pixel",
                           d.IntraFFTSamplesPerPx, d.ExtraFFTSamplesPerPx, d.PixelSubsamples, d.PixelSubsamples));
  lines.push_back("FFT padding only refines the detector-plane grid; the pupil detail is set by the DM pupil grid and "
                  "the map");
  // On the whole-pixel pair the tilt is searched too.
  const std::string searched =
      d.WholePixelPair ? Format("n = 1..%d, no piston, searched tilt left out of the result", d.ZernikeOrder)
                       : Format("n = 2..%d, no piston/tilt", d.ZernikeOrder);
  lines.push_back(Format("Parameters: radial order %d; DM optimized modes %d (%s, defocus %s); reported Zernike "
                         "coefficients %d",
                         d.ZernikeOrder, d.ModeCount, searched,
                         std::string(d.DefocusModeIncluded ? "included" : "excluded"), d.CoefficientCount));
  if (d.WholePixelPair)
    lines.push_back(Format("DM images: the loaded pair moved by whole pixels (no interpolation); detector axis from "
                           "the map centre INTRA %+.3f / %+.3f px, EXTRA %+.3f / %+.3f px",
                           d.IntraAxisXPx, d.IntraAxisYPx, d.ExtraAxisXPx, d.ExtraAxisYPx));
  lines.push_back(Format("Start SOR: %d iterations, omega %s (%s), relative residual of the Neumann-Poisson system %s "
                         "%s, incompatible source mean %s, last relative sweep change %s",
                         d.SORIterations, FormatFixed(d.SOROmega, 4), SOROmegaSettingText(),
                         Exponent(d.SORResidual, 3), SORConvergenceText(d.SORResidual),
                         Exponent(d.SORSourceMean, 3), Exponent(d.SORRelativeChange, 3)));
  if (!d.SORForwardText.empty()) lines.push_back(Format("%s (%.1f s)", d.SORForwardText, d.SORForwardMs / 1000));
  lines.push_back(Format("DM search: objective %s -> %s (%s), %d passes, %d model evaluations",
                         Exponent(d.InitialObjective, 5), Exponent(d.FinalObjective, 5),
                         std::string(d.Improved ? "improved" : "not improved, SOR result kept"), d.Passes,
                         d.Evaluations));
  if (!d.SearchStopText.empty()) lines.push_back("DM search stopped: " + d.SearchStopText);
  // NaN here means that no memory estimate was made, as after a failed geometry check, and the
  // line is left out. The other figures may be unknown singly and then print as "-".
  if (!std::isnan(d.GpuNeedMiB))
    lines.push_back(Format("GPU memory: estimate %.0f MiB; context %s MiB (FFT work area %s MiB); free %s of %s MiB",
                           d.GpuNeedMiB, MiBText(d.ContextMiB), MiBText(d.ContextFFTMiB), MiBText(d.GpuFreeMiB),
                           MiBText(d.GpuTotalMiB)));
  if (d.FastFallback)
    lines.push_back(Format("Fallback: precise FFT grid %d > %d (memory budget %.0f MiB), fast profile used",
                           d.PreciseGrid, kAdvancedAutoGridLimit, kAdvancedGridBudgetMiB));
  // Depends on the wording of StartCpuSearch, which puts "CPU fallback: " before a reason;
  // changing that text would change which line is printed.
  if (LowerCase(d.BackendText).find("fallback") != std::string::npos)
    lines.push_back("Fallback: " + d.BackendText);
  else
    lines.push_back("Backend: " + d.BackendText);
  std::string text;
  for (const std::string& line : lines) text += prefix + line + "\n";
  return text;
}

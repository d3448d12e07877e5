#pragma once
// What every multi-plane computation shares: the process-wide stop request
// with its exception, the progress callback, the timing trace of
// RODDIER_MP_PROFILE, the list of fitted Zernike modes, the L-BFGS
// minimiser and TSolver, which packs the wavefront coefficients and the
// joint parameters (plane axes, position corrections, blur, pupil amplitude,
// coma slope) into one vector with their priors; and the solver's small
// shared routines.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionEnvironment.h"
#include "DiffractionObjective.h"
#include "DiffractionPlan.h"
#include "DiffractionPropagator.h"
#include "ImageTypes.h"
#include "OrvoError.h"
#include "RoddierCore.h"

class EDiffractionCancelled : public EOrvoError {
 public:
  EDiffractionCancelled() : EOrvoError("Calculation stopped by the user.") {}
};

class TDiffractionStoppedFit;

// A stop request during the optimisation of a fit: the fit keeps the best
// wavefront it reached, as a result with its diagnostics (StopReason
// "stopped by the user after N evaluations", a reliability LOW warning).
// Copies share the result.
class EDiffractionStopped : public EDiffractionCancelled {
 public:
  EDiffractionStopped(const TWavefrontResult& result, const TDiffractionDiagnostics& diagnostics);
  const TWavefrontResult& Result() const;
  const TDiffractionDiagnostics& Diagnostics() const;

 private:
  std::shared_ptr<const TDiffractionStoppedFit> fit_;
};

// Marks diagnostics of a stopped fit: StopReason "stopped by the user after
// N evaluations" (N = Evaluations) and the warning "reliability LOW: ..." in
// place of an earlier one.
void MarkStoppedFit(TDiffractionDiagnostics& diagnostics);

// A profile file that cannot be written.
class EDiffractionProfileError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

// Set by the GUI thread (Stop, the batch stop file, the job watch), read by
// the solving thread: atomic.
extern std::atomic<bool> DiffractionCancelRequested;

using TDiffractionProgress = std::function<void(const std::string&)>;
// Changed only while no worker runs; called on the solving thread.
extern TDiffractionProgress DiffractionProgress;

// Stop checks made so far in the process, one at every progress step and
// before every evaluation: how far a fit has come, for a watcher on another
// thread.
extern std::atomic<std::int64_t> DiffractionStepCount;

// One accepted step of the minimiser inside TSolver::Optimize.
struct TDiffractionStepReport {
  std::int32_t Order = 0;        // radial order of the optimisation
  std::int32_t Round = 0;        // round at that order, from 1
  std::int32_t Rounds = 0;
  std::int32_t Step = 0;         // accepted steps of the round
  std::int32_t Evaluations = 0;  // criterion evaluations of the fit so far
  double Criterion = 0.0;        // J after the step
  double ElapsedSeconds = 0.0;   // since the fit started
  double LeftSeconds = 0.0;      // at most, for the rest of this order: the iteration limit at the pace so far
};
// "order %d, round %d/%d: step %d, %d evaluations, J %s, %s s; at most %s s
// left at this order".
std::string DiffractionStepText(const TDiffractionStepReport& report);
using TDiffractionStepProgress = std::function<void(const TDiffractionStepReport&)>;
// Set and cleared like DiffractionProgress; called on the solving thread.
extern TDiffractionStepProgress DiffractionStepProgress;

// Raises EDiffractionCancelled when a stop was requested; counts the check.
void CheckDiffractionCancel();

// One line "%9.3f  +%8.3f  %s" (seconds since the first mark, since the
// previous mark, Text) when RODDIER_MP_PROFILE, read at the first mark of
// the process, is set: "1" writes to standard error, another value appends
// to that file. Raises EDiffractionProfileError when the file cannot be
// written. Callable from any thread.
void DiffractionProfileMark(const std::string& text);

// (n, m) for n = 2 .. Order, m = -n, -n + 2, .., n; returns the count.
std::int32_t DiffractionModeList(std::int32_t order, TIntArray& n, TIntArray& m);

// Function value at X with its gradient G.
using TEvalFunction = std::function<double(const TDoubleVector& x, TDoubleVector& g)>;

// Limited-memory BFGS (8 pairs) with a backtracking line search; returns the
// value at the final X. Reason: "iteration limit", "no variables", "zero
// gradient", "line search failed (minimum within rounding)", "converged
// (relative decrease)" or "converged (step)". Checks the stop request before
// every evaluation; X holds the last accepted point also when the request
// (or another error of Eval) ends the search. OnStep, when given, hears of
// every accepted step (the point, iterations and evaluations so far, the
// value).
using TStepFunction =
    std::function<void(const TDoubleVector& x, std::int32_t iterations, std::int32_t evaluations, double value)>;
double MinimizeLBFGS(const TEvalFunction& eval, TDoubleVector& x, std::int32_t maxIterations, double initialStep,
                     double relTol, double stepTol, std::int32_t& iterations, std::int32_t& evaluations,
                     std::string& reason, const TStepFunction& onStep = {});

// The joint fit at a given radial order. The core fit fills the fields and
// calls SetOrder / Optimize; the solver owns the propagator and the
// objective.
class TSolver {
 public:
  TSolver();
  ~TSolver();
  TSolver(const TSolver&) = delete;
  TSolver& operator=(const TSolver&) = delete;

  std::unique_ptr<TMultiPlanePropagator> Propagator;
  std::unique_ptr<TMultiPlaneObjective> Objective;
  TPupilModel Pupil;
  TPreparedPlaneArray Prepared;
  TObjectiveSettings Settings;
  TPlaneGeometryArray InitialGeometry;
  TDoubleVector Coefficients;  // nm per mode
  TIntArray ModeN;
  TIntArray ModeM;
  std::int32_t Evaluations = 0;
  bool FitShifts = false;
  TDoubleVector ShiftScale;  // per plane, nm of tilt per pixel of shift
  bool FitPositions = false;
  TDoubleVector PositionZ20;    // per plane, nm
  TDoubleVector PositionSigma;  // per plane, nm; 0 = fixed
  double Z20PerMm = 0.0;
  bool BlurEnabled = false;
  TDoubleVector Blur;  // Sxx, Syy, Sxy per plane
  std::vector<bool> BlurFixed;
  bool AmplitudeEnabled = false;
  TIntArray AmplitudeN;
  TIntArray AmplitudeM;
  TDoubleVector AmplitudeCoefficients;
  bool ComaEnabled = false;
  TDoubleVector ComaSlope = {0.0, 0.0};  // nm per mm
  double ComaScale = 0.1;                 // mean |z| in mm, at least 0.1
  double StartMs = 0.0;                   // wall clock at creation, for the step reports
  // The accepted step of Optimize with the lowest criterion so far: its
  // order and its packed parameters (PackJoint, or the coefficients alone).
  double BestValue = 0.0;
  std::int32_t BestOrder = 0;
  TDoubleVector BestX;

  void SetOrder(std::int32_t order);
  std::int32_t ComaCount() const;
  std::int32_t AmpCount() const;
  std::int32_t BlurCount() const;
  std::int32_t PositionCount() const;
  double PriorValue() const;
  double EvalCoefs(const TDoubleVector& x, TDoubleVector& g);
  void SetAxes(const TDoubleVector& axes);
  TDoubleVector CurrentAxes() const;
  double EvalShifts(const TDoubleVector& axes, TDoubleVector& g);
  double Value();
  double EvalJoint(const TDoubleVector& x, TDoubleVector& g);
  // A stop request leaves the coefficients and joint parameters at the
  // last accepted step and passes on.
  double Optimize(std::int32_t order, std::int32_t maxIterations, std::int32_t rounds, std::string& reason);
  // Back to the best accepted step (BestX), when there is one: after a stop,
  // the best wavefront the fit reached.
  void RestoreBest();

  bool JointActive() const;
  TDoubleVector PackJoint() const;
  // Stores the joint parameters of X (not the coefficients) and hands them to
  // the objective.
  void UnpackJoint(const TDoubleVector& x);
  // Hands the joint parameters that are on to the objective.
  void HandOver();

 private:
  TDoubleVector EffectiveBlur() const;
};

// --- Shared routines of the solver ---------------------------------------

// Stop check, timing mark, then the progress callback (when set).
void ReportDiffractionStep(const std::string& text);
// Appends Add with "; " between (nothing when Add is empty).
void AppendWarning(std::string& text, const std::string& add);
bool IsFiniteValue(double value);
// Centroid (column X, row Y) of the pixels more than 5 sigma above the
// median of the 3-pixel border band; false with NaN when there is none.
bool CentroidAboveBackground(const TDoubleImage& image, double& x, double& y);
// Euclidean distance over the indices of A (B at least as long).
double CoefficientDistance(const TDoubleVector& a, const TDoubleVector& b);
// The plane's own wavelength (nm) when positive, else the pupil's.
double PlaneWavelength(const TMeasurementPlane& plane, const TPupilModel& pupil);
// Sorts the first Count values ascending.
void SortValues(TDoubleVector& values, std::int32_t count);
// Gauss-Jordan with partial pivoting; false for a pivot below 1e-9. B gets
// the solution, A is destroyed.
bool SolveLinearSystem(std::vector<TDoubleVector>& a, TDoubleVector& b);
std::string IfText(bool condition, const std::string& text);
// One defocused plane fits far worse than the others: the largest reduced
// chi^2 above 100 and above 10 x the smallest.
bool PlaneDominates(const TDiffractionDiagnostics& diagnostics);
// Uniform variances ~ (disc radius x disc level)^2 for the defocused planes
// of at least 10 px disc radius, so that each weighs about the same.
void BalancedPlaneWeights(TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                          const TPupilModel& pupil, std::string& text);

// --- Noise model ------------------------------------------------------------

// One core fit of the wavefront to the planes (RunCoreFit, or a stand-in).
using TCoreFitFunction = std::function<void(TWavefrontResult& result, const TMeasurementPlaneArray& planes,
                                            const TPupilModel& pupil, const TDiffractionOptions& options,
                                            TDiffractionDiagnostics& diagnostics)>;

// The image estimate of the noise law over the enabled planes, prepared with
// the background model; an error of the preparation becomes FailReason.
TNoiseFit EstimateNoiseFromPlanes(const TMeasurementPlaneArray& planes, const TPupilModel& pupil);
std::string NoiseFitText(const TNoiseFit& fit);
// The gain variance model or the Poisson-Gauss criterion.
bool UsesGainNoiseModel(const TDiffractionOptions& options);
// Enabled planes whose Gain is not positive.
std::int32_t PlanesWithoutGain(const TMeasurementPlaneArray& planes);
// Those planes get Gain 1 / b and ReadNoise sqrt(a) / b of Fit.
TMeasurementPlaneArray PlanesWithEstimatedGain(const TMeasurementPlaneArray& planes, const TNoiseFit& fit);
// False when b agrees within 5 % and a within 15 %.
bool NoiseFitChanged(const TNoiseFit& previous, const TNoiseFit& next);
// The options that start from the solution of Diagnostics ("given" start);
// with an unknown focus offset its Z(2,0) holds the offset again.
TDiffractionOptions WarmStartOptions(const TDiffractionOptions& options, const TDiffractionDiagnostics& diagnostics,
                                     const TPupilModel& pupil);
// The core fit, or, when the gain of some plane must be estimated for the
// noise model, up to three core fits, each with the gain found in the
// residuals of the one before. Exceptions of the core fit pass unchanged.
void FitNoiseModel(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                   const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);
// The chain of FitNoiseModel over the given core fit.
void FitNoiseChain(const TCoreFitFunction& coreFit, TWavefrontResult& result, const TMeasurementPlaneArray& planes,
                   const TPupilModel& pupil, const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);

// --- Core fit -------------------------------------------------------------------

// One joint fit: plan, plane preparation, propagator and solver, the start
// (given, SOR pair or low-order multi-start), the order schedule up to the
// target, the diagnostics, optional leave-one-out fits and the output map.
// Raises "Multi-plane reconstruction: " + the message for invalid planes, a
// failed plan or a failed "sor" start; passes every other exception
// (EDiffractionCancelled too) after freeing the solver.
void RunCoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);
// Z(2,0) in nm of a 1 mm position change: D^2 / (f^2 16 sqrt 3) 10^6.
double Z20PerMmOf(const TPupilModel& pupil);
// sqrt(sum c^2) of the fitted Z(2,+-2).
double AstigmatismRms(const TDiffractionDiagnostics& diagnostics);

// The SOR start from an INTRA/EXTRA pair of the fit planes: true with Coefs
// (one per mode of ModeN / ModeM) and the start text, or false with the
// reason. Its body runs the multi-frame engine, which lies above this
// folder, so the program sets it at start-up; the default fails with "SOR
// start failed: multi-frame analysis not available".
using TSorStartFunction =
    std::function<bool(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                       std::int32_t order, const TIntArray& modeN, const TIntArray& modeM, TDoubleVector& coefs,
                       std::string& text)>;
extern TSorStartFunction StartFromSorPair;

// --- Reliability checks ---------------------------------------------------------

// Second moments of the disc (pixels above half the 97th percentile over the
// background) of a prepared plane: elongation (e1, e2), equivalent radius
// (px) and the elongation noise from the two checkerboard halves. False for
// fewer than 100 valid pixels or a disc below 10 px radius, and with Cut set
// when the disc touches the two outermost rows or columns.
bool DiscMoments(const TPreparedPlane& plane, double& e1, double& e2, double& radius, double& noise, bool& cut);
// Column and row in a plane's image of the pupil point (x, y), in pupil
// radii; the defocused pupil image is inverted.
void PupilToDetector(const TPlaneGeometry& geometry, const TPupilModel& pupil, double x, double y, double& column,
                     double& row);
// Bilinear value at (column, row); false outside the map or next to a NaN.
bool SampleMap(const TDoubleImage& map, double column, double row, double& value);

// Checks run inside the core fit after its last optimisation, in this order.
void CheckDiscShapes(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes,
                     const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                     double startAstigmatismNm, const TPupilModel& pupil, const TDiffractionOptions& options,
                     const TIntArray& modeN, const TIntArray& modeM, const TDoubleVector& coefs,
                     const TPlaneFitArray& fits, TDiffractionDiagnostics& diagnostics);
void CheckResidualSymmetry(TSolver& solver, const TDoubleVector& coefs, const TPupilModel& pupil,
                           std::int32_t amplitudeOrder, TDiffractionDiagnostics& diagnostics);

// Driver step after the first fit: a copy of Planes whose masks lose a
// circle of DefectRadiusPx around every edge defect that Diagnostics (of
// that fit) places in each fit row's plane. True with Masked set when the
// defect lists are consistent (also when no row had a radius); false leaves
// Masked untouched. Planes and Masked may be the same array.
bool MaskPupilEdgeDefects(const TMeasurementPlaneArray& planes, const TDiffractionDiagnostics& diagnostics,
                          TMeasurementPlaneArray& masked);

// Driver step: refits twice from the result in Diagnostics, with the weights
// of the planes at z > 0, then at z < 0, tripled, and writes
// WeightCheckChangeNm, ReliabilityText and a warning. The refits' own
// results stay local; their exceptions pass.
void CheckPlaneWeights(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                       const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);
// The same with another refit (tests).
void CheckPlaneWeightsWith(const TCoreFitFunction& refit, const TMeasurementPlaneArray& planes,
                           const TPupilModel& pupil, const TDiffractionOptions& options,
                           TDiffractionDiagnostics& diagnostics);
// The verdict of the weight check from its two changes (nm RMS without
// Z(2,0)): WeightCheckChangeNm, ReliabilityText and the warning appended to
// Warnings. A NaN change counts as above 10 nm.
void RatePlaneWeightCheck(double change1, double change2, TDiffractionVarianceModel varianceModel,
                          TDiffractionDiagnostics& diagnostics);

// --- Reconstruction driver ------------------------------------------------------

// The public entry of the multi-plane solver: position check or scaling and
// pupil from the discs, the first fit, an optional second pass with the
// remeasured pupil and masked edge defects, up to three pupil amplitude
// passes from the even residual, and the plane weight check. Returns the
// result of the last fit pass; none of the inputs changes. Raises
// EDiffractionCancelled on a stop request and passes on every exception of a
// fit pass.
TWavefrontResult ReconstructDiffraction(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                        const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);

// --- Diagnostic dumps ---------------------------------------------------------

// Writes "plane%d_data.fits", "plane%d_model.fits", "plane%d_residual.fits"
// per fit row and "geometry.txt" into Folder (created with its parents).
// FitPlanes holds the index into Planes of each fit row. Raises when a file
// cannot be written.
void DumpPlanes(const std::string& folder, TSolver& solver, const TMeasurementPlaneArray& planes,
                const TIntArray& fitPlanes);
// A FITS image of 64-bit floats, first image row first ("ROWORDER"),
// replacing an existing file; raises when it cannot be written.
void WriteDumpFits(const std::string& fileName, const TDoubleImage& image);

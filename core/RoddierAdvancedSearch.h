#pragma once
// The DM mode search: a coordinate search that changes the wavefront one
// mode at a time until the pair objective (sum of the INTRA and EXTRA plane
// errors) stops improving. Two schedules: one common step halved when a pass
// gains too little (aoFixedStep), or a step per mode with a parabolic
// estimate of the best step (aoAdaptiveParabolic).
//
// A trial is accepted only when it lowers the objective and neither plane
// error rises by more than 0.05 % over that of the current wavefront, so
// one plane is never traded for the other.
#include <cstdint>
#include <functional>

#include "ImageTypes.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedOptions.h"

// The objective of a wavefront on the map, with both plane errors; the
// driver binds DMObjective of its model to it, tests a stand-in.
using TDMObjectiveFunction =
    std::function<double(const TDoubleImage& wavefront, double& errorIntra, double& errorExtra)>;
// The objective with its gradient on the map (dJ / dW per nm at each map
// pixel); the driver binds DMObjectiveGradient.
using TDMGradientFunction = std::function<double(const TDoubleImage& wavefront, double& errorIntra,
                                                 double& errorExtra, TDoubleImage& gradient)>;

// The state a search works on in place. Only the listed pixels of the three
// images ever change.
struct TModeSearchState {
  TDoubleImage Current;    // nm on the map
  TDoubleImage Trial;      // working buffers
  TDoubleImage BestTrial;
  double Objective = 0.0;  // f_c, e_I, e_E of Current
  double ErrorIntra = 0.0;
  double ErrorExtra = 0.0;
  TModes Modes;            // searched in this order
  TIntArray X;             // the active map pixels
  TIntArray Y;
  TDMObjectiveFunction Evaluate;
  TDMGradientFunction Gradient;  // optional
  TDoubleImage MapGradient;      // its working buffer
  std::int32_t Evaluations = 0;
  double LastTrialObjective = 0.0;
  // Within one mode: the best trial so far (starts at Current's values) and
  // its step.
  double ModeBestObjective = 0.0;
  double ModeBestErrorIntra = 0.0;
  double ModeBestErrorExtra = 0.0;
  double ModeBestStep = 0.0;
  bool ModeFound = false;
};

// Exchanges two images (only their storage moves).
void SwapImages(TDoubleImage& a, TDoubleImage& b);

// The start of a CPU search: Trial and BestTrial become copies of Current,
// Current is evaluated, and Evaluations is 1.
void BeginModeSearch(TModeSearchState& state);

// One trial of Current + Step x mode; the accepted trial sits in BestTrial.
void TryModeStep(TModeSearchState& state, std::int32_t modeIndex, double step);

// Both set Passes and OptimizerText of the diagnostics and raise "Advanced
// objective increased during optimization." for a pass that ends above its
// start.
void RunFixedStepSearch(TModeSearchState& state, const TAdvancedOptions& options, TAdvancedDiagnostics& diagnostics);
void RunAdaptiveParabolicSearch(TModeSearchState& state, const TAdvancedOptions& options,
                                TAdvancedDiagnostics& diagnostics);
// The search that options.Optimizer names.
void RunModeSearch(TModeSearchState& state, const TAdvancedOptions& options, TAdvancedDiagnostics& diagnostics);

// The continuation after the configured passes: the configured schedule
// (DMPasses with InitialStepNm / MinStepNm) moves a mode by a few steps at
// most, and a coordinate search stalls in the valleys that coupled modes
// (Z(2,2) with Z(4,2), Z(4,0) with Z(6,0)) make in the objective. So the
// search goes on as a quasi-Newton descent in the mode coefficients: the
// gradient, the inverse Hessian updated by BFGS (Nocedal & Wright (2006)
// 6.17), and a line search (the full step, then the vertex of the parabola
// through the start value, its slope and the full step). It minimises the
// sum of both plane errors: the rule of the configured passes that no plane
// error may rise would stop it where the two trade along such a valley.
//
// The gradient. Where the access gives one (the CPU model's adjoint), that
// gradient, counted as kDMGradientEvaluations evaluations (what it costs),
// and the inverse Hessian starts from a diagonal estimate of one evaluation
// per mode, once: the curvature from the value MinStepNm downhill and the
// slope. (The scaled identity of Nocedal & Wright (2006) 6.20 took fewer
// evaluations but stopped farther along the flat valleys, where the
// diagonal start ends where the differences do.) Otherwise (the device)
// central differences at MinStepNm, two evaluations per mode at every pass,
// and the inverse Hessian starts from the diagonal of those differences.
//
// Convergence rule. The noise of the objective is one unit of chi-square:
// the objective per compared pixel (J / N, N the pixels of both planes; at
// the optimum of a pair the objective is N times the variance of a pixel),
// and at least 1e-12 J. The search stops when a pass lowers the objective
// by no more than that, or finds no lower point along its direction
// ("converged"), or when the evaluations of the whole search would pass
// kDMSearchEvaluationLimit (a pass costs its gradient and two or three
// more; a stop is seen between the diagonal's evaluations too).
constexpr std::int32_t kDMSearchEvaluationLimit = 2000;
// What one adjoint gradient costs in objective evaluations (the simulation
// of both planes, a weighted backward transform of each, and the sums).
constexpr std::int32_t kDMGradientEvaluations = 3;

// How the continuation reads and changes the wavefront: a trial of the
// current wavefront plus Offset x mode, and the move itself.
struct TModeSearchAccess {
  std::int32_t ModeCount = 0;
  std::int64_t PixelCount = 0;  // compared pixels, both planes
  std::function<double(std::int32_t mode, double offset, double& errorIntra, double& errorExtra)> Trial;
  std::function<void(std::int32_t mode, double offset)> Apply;
  std::function<double(double& errorIntra, double& errorExtra)> Evaluate;  // of the current wavefront
  // Optional: the objective of the current wavefront and its gradient in the
  // mode coefficients (ModeCount values).
  std::function<double(TDoubleVector& gradient, double& errorIntra, double& errorExtra)> Gradient;
};

// Asked by the continuation between its evaluations, on the solving thread;
// a batch job points it at its stop request (stop file or signal), whose
// timer does not run while the solve holds that thread. A stop ends the
// search within a line search (two evaluations) and keeps the best
// wavefront so far. Empty: never stopped.
extern std::function<bool()> DMSearchStopQuery;

// Continues from the current objective and plane errors (changed in place)
// with Evaluations counted so far; adds its passes to Passes and sets
// SearchStopText of the diagnostics.
void RunConvergenceSearch(const TModeSearchAccess& access, const TAdvancedOptions& options, double& objective, double& errorIntra, double& errorExtra, std::int32_t& evaluations,
                          TAdvancedDiagnostics& diagnostics);

// The access to a CPU search state (Trial through its Trial buffer, Apply
// on Current; the gradient when the state has one: its map gradient
// projected on the modes).
TModeSearchAccess CpuModeSearchAccess(TModeSearchState& state);


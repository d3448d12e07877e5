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

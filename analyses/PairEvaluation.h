#pragma once
// How one INTRA/EXTRA pair becomes a wavefront, without a window: the checks
// of the disc entries, the solver's input (registered or centred pair,
// annular pupil mask, caustic test, calibration), the solve on the chosen
// road, the notes of the evaluation and the artificial-star correction.
//
// A caller reads its entries into a TPairEvaluationInput, calls
// EvaluatePair and shows what comes back: a problem (title and text) or a
// completed evaluation. Nothing is shown here and no state of the caller is
// touched; the core's LastSOR* results describe the solve afterwards.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ChromaticCore.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierPupilScale.h"
#include "RoddierReliability.h"

// The roads, numbered as the main window's mode choice; another number is
// refused when the solve begins.
enum TPairRoad : std::int32_t { prSOR = 0, prDiffraction = 1 };

struct TPairEvaluationInput {
  // The loaded pair, EXTRA as recorded (not turned). Not owned: the images
  // must outlive the call.
  const TDoubleImage* IntraImage = nullptr;
  const TDoubleImage* ExtraImage = nullptr;
  // With Registered the registered pair is the solver's input; without, the
  // loaded pair centred on a common pupil (EXTRA turned by 180 degrees when
  // the settings ask for it).
  bool Registered = false;
  const TDoubleImage* RegisteredIntra = nullptr;
  const TDoubleImage* RegisteredExtra = nullptr;
  // Disc centres (column, row) in the loaded pair for the DM pair kernel;
  // NaN: unknown.
  double IntraCenterX = std::numeric_limits<double>::quiet_NaN();
  double IntraCenterY = std::numeric_limits<double>::quiet_NaN();
  double ExtraCenterX = std::numeric_limits<double>::quiet_NaN();
  double ExtraCenterY = std::numeric_limits<double>::quiet_NaN();
  TRoddierInstrument Instrument;  // already valid
  std::int32_t DefocusSign = 1;
  // The defocus was derived from the disc, not given: it counts as not
  // specified in the calibration.
  bool DefocusDerived = false;
  double DiscDiameterPx = 0.0;  // outer diameter of the defocused disc
  // The disc diameter is the program's own half-level measurement (not
  // typed): without a known defocus it is corrected for the Fresnel offset.
  bool DiscDiameterMeasured = false;
  double Obstruction = 0.0;     // central obstruction, fraction of the diameter
  TPairRoad Road = prSOR;
  // The solver settings as read, mode removals included; checked when the
  // solve begins, so that a range error is a "Reconstruction error".
  TChromaticSolverOptions Settings = DefaultChromaticSolverOptions();
  // Artificial star at a finite distance: correction asked for, distance in m.
  bool CompensateStar = false;
  double StarDistanceM = 0.0;
};

struct TPairEvaluationResult {
  // False: the evaluation stopped with the problem below.
  bool Completed = false;
  std::string ProblemTitle;
  std::string Problem;
  // The solver's input pair (the caller's scales block describes it).
  TDoubleImage SolverIntra;
  TDoubleImage SolverExtra;
  TWavefrontResult Result;
  TRoddierCalibration Calibration;
  std::string CausticWarning;
  // The pupil radius every road used (the mask and the calibration's disc
  // radius) and where it came from.
  TPupilScale PupilScale;
  // What the solve itself found against the result (the domain of the
  // method, the pupil scale, a refinement or a DM plan that could not run),
  // each a warning and a reason of the reliability rating.
  std::vector<TReliabilityFinding> Findings;
  // Line-feed text: the road's report, the astigmatism line, the caustic
  // warning and the measurement advice. The caller puts its scales block
  // before it.
  std::string Notes;
  // Provenance of the result.
  std::string Source;
  std::string Backend;
  bool HasDMReport = false;
  TAdvancedDiagnostics DMReport;
  // The artificial-star label's new text, when it changes.
  bool HasFiniteDistanceText = false;
  std::string FiniteDistanceText;
};

// The pupil radius of a pair on the solver map. With a known defocus (given,
// not derived) the geometric disc of that defocus; else the entered disc,
// corrected for the Fresnel edge offset when it is the program's half-level
// measurement. MeasuredDiameterPx (0 or NaN: none) is the program's
// half-level measurement of the solver pair, compared with the geometric
// disc.
TPupilScale PairPupilScale(const TPairEvaluationInput& input, double measuredDiameterPx);

// The evaluation of one pair. Problems of the entries and of the
// calibration stop it with their titles ("Disc diameter", "Obstruction",
// "Mask", "Calibration"); an exception of the solve or of what follows is
// the problem "Reconstruction error". Exceptions while the solver's input
// is prepared pass through.
TPairEvaluationResult EvaluatePair(const TPairEvaluationInput& input);

// The loaded pair centred on a common pupil without registration (EXTRA
// turned by 180 degrees first when asked); raises when the centring fails.
void CentrePairWithoutRegistration(const TDoubleImage& intra, const TDoubleImage& extra, bool rotateExtra180,
                                   double obstruction, TDoubleImage& solverIntra, TDoubleImage& solverExtra);

// Removes the W040 of an artificial star at DistanceM from Result; when
// something was removed, true with the label's text.
bool FiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument, double distanceM,
                                double discDiameterPx, std::string& text);

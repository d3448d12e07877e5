#pragma once
// The multi-frame analysis: many INTRA and EXTRA frames of one star are
// paired, every pair is solved on the SOR road or the DM road, doubtful
// pairs are rejected, the pairs are grouped by defocus and tested for
// outliers and drift, and the accepted pairs are combined into one wavefront
// with statistics.
//
// Every operation runs on its caller's thread and keeps no state between
// calls; the program version below is the only module-level value. The
// analysis is re-entrant: a multi-plane pair solve may run it from inside
// another one.
//
// A frame's position in its TRoddierFrameArray (from 0) is its frame index
// everywhere here; texts show it as "#" and the index plus 1.
#include <cstdint>
#include <string>
#include <vector>

#include "FitsSimple.h"
#include "ImageTypes.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierPupilGeometry.h"
#include "RoddierRegistration.h"

// ---------------------------------------------------------------------------
// Enumerations. Stored as 32-bit values; the option text prints the
// identifiers as they stand.

enum TRoddierFrameKind : std::int32_t { rfkIntra, rfkExtra };
enum TRoddierFrameStatus : std::int32_t { rfsLoaded, rfsSolved, rfsRejected, rfsError };
enum TMultiFrameModel : std::int32_t { mfmSOR, mfmDiffraction };
enum TDefocusSource : std::int32_t { dsUnknown, dsFrame, dsInstrument, dsDiscDerived };
enum TDiameterSource : std::int32_t {
  dmsUnknown,
  dmsFrame,              // entered
  dmsDiscFit,            // robust disc measurement
  dmsThresholdEstimate,  // EstimateDiscDiameterByThreshold
  dmsLegacyDiscFit       // the automatic measurement's fallback
};
enum TPairingMode : std::int32_t { pmSymmetric, pmAllowAsymmetric, pmManual };
enum TPairKind : std::int32_t { pkSymmetric, pkAsymmetric, pkManual };
enum TCombineWeighting : std::int32_t { cwEqual, cwResidual };
enum TGroupCombination : std::int32_t { gcAllGroups, gcConsistentGroupsOnly };

// "INTRA", "EXTRA"; "Unknown" for any other value.
std::string FrameKindText(TRoddierFrameKind kind);
// "Loaded", "Analyzed", "Rejected", "Error"; "Unknown".
std::string FrameStatusText(TRoddierFrameStatus status);
// "SOR Neumann", "DM (diffraction model)"; "Unknown".
std::string MultiFrameModelText(TMultiFrameModel model);
// "unknown", "frame", "instrument", "derived from disc"; "unknown".
std::string DefocusSourceText(TDefocusSource source);
// "unknown", "entered", "robust disc fit", "threshold estimate",
// "disc fit (fallback)"; "unknown".
std::string DiameterSourceText(TDiameterSource source);
// "symmetric", "asymmetric allowed", "manual"; "unknown".
std::string PairingModeText(TPairingMode mode);
// "symmetric", "asymmetric", "manual"; "unknown".
std::string PairKindText(TPairKind kind);

// ---------------------------------------------------------------------------
// Frames.

struct TRoddierFrame {
  TRoddierFrameKind Kind = rfkIntra;
  std::string FileName;  // full path
  // Magnitude of the entered defocus (0 = none entered); always
  // |SignedDefocusMm| when a signed value was entered.
  double DefocusMm = 0.0;
  double SignedDefocusMm = 0.0;  // as entered; only its sign is used
  std::int32_t PairNumber = 0;   // manual pairing; <= 0 = none
  double DiscDiameterPx = 0.0;   // entered; 0 = measure the disc
  // Written by MeasureFrameDiscs; 0 when not measured.
  double MeasuredDiscPx = 0.0;
  double MeasuredDiscSigmaPx = 0.0;
  double MeasuredCentroidX = 0.0;
  double MeasuredCentroidY = 0.0;
  // Written by ResolveFrames; never negative.
  double ResolvedDefocusMm = 0.0;
  TDefocusSource DefocusSource = dsUnknown;
  bool Enabled = true;  // a disabled frame takes part in nothing
  TRoddierFrameStatus Status = rfsLoaded;
  std::string StatusText;
  TFitsHeader FitsHeader;  // empty for files that are not FITS
  TDoubleImage Image;      // as loaded (and photometrically calibrated)
  std::string CalibrationNote;  // what the photometric calibration applied
};

using TRoddierFrameArray = std::vector<TRoddierFrame>;

// ---------------------------------------------------------------------------
// Options. The field names are the keys of the option text.

struct TMultiFrameOptions {
  TMultiFrameModel Model = mfmSOR;
  TAdvancedOptions DM;  // settings of the DM road
  std::int32_t MaxShiftPx = 0;
  std::int32_t Iterations = 0;  // SOR iterations
  std::int32_t ZernikeOrder = 0;
  double SubPixelStep = 0.0;
  bool RotateExtra180 = false;
  bool UseRegistration = false;
  bool AutoCollimation = false;  // the measured map is a double pass
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  double RobustSigmaLimit = 0.0;  // <= 0 switches the outlier test off
  double MinCorrelation = 0.0;
  bool UseMedian = false;  // weighted median instead of weighted mean
  std::int32_t SubPixelRadius = 0;
  double SORRelaxation = 0.0;  // must lie in (0, 2)
  double ArtificialStarDistanceM = 0.0;  // 0 = star at infinity
  TPairingMode PairingMode = pmSymmetric;
  double PairingToleranceMm = 0.0;  // must not be negative
  double MaxAsymmetry = 0.0;        // fraction of the mean defocus
  TRegistrationMethod RegistrationMethod = rmDiscCentroid;
  bool ScaleToCommonPupil = false;
  double DiameterRatioTolerance = 0.0;
  double GeometryTolerance = 0.0;
  bool RejectInconsistentPairs = false;
  bool AutoModelByAsymmetry = false;
  double AsymmetryThreshold = 0.0;  // above it the automatic choice takes the DM road
  TCombineWeighting CombineWeighting = cwEqual;
  TGroupCombination GroupCombination = gcAllGroups;
  double GroupDriftToleranceNm = 0.0;  // <= 0: wavelength / 100
  // In groups of at most 4 pairs, the smallest deviation from the median,
  // relative to the median, that may be rejected.
  double RobustMinRelativeDeviation = 0.0;
};

// Zeros, then the defaults of every option; the DM settings are
// DefaultAdvancedOptions.
TMultiFrameOptions DefaultMultiFrameOptions();

// ---------------------------------------------------------------------------
// Results. NaN marks "not available"; fractions are plain fractions.

struct TUnpairedFrame {
  std::int32_t FrameIndex = 0;
  std::string Reason;
};

using TUnpairedFrameArray = std::vector<TUnpairedFrame>;

struct TRoddierPairResult {
  std::int32_t IntraIndex = 0;
  std::int32_t ExtraIndex = 0;
  double EffectiveDefocusMm = 0.0;  // EffectivePairDefocusMm of the two; handed to the calibration
  // Resolved; both replaced by their mean when derived from the discs.
  double IntraDefocusMm = 0.0;
  double ExtraDefocusMm = 0.0;
  TDefocusSource IntraDefocusSource = dsUnknown;
  TDefocusSource ExtraDefocusSource = dsUnknown;
  bool MechanicalDefocus = false;  // both from a frame or the instrument
  double IntraDiscPx = 0.0;        // before pupil mapping
  double ExtraDiscPx = 0.0;
  double MeanDiscPx = 0.0;    // after pupil mapping
  bool DiscMeasured = false;  // at least one diameter after mapping was measured
  TDiameterSource IntraDiameterSource = dmsUnknown;  // after mapping
  TDiameterSource ExtraDiameterSource = dmsUnknown;
  double IntraDiameterSigmaPx = 0.0;  // 0 when entered
  double ExtraDiameterSigmaPx = 0.0;
  double DeviationFromCombinedNm = 0.0;  // nm RMS; NaN until the combination
  TPairKind PairKind = pkSymmetric;
  double Asymmetry = 0.0;  // |EXTRA - INTRA| / mean defocus
  std::int32_t DefocusGroup = 0;  // 1 upward; 0 = none
  double MeanDefocusMm = 0.0;
  double IntraScale = 0.0;  // mean / INTRA defocus when resampled to a common pupil, else 1
  double ExtraScale = 0.0;
  std::string ScaleSource;  // "mechanical defocus", "none (symmetric)", "none (disabled)"
  double DiameterRatioDeviation = 0.0;  // NaN when the check did not run
  double GeometryDeviation = 0.0;       // NaN when the check did not run
  bool Consistent = false;              // true until a consistency check fails
  std::string ModelChoice;
  TRegistrationMethod RegistrationMethod = rmDiscCentroid;
  TPupilMappingResult PupilMapping;
  TRegistrationResult Registration;
  TRoddierCalibration Calibration;
  TWavefrontResult Wavefront;
  TMultiFrameModel ModelUsed = mfmSOR;
  TAdvancedDiagnostics DMDiagnostics;  // empty for SOR pairs
  bool Accepted = false;
  std::string RejectionReason;  // empty while accepted
  double RMSNm = 0.0;           // map of the included modes
  double PVNm = 0.0;
  double Strehl = 0.0;
  double Correlation = 0.0;  // registration correlation; 0 when not registered
  bool Registered = false;
  std::string Backend;
  std::int32_t SORIterations = 0;
  double SORResidual = 0.0;
  std::string FallbackReason;  // why the GPU was not used; empty when it was or was not tried
  double FiniteDistanceCorrection = 0.0;  // ApplyFiniteDistanceCorrection's value; 0 when not applied
  std::string Warnings;                   // joined by "; "
  double Weight = 0.0;                    // normalised; 0 when not combined
  double ResidualWeightDeviation = 0.0;   // NaN when not computed
  double LeaveOneOutDeviationNm = 0.0;    // NaN when not computed
  bool Error = false;  // failed with an error rather than rejected by a test
};

using TRoddierPairResultArray = std::vector<TRoddierPairResult>;

// One Zernike mode over the combined pairs (nm).
struct TCoefficientStatistics {
  std::int32_t N = 0;
  std::int32_t M = 0;
  std::string Name;
  double Mean = 0.0;
  double StdDev = 0.0;  // n - 1, or weighted
  double StdError = 0.0;
  double Median = 0.0;
  double Min = 0.0;
  double Max = 0.0;
  std::int32_t Count = 0;
  bool Included = false;   // part of the displayed map
  double Combined = 0.0;   // weighted mean or weighted median
  double HalfWidth95 = 0.0;  // Student t x standard error; NaN with one pair
  // Filled only with more than one defocus group, else 0 and false.
  double GroupSpread = 0.0;
  double DriftChiSquare = 0.0;       // NaN without within-group scatter
  double DriftChiSquareLimit = 0.0;  // NaN as DriftChiSquare
  bool DriftTested = false;
  bool DriftFound = false;
};

using TCoefficientStatisticsArray = std::vector<TCoefficientStatistics>;

struct TDefocusGroupStatistics {
  std::int32_t Group = 0;
  double MeanDefocusMm = 0.0;  // mean effective defocus of the accepted pairs
  std::int32_t PairCount = 0;
  std::int32_t AcceptedCount = 0;
  double MeanRMSNm = 0.0;
  double MedianRMSNm = 0.0;
  double StdDevRMSNm = 0.0;
  // Per mode, in the order of the coefficient statistics; NaN where no pair has it.
  TDoubleVector MeanCoefficients;
  bool Combined = false;  // the group takes part in the combination
};

using TDefocusGroupStatisticsArray = std::vector<TDefocusGroupStatistics>;

// One row per pair for texts and grids, copied from the pair result.
struct TPairSummary {
  std::string Label;  // FrameLabel of INTRA + " + " + FrameLabel of EXTRA
  std::int32_t Group = 0;
  bool Accepted = false;
  double Weight = 0.0;
  double RMSNm = 0.0;
  double LeaveOneOutDeviationNm = 0.0;
  double DeviationFromCombinedNm = 0.0;
  std::string RejectionReason;
  TPairKind PairKind = pkSymmetric;
  TMultiFrameModel ModelUsed = mfmSOR;
  std::string ModelChoice;
  double IntraDefocusMm = 0.0;
  double ExtraDefocusMm = 0.0;
  TDefocusSource IntraDefocusSource = dsUnknown;
  TDefocusSource ExtraDefocusSource = dsUnknown;
  double IntraDiscPx = 0.0;  // before mapping
  double ExtraDiscPx = 0.0;
  TDiameterSource IntraDiameterSource = dmsUnknown;
  TDiameterSource ExtraDiameterSource = dmsUnknown;
  double IntraScale = 0.0;
  double ExtraScale = 0.0;
  std::string ScaleSource;
  double Asymmetry = 0.0;
  std::string Backend;
  std::int32_t SORIterations = 0;
  double SORResidual = 0.0;
  bool ContextReused = false;  // from the DM diagnostics
  std::string ScaleReport;     // AdvancedScaleReportText, indent "    "
};

using TPairSummaryArray = std::vector<TPairSummary>;

// One row per frame as entered.
struct TFrameSummary {
  std::string FileName;
  TRoddierFrameKind Kind = rfkIntra;
  bool Enabled = false;
  double SignedDefocusMm = 0.0;
  double DefocusMm = 0.0;
  double DiscDiameterPx = 0.0;  // entered
  double MeasuredDiscPx = 0.0;
  std::int32_t PairNumber = 0;
  std::string CalibrationNote;
};

using TFrameSummaryArray = std::vector<TFrameSummary>;

// Everything one analysis reports; rebuilt from nothing by every analysis.
// Figures in nm unless named otherwise.
struct TMultiFrameStatistics {
  TMultiFrameModel Model = mfmSOR;  // the model of the accepted pairs
  std::int32_t PairsFormed = 0;
  std::int32_t PairsAccepted = 0;
  std::int32_t PairsRejected = 0;
  // Accepted pairs' RMS, PV and Strehl ratio.
  double MeanRMSNm = 0.0;
  double StdDevRMSNm = 0.0;
  double StdErrRMSNm = 0.0;
  double HalfWidth95RMSNm = 0.0;
  double MeanPVNm = 0.0;
  double StdDevPVNm = 0.0;
  double StdErrPVNm = 0.0;
  double MeanStrehl = 0.0;
  double StdDevStrehl = 0.0;
  // Of the registered accepted pairs; NaN when none.
  double MeanCorrelation = 0.0;
  double MinCorrelation = 0.0;
  std::int32_t RegisteredPairs = 0;
  std::int32_t NonMechanicalPairs = 0;  // accepted pairs whose defocus was not mechanical
  std::string Backends;                 // distinct backend texts, "; "
  std::string Warnings;                 // all analysis warnings, "; "
  double RepeatabilityNm = 0.0;         // single-pair map repeatability (leave-one-out)
  double MeanDefocusMm = 0.0;           // effective defocus of the accepted pairs
  double StdDevDefocusMm = 0.0;
  double MeanDiscPx = 0.0;  // their mean disc diameter
  double StdDevDiscPx = 0.0;
  TCoefficientStatisticsArray Coefficients;
  TUnpairedFrameArray UnpairedFrames;
  std::int32_t AsymmetricPairs = 0;  // accepted
  std::int32_t SORPairs = 0;         // accepted
  std::int32_t DMPairs = 0;          // accepted
  std::int32_t DefocusGroupCount = 0;
  double CombinedRMSNm = 0.0;  // combined map, included modes
  double CombinedPVNm = 0.0;
  double FullFitRMSNm = 0.0;  // combined modal map, every mode but piston
  double FullFitPVNm = 0.0;
  double ResidualQuadraticMeanNm = 0.0;    // of the pairs' residual RMS (raw minus fitted modes)
  double MeanResidualMapRMSNm = 0.0;       // of the weighted mean residual map
  double UncorrelatedResidualRMSNm = 0.0;  // expected for uncorrelated residuals
  double MeanResidualCorrelation = 0.0;    // mean pairwise correlation of the residual maps
  double BasisConsistencyNm = 0.0;         // largest coefficient difference
  std::string BasisConsistencyMode;        // its mode name, or "not evaluated: " + the error
  double CombinedStrehl = 0.0;
  double LowOrderRemovedRMSNm = 0.0;  // only piston, tilt and defocus removed
  double LowOrderRemovedStrehl = 0.0;
  double NoiseBiasNm2 = 0.0;  // sum of squared standard errors of the included modes
  double NoiseCorrectedRMSNm = 0.0;
  double RMSUncertaintyNm = 0.0;  // 1 sigma of the combined RMS
  double RMSHalfWidth95Nm = 0.0;
  double PairNoiseBiasNm2 = 0.0;  // sum of squared standard deviations of the included modes
  double PairNoiseCorrectedRMSNm = 0.0;
  double AstigmatismNm = 0.0;  // of the combined coefficients
  double AstigmatismUncertaintyNm = 0.0;
  double EdgeEllipticityPx = 0.0;  // equivalent differential edge ellipticity
  std::string MeasurementAdvice;
  std::string RemovedModes;
  std::string AutocollimationNote;
  double ReferenceRadiusPx = 0.0;
  std::int32_t ReferenceWidth = 0;
  std::int32_t ReferenceHeight = 0;
  double UncoveredFraction = 0.0;  // of the reference mask not covered by every pair
  std::string CombinationMethod;
  double EffectivePairs = 0.0;
  double StudentT = 0.0;  // 0.975 quantile for the combined pairs minus 1
  double CombinedMapUncertaintyNm = 0.0;  // nm RMS
  TDefocusGroupStatisticsArray DefocusGroups;
  bool DriftFound = false;
  std::string DriftText;
  std::int32_t KeptGroup = 0;  // kept by the drift rule; 0 when none
  double DriftToleranceNm = 0.0;
  TPairSummaryArray PairSummaries;
  TMultiFrameOptions Options;
  TRoddierInstrument Instrument;
  double DefaultDiscPx = 0.0;  // 0 = measured
  double Obstruction = 0.0;    // fraction
  std::int32_t DefocusSign = 0;
  std::string ProgramVersion;
  std::string AnalysisTime;  // "yyyy-mm-dd hh:nn:ss"
  std::int32_t GpuContextsCreated = 0;  // GPU DM contexts during the analysis
  std::int32_t GpuContextsReused = 0;
  TFrameSummaryArray FrameSummaries;
  // Why the SOR solves did not run on the GPU, when every pair that fell
  // back gives the same reason (the machine's, such as a missing GPU
  // library): said once here instead of in every pair's warnings.
  std::string GpuFallbackReason;
};

// The application version every analysis copies into its statistics; empty
// until the main window stores it when it is created.
void StoreMultiFrameProgramVersion(const std::string& version);
std::string StoredMultiFrameProgramVersion();

// ---------------------------------------------------------------------------
// Frame list operations and the write-back of an analysis into the frames.

// File name, calibration note and status text empty; every number 0;
// defocus source unknown; enabled; status Loaded; header and image empty.
// The kind stays.
void ClearFrame(TRoddierFrame& frame);
void AddFrame(TRoddierFrameArray& frames, const TRoddierFrame& frame);
// An index outside 0 .. count - 1 does nothing.
void DeleteFrame(TRoddierFrameArray& frames, std::int32_t index);
// Status Loaded with an empty text, or "disabled - not used" for a disabled frame.
void ResetFrameStatus(TRoddierFrameArray& frames);
// Writes an analysis's outcome (unpaired frames, then the pairs in order)
// into the frames' status; enabled frames that nothing names read "not used
// in this analysis".
void ApplyAnalysisStatus(TRoddierFrameArray& frames, const TRoddierPairResultArray& pairs,
                         const TMultiFrameStatistics& statistics);
// Every enabled frame: status Error with the message.
void MarkFramesError(TRoddierFrameArray& frames, const std::string& message);

// ---------------------------------------------------------------------------
// Defocus, disc diameters and pairing.

// One enabled frame in the pairing.
struct TPairingKey {
  std::int32_t FrameIndex = 0;
  std::int32_t Ordinal = 0;  // among the enabled frames of its kind, from 0 in frame order
  double DefocusMm = 0.0;    // absolute
  TDefocusSource Source = dsUnknown;
  bool Taken = false;
};

using TPairingKeys = std::vector<TPairingKey>;

// A possible pair of the pairing step.
struct TPairCandidate {
  std::int32_t IntraKey = 0;  // positions in the INTRA and EXTRA key lists
  std::int32_t ExtraKey = 0;
  double DistanceMm = 0.0;
  std::int32_t OrderDifference = 0;  // |INTRA ordinal - EXTRA ordinal|
  std::int32_t Asymmetric = 0;       // 1: accepted only as an asymmetric pair
};

// One formed pair.
struct TFramePairIndex {
  std::int32_t IntraIndex = 0;
  std::int32_t ExtraIndex = 0;
  TPairKind Kind = pkSymmetric;
};

using TFramePairIndexArray = std::vector<TFramePairIndex>;

// Defocus in mm that a disc of DiameterPx means for the instrument
// (diameter x effective pixel / focal ratio); 0 when the diameter or an
// instrument value needed is not above 0.
double DiscDerivedDefocusMm(const TRoddierInstrument& instrument, double diameterPx);
// The frame's absolute defocus: its own, else the instrument's, else derived
// from DiscDiameterPx, else 0 with source dsUnknown.
double ResolveFrameDefocus(const TRoddierFrame& frame, const TRoddierInstrument& instrument, TDefocusSource& source,
                           double discDiameterPx);
// Sets every frame's resolved defocus and source from its entered (else
// measured) diameter.
void ResolveFrames(TRoddierFrameArray& frames, const TRoddierInstrument& instrument);
// Measures every frame's disc robustly; a frame without image or with a
// failed measurement keeps zeros.
void MeasureFrameDiscs(TRoddierFrameArray& frames, double obstruction);
// Harmonic mean 2ab / (a + b) when both are above 0, else the larger one.
double EffectivePairDefocusMm(double intraDefocusMm, double extraDefocusMm);
// The key's defocus and source; the caller sets the index and the ordinal.
void BuildPairingKey(TPairingKey& key, const TRoddierFrame& frame, const TRoddierInstrument& instrument,
                     double obstruction);
// Distance of two keys in mm, or -1 when they may not pair.
double PairDistanceMm(const TPairingKey& intra, const TPairingKey& extra, const TMultiFrameOptions& options,
                      bool& asymmetric);
// Distance (with a 1e-9 mm margin), then order difference, then INTRA ordinal.
// Not a strict weak order: sort only with a stable insertion sort.
bool PairCandidateBefore(const TPairCandidate& a, const TPairCandidate& b);
// The pairing step of the analysis and of the pairing preview. Never raises.
void PairFrames(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                const TMultiFrameOptions& options, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired,
                std::string& warnings, double obstruction);
// Pairs by pair number: exactly one INTRA and one EXTRA per number.
void PairManualFrames(const TRoddierFrameArray& frames, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired);
void AddUnpairedFrame(TUnpairedFrameArray& unpaired, std::int32_t frameIndex, const std::string& reason);
// Empty when the entered signs agree with the INTRA/EXTRA labels.
std::string CheckDefocusSigns(const TRoddierFrameArray& frames);
// "#3 EXTRA e1.fits"
std::string FrameLabel(const TRoddierFrameArray& frames, std::int32_t index);
// "label: reason" per valid entry, joined by "; ".
std::string UnpairedFramesText(const TRoddierFrameArray& frames, const TUnpairedFrameArray& unpaired);
// Appends Message with "; " unless it is empty.
void AddWarningText(std::string& text, const std::string& message);
// Takes the first entry that is Message out of a text built by
// AddWarningText (the entry and its separator); false when there is none.
bool RemoveWarningText(std::string& text, const std::string& message);
// The frame's disc diameter in px on Image: entered x Scale, else measured,
// else the threshold estimate; raises when none is above 4 px or the entry
// is negative.
double FrameDiscDiameterPx(const TRoddierFrame& frame, const TDoubleImage& image, TDiameterSource& source,
                           double& uncertaintyPx, double obstruction, double scale);
// Twice the largest distance of a pixel at or above 15 % of the peak from
// their centroid; 0 when no disc was found.
double EstimateDiscDiameterByThreshold(const TDoubleImage& image);
// The pupil diameter of a mapped pair (both planes at the scale of the mean
// defocus): for measured discs a mechanical defocus fixes the geometric
// disc, mean defocus / (F x pixel), where a measured disc, taken at its
// half-level edge, lies inside it by the Fresnel offset; otherwise (a
// diameter entered for a frame, a defocus read off the discs) the mean disc.
double PairPupilDiameterPx(double meanDiscPx, const TRoddierInstrument& instrument, double meanDefocusMm,
                           bool mechanicalDefocus, bool discEntered);
// Annular pupil mask of a disc of DiscDiameterPx centred on the image; raises
// when the image is too small or the pupil does not fit.
void BuildPairMask(TByteMask& mask, const TDoubleImage& image, double& radiusPx, double& maskArea,
                   double discDiameterPx, double obstruction);

// ---------------------------------------------------------------------------
// Statistical routines, defocus groups, outlier and drift tests.

struct TIndexedValue {
  double Value = 0.0;
  std::int32_t Index = 0;  // position before sorting
};

using TIndexedValues = std::vector<TIndexedValue>;
using TDoubleValues = std::vector<double>;

// Stable insertion sort by ascending value.
void SortIndexedValues(TIndexedValues& values);
// 0 for no values; the mean of the two middle values for an even count.
double MedianOfDoubles(const TDoubleValues& values);
// All six 0 for no values; the standard deviation uses n - 1 (0 for one value).
void DescribeValues(const TDoubleValues& values, double& mean, double& stdDev, double& stdError, double& median,
                    double& minimum, double& maximum);
// Weighted mean or weighted median of the first Count values; NaN for Count <= 0.
double WeightedMeanOrMedian(const TDoubleValues& values, const TDoubleValues& weights, std::int32_t count,
                            bool useMedian);
// 0.975 quantile of Student's t; NaN below 1 degree of freedom.
double StudentT975(std::int32_t degreesOfFreedom);
// 0.95 quantile of chi-square; NaN below 1 degree of freedom.
double ChiSquare95(std::int32_t degreesOfFreedom);

// The outlier limit as an entry gives it: 0 or less switches the test off
// (0), a positive limit below 0.1 sigma becomes 0.1; NaN counts as 0.1.
double RobustSigmaLimitSetting(double limit);

// Groups of chained effective defocus values (neighbours within the
// tolerance), numbered from the smallest defocus; 0 for pairs without one.
void AssignDefocusGroups(TRoddierPairResultArray& pairs, std::int32_t& groupCount, double pairingToleranceMm);
// The smallest spread of the outlier test as a fraction of the group's
// median RMS: pairs of one star differ by about 1 % from their noise alone.
constexpr double MultiFrameRobustFloorFraction = 0.02;
// Rejects accepted pairs whose RMS is a robust outlier of their group: more
// than the limit times the spread from the group's median, the spread being
// the largest of 1.4826 x MAD of the RMS values, the pairs' own noise (the
// robust scatter of their included modes propagated into the RMS) and the
// floor fraction of the median RMS.
void RejectGroupOutliers(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, std::string& warnings);
// Group statistics and the test of the coefficients for drift between
// groups; may reject the pairs of every group but one.
void TestGroupDrift(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options,
                    TMultiFrameStatistics& statistics, double wavelengthNm);

// ---------------------------------------------------------------------------
// Per-pair solve, combination and the analysis.

// What the pair solves of one analysis share: whether the low-defocus and
// the caustic warning were already copied into the analysis warnings (only
// the first pair that gives one copies it). Both false at every start.
struct TPairSolveState {
  bool LowDefocusCopied = false;
  bool CausticCopied = false;
  bool StrongSphericalCopied = false;
};

// Solves and checks formed pair number PairIndex (from 0): images, discs,
// defocus, symmetry and common pupil, the diameter/defocus checks, the road,
// pupil mapping, calibration, the SOR or DM solve, the artificial-star
// correction and the correlation test. Never raises: an error rejects the
// pair with its message as the reason and the error flag set. SignCheckText
// is what CheckDefocusSigns said of the analysis's frames; AnalysisWarnings
// may receive the pair's low-defocus, caustic and multi-plane notes.
TRoddierPairResult SolveFramePair(const TRoddierFrameArray& frames, const TFramePairIndex& pair,
                                  std::int32_t pairIndex, const TRoddierInstrument& instrument,
                                  std::int32_t defocusSign, const TMultiFrameOptions& options, double obstruction,
                                  const std::string& signCheckText, TPairSolveState& state,
                                  std::string& analysisWarnings);
// Every formed pair, as SolveFramePair one after another in pair order would
// solve them and add to the analysis warnings; with the CPU solving, the
// pairs run at once on the process's pool.
TRoddierPairResultArray SolveFramePairs(const TRoddierFrameArray& frames, const TFramePairIndexArray& pairs,
                                        const TRoddierInstrument& instrument, std::int32_t defocusSign,
                                        const TMultiFrameOptions& options, double obstruction,
                                        const std::string& signCheckText, std::string& analysisWarnings);

// Coefficient values of the combined pairs: [pair][mode], modes in the order
// of the first accepted pair.
using TCoefficientMatrix = std::vector<TDoubleVector>;

// Position of the term Z(n, m); -1 when absent.
std::int32_t FindZernikeMode(const TZernikeCoefficientArray& coefficients, std::int32_t n, std::int32_t m);

// The value of Map (a pair's map, on the pair's own pupil of its calibrated
// disc radius) at pixel (Column, Row) of a GridWidth x GridHeight reference
// grid with a pupil of ReferenceRadius px: bilinear from the pair's pupil
// pixels only; false outside the map or where less than a quarter of the
// interpolation weight lies inside the pair's pupil.
bool SamplePairMapOnGrid(const TRoddierPairResult& pair, const TDoubleImage& map, std::int32_t column,
                         std::int32_t row, std::int32_t gridWidth, std::int32_t gridHeight, double referenceRadius,
                         double& value);

// RMS (and PV) of the map of the included modes that a copy of Template with
// Values as its coefficients gives under the removals.
double RebuildMapRms(const TWavefrontResult& templateResult, const TDoubleVector& values, bool removeTilt,
                     bool removeDefocus, bool removeComa, bool removeAstigmatism, bool removeSpherical, double& pv);

// nm RMS of the map of A - B over the included modes of the options'
// removals, on the reference pupil of Template.
double CoefficientDeviationRms(const TWavefrontResult& templateResult, const TMultiFrameOptions& options,
                               const TDoubleVector& a, const TDoubleVector& b);

// Per mode, the weighted mean or median of every pair but Excluded.
void LeaveOneOutCoefficients(const TCoefficientMatrix& values, std::int32_t excluded, const TDoubleVector& weights,
                             bool useMedian, TDoubleVector& result);

// "piston", then ", tilt", ", defocus", ", coma", ", astigmatism",
// ", spherical" for each removal that is on.
std::string RemovedModesText(const TMultiFrameOptions& options);

// The residual-map figures of the statistics (NaN when a pair's residual map
// cannot be built) and the basis consistency of the dense combined map.
// Never raises.
void ResidualMapStatistics(const TRoddierPairResultArray& pairs, const TIntArray& accepted,
                           const TDoubleVector& weights, const TWavefrontResult& combined, std::int32_t fitOrder,
                           double referenceRadius, TMultiFrameStatistics& statistics);

// Combines the accepted pairs into Combined (modal: the map is rebuilt from
// the combined coefficients on the reference pupil) and fills the weights,
// deviations and most of the statistics. Raises "No valid image pair remains
// after quality control.", "Pair %d has no Zernike mode (%d,%d)." and the
// mask errors of the reference pupil.
void CombinePairs(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, TWavefrontResult& combined,
                  TMultiFrameStatistics& statistics, double obstruction, double wavelengthNm);

// The multi-frame analysis: validates, pairs the frames, solves and tests
// every pair, combines the accepted ones and fills the statistics. Frames
// are read only. Raises with a plain message when the input is refused, no
// pair can be formed or nothing is left to combine; what was filled until
// then stays in the out parameters. DefaultDiscPx is only recorded: the
// frames' own entered diameters are used.
void AnalyzeMultipleFrames(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                           std::int32_t defocusSign, const TMultiFrameOptions& options,
                           TRoddierPairResultArray& pairs, TWavefrontResult& combined, double defaultDiscPx,
                           double obstruction, TMultiFrameStatistics& statistics);

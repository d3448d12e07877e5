#pragma once
// Plain data of the multi-plane diffraction solver: measured planes at known
// axial positions, the sampled telescope pupil, the reconstruction options
// and the diagnostics record, with the small pure functions over them.
// Positions are signed mm from the reference focus (< 0 intra, 0 focus,
// > 0 extra), pixel pitches um, wavelengths nm. Checks never raise: they
// return their messages joined with "; ".
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "OrvoError.h"

// Raised by the few operations here that refuse their input.
class EDiffractionDataError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

enum TPlaneKind { plkUnknown, plkIntra, plkFocus, plkExtra };

enum TPlanePositionSource { ppsUnknown, ppsExplicit, ppsFocuser, ppsLegacy, ppsDiscEstimate };

enum TDiffractionPropagation { dpmFocalScale, dpmFresnel };
enum TDiffractionPositionMode { dpoCalibrated, dpoUnknownFocusOffset };
enum TDiffractionInitialization { dinAuto, dinGiven, dinSORPair, dinMultiStart };
// A fixed underlying type: a value beyond the names is still a value.
enum TDiffractionVarianceModel : int { dvmUniform, dvmBackground, dvmGainReadNoise, dvmGiven, dvmBalanced };
// A fixed underlying type: a value beyond the names is still a value.
enum TDiffractionCriterion : int { dcLeastSquares, dcPoissonGauss };
enum TDiscScaleMode { dsmOff, dsmCheck, dsmScale };

struct TMeasurementPlane {
  std::string Name;
  std::string FileName;
  bool Enabled = true;
  bool HasPosition = false;
  double PositionMm = std::numeric_limits<double>::quiet_NaN();
  double PositionSigmaMm = 0.0;  // 0 = the position is fixed
  TPlanePositionSource PositionSource = ppsUnknown;
  TDoubleImage Image;  // ADU
  TByteMask Mask;      // non-zero = valid; empty = every pixel valid
  double PitchXUm = 0.0;
  double PitchYUm = 0.0;
  double AxisX = std::numeric_limits<double>::quiet_NaN();  // NaN = (width - 1) / 2
  double AxisY = std::numeric_limits<double>::quiet_NaN();  // NaN = (height - 1) / 2
  double Rotation = 0.0;                                     // radians
  bool MirrorX = false;
  bool MirrorY = false;
  double Exposure = 0.0;    // 0 = unknown
  double Gain = 0.0;        // e/ADU; 0 = unknown
  double ReadNoise = 0.0;   // e; 0 = unknown
  double Saturation = 0.0;  // ADU; 0 = no limit
  double Weight = 1.0;
  double WavelengthNm = 0.0;  // 0 = the pupil wavelength
};

using TMeasurementPlaneArray = std::vector<TMeasurementPlane>;

// A plane ready for the fit: its pixels, the pixels that take part, the
// background and the per-pixel variance (ADU^2), with the camera noise in
// the form the Poisson-Gauss likelihood needs (electrons).
struct TPreparedPlane {
  std::int32_t PlaneIndex = 0;  // index in the task's plane list, set by the caller
  TDoubleImage Data;            // ADU, all pixels
  TByteMask Valid;
  TDoubleImage Variance;
  // Held for the later solver stages; preparation sets the first two NaN.
  double Reserved1 = 0.0;
  double Reserved2 = 0.0;
  double Reserved3 = 0.0;
  double Reserved4 = 0.0;
  std::int32_t ReservedCount = 0;
  std::int32_t ValidCount = 0;
  std::int32_t SaturatedCount = 0;
  double Background = 0.0;
  double BackgroundSigma = 0.0;
  std::string NoiseText;
  std::string BackgroundNote;
  double Weight = 1.0;
  double Gain = 0.0;          // e/ADU
  double ReadVariance = 0.0;  // read + sky noise, e^2
  // The lowest background a photometric fit may give the plane (ADU).
  double LowestBackground = -std::numeric_limits<double>::infinity();
};

using TPreparedPlaneArray = std::vector<TPreparedPlane>;

// Median of Values (reordered): the mean of the two middle values for an
// even count, NaN for none.
double SampleMedian(TDoubleVector& values);

// Sample (row i, column j) lies at x = (j - c) s, y = (i - c) s with
// c = (N - 1) / 2 and s = GridScale / (N / 2); radius 1 is the nominal edge,
// whose radius at angle t is 1 + sum_k (c_k cos((k+2) t) + s_k sin((k+2) t)).
struct TPupilModel {
  std::int32_t Samples = 0;
  TByteMask Mask;
  TDoubleImage Amplitude;
  double SampleSpacingMm = 0.0;
  double DiameterMm = 0.0;
  double Obstruction = 0.0;
  double FocalLengthMm = 0.0;
  double WavelengthNm = 0.0;
  double GridScale = 0.0;
  TDoubleVector EdgeHarmonics;  // (c, s) pairs, pair k has m = k + 2
  double ObstructionOffsetX = 0.0;  // aperture radii
  double ObstructionOffsetY = 0.0;
  TIntArray AmplitudeModeN;
  TIntArray AmplitudeModeM;
  TDoubleVector AmplitudeCoefficients;  // empty = no amplitude modes
};

struct TDiffractionOptions {
  std::int32_t Order = 8;
  TDiffractionPropagation Propagation = dpmFocalScale;
  TDiffractionPositionMode PositionMode = dpoCalibrated;
  TDiffractionInitialization Initialization = dinAuto;
  TDoubleVector StartCoefficients;
  std::int32_t PupilSamples = 0;  // 0 = automatic
  std::int32_t GridSize = 0;      // 0 = automatic
  std::int32_t PixelSubsamples = 4;
  std::int32_t MinPad = 4;
  std::int32_t PupilEdgeSubsamples = 8;
  std::int32_t MaxIterations = 60;
  bool FitShifts = true;
  bool UserWeights = true;
  TDiffractionVarianceModel VarianceModel = dvmBackground;
  TDiffractionCriterion Criterion = dcLeastSquares;
  bool FitBackground = true;
  double MultiStartAmplitudeNm = 0.0;  // <= 0: one eighth of the wavelength
  bool LeaveOneOut = false;
  bool EstimateGain = true;
  double SorStartAstigmatismNm = 0.0;
  std::int32_t OutputRadiusPx = 100;  // 0 = 100; negative = no output map
  bool FitPlanePositions = false;
  TDiscScaleMode DiscScale = dsmCheck;
  bool DiscScaleApplied = false;
  TDiscScaleMode ObstructionFromDiscs = dsmCheck;
  TDiscScaleMode PupilShapeFromDiscs = dsmCheck;
  TDiscScaleMode ObstructionOffsetFromDiscs = dsmCheck;
  bool AmplitudeFromResiduals = false;
  bool RemeasureWithFit = false;
  TDoubleVector RemeasureCoefficients;
  bool MaskEdgeDefects = false;
  TDoubleVector MaskedDefectAngles;
  bool WeightCheck = false;
  bool ExactDefocus = false;
  double BandNm = 0.0;  // 0 = monochromatic
  std::int32_t BandSamples = 0;
  bool FitBlur = false;
  bool FitPupilAmplitude = false;
  std::int32_t AmplitudeOrder = 4;
  bool FitComaSlope = false;
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  bool Autocollimation = false;
};

// One fit of the variance law a + b L (+ c L^2) over the signal level L.
struct TNoiseFit {
  bool Valid = false;
  double ReadVariance = 0.0;    // a, ADU^2
  double AduPerElectron = 0.0;  // b; the gain is 1 / b e/ADU
  double ExcessNoise = 0.0;     // c
  double AduPerElectronError = 0.0;
  std::int32_t SampleCount = 0;
  std::int32_t BinCount = 0;
  double MaxLevel = 0.0;
  std::string Source;  // "image differences" or "fit residuals"
  std::string FailReason;
};

struct TPlaneDiagnostics {
  std::int32_t PlaneIndex = 0;
  std::string Name;
  double PositionMm = 0.0;
  TPlanePositionSource PositionSource = ppsUnknown;
  TPlaneKind Kind = plkUnknown;
  std::int32_t ValidPixels = 0;
  double ChiSquare = 0.0;
  double ChiSquarePerDof = 0.0;
  double Alpha = 0.0;
  double Background = 0.0;
  double ShiftX = 0.0;
  double ShiftY = 0.0;
  std::int32_t GridSize = 0;
  std::string Note;
  double Elongation1 = 0.0;
  double Elongation2 = 0.0;
  double PositionCorrectionMm = 0.0;
  double PositionSigmaMm = 0.0;
  double WavelengthNm = 0.0;
  double BlurSigma1Px = 0.0;
  double BlurSigma2Px = 0.0;
  double BlurAngleDeg = 0.0;
  double DiscRadiusDataPx = 0.0;
  double DiscRadiusModelPx = 0.0;
  double DiscScale = 0.0;
};

using TPlaneDiagnosticsArray = std::vector<TPlaneDiagnostics>;

// The report of one reconstruction; a value-initialised record holds zeros
// and empty texts.
struct TDiffractionDiagnostics {
  TPlaneDiagnosticsArray Planes;
  std::int32_t PlaneCount = 0;
  std::int32_t DistinctPositions = 0;
  std::string StartText;
  std::int32_t ModeCount = 0;
  std::string FixedText;
  std::string MultiStartText;
  std::string StopReason;
  std::string ComputeBackend;
  std::string ComputeDetail;
  std::string Warnings;
  // Those of the warnings that concern the input images (a plane without a
  // star, a clipped background): a result resting on them is at best of
  // limited reliability.
  std::string InputWarnings;
  double StartCriterion = 0.0;
  double FinalCriterion = 0.0;
  double ElapsedMs = 0.0;
  TIntArray ModeN;
  TIntArray ModeM;
  TDoubleVector Coefficients;
  std::string GridText;
  std::string LeaveOneOutText;
  std::int32_t Evaluations = 0;
  double FocusOffsetMm = 0.0;
  std::string PositionsText;
  TNoiseFit NoiseFit;
  TNoiseFit GainFit;
  bool GainEstimated = false;
  double EstimatedGain = 0.0;
  double EstimatedReadNoise = 0.0;
  std::string NoiseText;
  double EdgeAstigmatismNm = 0.0;
  double CommonElongation = 0.0;
  double StartAstigmatismNm = 0.0;
  std::string DiscShapeText;
  double EvenEnergyFraction = 0.0;
  double EvenInteriorFraction = 0.0;
  double EvenEdgeFraction = 0.0;
  double EvenResidualPercent = 0.0;
  double OddResidualPercent = 0.0;
  TIntArray EvenAmplitudeN;
  TIntArray EvenAmplitudeM;
  TDoubleVector EvenAmplitudeCoefficients;
  std::string ObstructionOffsetText;
  std::string AmplitudeText;
  TDoubleVector DefectX;
  TDoubleVector DefectY;
  TDoubleVector DefectPositions;
  TDoubleVector DefectRadiusPx;
  std::string EdgeDefectText;
  double WeightCheckChangeNm = 0.0;
  std::string ReliabilityText;
  std::string ResidualSymmetryText;
  std::string PositionCheckText;
  std::string ObstructionText;
  double ObstructionUsed = 0.0;
  std::string PupilEdgeText;
  std::string FittedAmplitudeText;
  std::string ComaSlopeText;
};

// The state at the start of a fit pass: zeros and empty texts, and NaN in
// the figures that later stages may leave unmeasured (gain and read noise,
// edge astigmatism, common elongation, start astigmatism and the five
// residual-symmetry figures).
void ResetDiffractionDiagnostics(TDiffractionDiagnostics& diagnostics);

TMeasurementPlane DefaultMeasurementPlane(const std::string& name);
// Raises "A known plane position needs a position source." for ppsUnknown.
void SetPlanePosition(TMeasurementPlane& plane, double zMm, TPlanePositionSource source, double sigmaMm);
void ClearPlanePosition(TMeasurementPlane& plane);
TPlaneKind PlaneKindOf(const TMeasurementPlane& plane);
std::string PlaneKindText(TPlaneKind kind);
std::string PlanePositionSourceText(TPlanePositionSource source);
std::string PlanePositionText(const TMeasurementPlane& plane);
bool SamePosition(double z1Mm, double z2Mm);
std::int32_t DistinctPositionCount(const TMeasurementPlaneArray& planes);
std::int32_t EnabledPlaneCount(const TMeasurementPlaneArray& planes);
std::int32_t PlaneValidPixelCount(const TMeasurementPlane& plane);
std::string CheckMeasurementPlane(const TMeasurementPlane& plane);
// Index is zero-based; the label counts from 1.
std::string PlaneLabel(const TMeasurementPlaneArray& planes, std::int32_t index);
bool ValidatePlanes(const TMeasurementPlaneArray& planes, std::string& errors, std::string& warnings);
std::string PlaneSetSummaryText(const TMeasurementPlaneArray& planes, const std::string& prefix);

// Raise "Pupil grid needs at least 16 samples across.", "Invalid pupil
// diameter or obstruction." or "Pupil boundary deformation above 20 %.".
TPupilModel CreatePupilModel(double diameterMm, double obstruction, double focalLengthMm, double wavelengthNm,
                             std::int32_t samples, std::int32_t edgeSubsamples);
TPupilModel CreateShapedPupilModel(std::int32_t samples, std::int32_t edgeSubsamples, const TDoubleVector& edgeHarmonics,
                                   double diameterMm, double obstruction, double focalLengthMm, double wavelengthNm,
                                   double obstructionOffsetX, double obstructionOffsetY);
TPupilModel RebuildPupilModel(const TPupilModel& model, std::int32_t samples, std::int32_t edgeSubsamples);
// Zernike mode with RMS 1 over the unit disc: cos for m > 0, sin for m < 0.
double PupilZernikeMode(std::int32_t n, std::int32_t m, double rho, double t);
std::int32_t PupilSampleCount(const TPupilModel& model);
double PupilGridDiameterMm(const TPupilModel& model);
bool ValidatePupil(const TPupilModel& model, std::string& message);

TDiffractionOptions DefaultDiffractionOptions();

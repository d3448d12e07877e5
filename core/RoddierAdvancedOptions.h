#pragma once
// The diffraction-model (DM) refinement of a registered INTRA/EXTRA pair: its
// options, its report record, the checks of its inputs, the plane defocus,
// the normalisation of the observed images and the FFT grid of the model.
//
// Every DM solve works on the map: the common W x H grid onto which the pair
// mapping resampled both images, on which the pupil mask and the SOR map live.
// One map pixel spans IntraSamplingScale (or ExtraSamplingScale) loaded-image
// pixels, each EffectivePixelUm wide on the detector.
#include <cstdint>
#include <string>

#include "ImageTypes.h"
#include "RoddierCalibration.h"
#include "RoddierZernike.h"

enum TAdvancedGridProfile { agpPrecise, agpFast };  // 4 or 2 FFT samples per map pixel
enum TAdvancedOptimizer { aoFixedStep, aoAdaptiveParabolic };
// A fixed underlying type: a value beyond the names is still a value.
enum TAdvancedPairKernel : int { apkDM, apkMultiPlane };

// How a requested SOR forward refinement ended: not asked for, ran (its
// steps kept or not), skipped by its gates, or failed.
enum TSORForwardOutcome : int { sfoNotRun, sfoRan, sfoSkipped, sfoFailed };

// Plain defaults here are zeros; DefaultAdvancedOptions gives the real ones.
struct TAdvancedOptions {
  std::int32_t SORIterations = 0;
  double SOROmega = 0.0;
  std::int32_t ZernikeOrder = 0;  // 2 .. 20
  std::int32_t DMPasses = 0;
  double InitialStepNm = 0.0;  // nm RMS over the mask
  double MinStepNm = 0.0;
  std::int32_t GridSize = 0;  // 0 = automatic, else a power of two
  bool OptimizeDefocus = false;
  bool Autocollimation = false;
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  std::int32_t DefocusSign = 0;  // < 0: -1, else +1
  double IntraDefocusMm = 0.0;   // magnitude; 0 = the calibration's DefocusMm
  double ExtraDefocusMm = 0.0;
  double IntraSamplingScale = 0.0;  // 0 counts as 1
  double ExtraSamplingScale = 0.0;
  TAdvancedGridProfile GridProfile = agpPrecise;
  TAdvancedOptimizer Optimizer = aoFixedStep;
  TAdvancedPairKernel PairKernel = apkDM;
  // After the configured passes the search goes on to convergence
  // (RunConvergenceSearch); off: the configured passes alone.
  bool SearchToConvergence = false;
};

// The report of one DM solve; a solve starts from this all-zero record.
struct TAdvancedDiagnostics {
  double InitialObjective = 0.0;
  double FinalObjective = 0.0;
  double InitialErrorIntra = 0.0;
  double InitialErrorExtra = 0.0;
  double FinalErrorIntra = 0.0;
  double FinalErrorExtra = 0.0;
  std::int32_t FFTGrid = 0;
  std::int32_t Passes = 0;
  std::int32_t Evaluations = 0;
  bool Improved = false;
  std::string Message;
  std::string Warnings;
  double IntraDefocusMm = 0.0;
  double ExtraDefocusMm = 0.0;
  double IntraPlaneDefocusMm = 0.0;
  double ExtraPlaneDefocusMm = 0.0;
  double SORMs = 0.0;
  double SetupMs = 0.0;
  double BasisMs = 0.0;
  double ObjectiveMs = 0.0;
  double SearchMs = 0.0;
  double FinishMs = 0.0;
  double TotalMs = 0.0;
  std::int64_t FFTCount = 0;
  std::int32_t FFTSize = 0;
  std::int32_t PreciseGrid = 0;
  std::string GridProfileText;
  bool FastFallback = false;
  std::string OptimizerText;
  std::int32_t SORIterations = 0;
  std::string BackendText;
  bool ContextReused = false;
  // The scale part, filled by RecordAdvancedScale.
  bool ScaleValid = false;
  std::int32_t MapWidth = 0;
  std::int32_t MapHeight = 0;
  double PixelSizeUm = 0.0;
  double Binning = 0.0;
  double EffectivePixelUm = 0.0;
  double IntraSamplingScale = 0.0;
  double ExtraSamplingScale = 0.0;
  double DiscRadiusPx = 0.0;
  std::int32_t MaskPixels = 0;
  double ApertureMm = 0.0;
  double PupilStepMm = 0.0;
  double PupilSamplesAcross = 0.0;
  std::int32_t PupilSamples = 0;
  double MapPxPerPupilSample = 0.0;
  double DetectorStepUm = 0.0;
  double IntraFFTSamplesPerPx = 0.0;
  double ExtraFFTSamplesPerPx = 0.0;
  std::string GridRequestText;
  std::int32_t ZernikeOrder = 0;
  bool DefocusModeIncluded = false;
  // End of the scale part.
  std::int32_t ModeCount = 0;
  // The search fitted the recorded pair at whole-pixel registration: the
  // tilt modes searched too (their change left out of the result), each
  // plane's detector axis (map px from the map centre).
  bool WholePixelPair = false;
  double IntraAxisXPx = 0.0, IntraAxisYPx = 0.0, ExtraAxisXPx = 0.0, ExtraAxisYPx = 0.0;
  std::int32_t CoefficientCount = 0;
  double SORResidual = 0.0;
  double SORSourceMean = 0.0;
  double SORRelativeChange = 0.0;
  double SOROmega = 0.0;
  std::int32_t PixelSubsamples = 0;
  double GpuNeedMiB = 0.0;
  double GpuFreeMiB = 0.0;
  double GpuTotalMiB = 0.0;
  double ContextMiB = 0.0;
  double ContextFFTMiB = 0.0;
  std::string SORForwardText;
  double SORForwardMs = 0.0;
  TSORForwardOutcome SORForwardOutcome = sfoNotRun;
  // Why the mode search stopped (one line for the report).
  std::string SearchStopText;
  // Why the model was not fitted (its discs do not match the images'; the
  // SOR result is kept), else empty.
  std::string GeometryProblem;
};

// The memory the model's FFT may take: its complex FP64 buffer of N x N
// (16 N^2 bytes; the FFT library's plan and the per-pixel tables come on
// top).
constexpr double kAdvancedGridBudgetMiB = 512.0;
// Largest automatic grid (the largest power of two within the budget) and
// largest manual grid of the model. The automatic grid is the precise one
// up to this limit and falls back to the fast one only beyond it.
constexpr std::int32_t kAdvancedAutoGridLimit = 4096;
constexpr std::int32_t kAdvancedManualGridLimit = 4096;
static_assert(16.0 * kAdvancedAutoGridLimit * kAdvancedAutoGridLimit / 1048576.0 <= kAdvancedGridBudgetMiB &&
                  16.0 * 4 * kAdvancedAutoGridLimit * kAdvancedAutoGridLimit / 1048576.0 > kAdvancedGridBudgetMiB,
              "the automatic grid limit is the largest power of two within the memory budget");
constexpr std::int32_t kAdvancedMaxZernikeOrder = 20;

TAdvancedOptions DefaultAdvancedOptions();
TModeRemovals ModeRemovals(const TAdvancedOptions& options);

// Raises EOrvoError with the message of the first failing check.
void ValidateAdvancedInput(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                           const TAdvancedOptions& options);

// The plane defocus magnitude the model uses: the request, or the
// calibration's defocus for a request of 0. Raises for a negative or
// non-finite request and for a result that is not above 0.
double ResolvePlaneDefocus(double requestedMm, double calibrationDefocusMm);

// Mean of the pixels outside the mask (mask byte 0); raises "Background
// pixels required outside mask." when there are none.
double BackgroundOutsideMask(const TDoubleImage& image, const TByteMask& mask);

// Background removed (negative values cut to 0) and scaled to a total of 1.
// Raises "No flux after background subtraction." when nothing is left; the
// output stays allocated then.
void NormalizeObservedImage(TDoubleImage& normalized, const TDoubleImage& image, const TByteMask& mask);

// The FFT grid of the model and its pupil step for a W x H map. An empty
// problem text means the grid is usable; it never raises for an unusable
// grid. ProfileText tells which profile gave the grid.
void ResolveAdvancedGrid(std::string& problem, std::int32_t width, std::int32_t height,
                         const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                         const TAdvancedOptions& options, std::int32_t& grid, std::int32_t& preciseGrid,
                         double& pupilStepMm, std::string& profileText, bool& fastFallback);

// The problem text of ResolveAdvancedGrid alone.
std::string AdvancedGridProblem(std::int32_t width, std::int32_t height, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options);

// Fills the scale part of the diagnostics (ScaleValid to DefocusModeIncluded).
void RecordAdvancedScale(TAdvancedDiagnostics& diagnostics, std::int32_t width, std::int32_t height,
                         std::int32_t maskPixels, std::int32_t pupilSamples, std::int32_t grid, double pupilStepMm,
                         const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                         const TAdvancedOptions& options);

// Ceiling that treats a value within floating-point noise of a whole number
// as that number (so 683.0000000001 from a division is 683), saturated to
// 0 .. 2^30 (NaN gives 2^30: no usable grid).
std::int32_t AdvancedCeil(double value);

#pragma once
// Records of the chromatic analysis of a colour INTRA/EXTRA pair. Its solver
// settings are also the main window's own record of its solver settings,
// which the window checks here and converts into the options of the DM
// solver.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FitsSimple.h"
#include "ImageTypes.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// Per-channel arrays are indexed by it: blue first, red last. Green is the
// reference of every focus difference.
enum TChromaticChannel : std::int32_t { ccBlue = 0, ccGreen = 1, ccRed = 2 };
constexpr int kChromaticChannelCount = 3;

// Receives the progress texts of an analysis; an empty one reports nothing.
using TChromaticProgress = std::function<void(const std::string&)>;

struct TChromaticSolverOptions {
  bool Advanced = false;  // the DM pair kernel instead of the SOR road
  std::int32_t SORIterations = 0;
  std::int32_t ZernikeOrder = 0;  // highest radial order of the fit
  std::int32_t DMPasses = 0;
  double DMInitialStepNm = 0.0;
  double DMMinStepNm = 0.0;
  std::int32_t FFTGrid = 0;  // 0 = automatic
  TAdvancedGridProfile GridProfile = agpPrecise;
  TAdvancedOptimizer Optimizer = aoFixedStep;
  TAdvancedPairKernel PairKernel = apkDM;
  std::int32_t DefocusSign = 0;  // +1 or -1
  bool RotateExtra180 = false;
  bool Autocollimation = false;  // double pass: the result is halved
  // Removal flags: true excludes the mode from the included modes.
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
};

constexpr std::int32_t kChromaticMinSORIterations = 100;
constexpr std::int32_t kChromaticMaxSORIterations = 50000;
constexpr std::int32_t kChromaticMaxZernikeOrder = 20;
constexpr std::int32_t kChromaticMaxFFTGrid = 4096;

TChromaticSolverOptions DefaultChromaticSolverOptions();
TModeRemovals ModeRemovals(const TChromaticSolverOptions& options);
// Raises EOrvoError with the message of the first failing rule; the DM
// rules apply only with the DM flag set.
void ValidateChromaticSolverOptions(const TChromaticSolverOptions& options);
// Validates, then the DM solver's options (SOR relaxation kSORRelaxation); the
// rotation is not mapped and the DM flag only chooses the road.
TAdvancedOptions ChromaticAdvancedOptions(const TChromaticSolverOptions& options);

// Units: image geometry in px of the channel image as loaded, focus
// positions in um (positive towards EXTRA), defocus distances in mm,
// wavefronts and wavelengths in nm, obstruction and thresholds as fractions.
struct TChromaticInput {
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double PixelSizeUm = 0.0;  // physical, before binning
  double Binning = 0.0;
  double Obstruction = 0.0;        // linear fraction of the aperture
  double DiscThreshold = 0.0;      // fraction of the disc brightness above background
  std::array<double, 3> WavelengthNm{};
  std::array<double, 3> SpectralWeight{};
  TChromaticSolverOptions Solver;
};

TChromaticInput DefaultChromaticInput();

// One defocused channel disc.
struct TDiscStats {
  double Diameter = 0.0;  // edge fit, px
  double DiameterSigma = 0.0;
  double CenterSigma = 0.0;
  double EdgeScatter = 0.0;
  std::int32_t EdgeSamples = 0;
  double ThresholdSpread = 0.0;  // half the difference of the two threshold diameters
  double LowThreshold = 0.0;
  double HighThreshold = 0.0;
  double LowThresholdDiameter = 0.0;
  double HighThresholdDiameter = 0.0;
  bool ThresholdDiametersValid = false;
  double CenterX = 0.0;
  double CenterY = 0.0;
  double Background = 0.0;  // mean of the border band
  double Noise = 0.0;       // standard deviation of the border band
  double Peak = 0.0;
  double Flux = 0.0;  // sum of the values above background
  double SNR = 0.0;   // +infinity when the noise is 0
  bool Valid = false;
};

struct TChromaticChannelResult {
  double WavelengthNm = 0.0;
  double Weight = 0.0;  // normalised: the three sum to 1
  TDiscStats Intra;
  TDiscStats Extra;
  double FocusUm = 0.0;  // relative to the plane midway between INTRA and EXTRA
  double FocusRelGreenUm = 0.0;
  double FocusSigmaUm = 0.0;
  double FocusRelGreenSigmaUm = 0.0;
  double ThresholdSensitivityUm = 0.0;
  double HalfSeparationMm = 0.0;  // mean of the two defocus distances
  double HalfSumSigmaMm = 0.0;
  double HalfSumExcessMm = 0.0;  // over the reference channel
  double AsymmetryRatio = 0.0;   // |Din - Dex| / (Din + Dex)
  double CenterShiftX = 0.0;     // INTRA to EXTRA, px
  double CenterShiftY = 0.0;
  double CenterShiftDeviation = 0.0;  // from green's shift; 0 for green
  double CenterShiftTolerance = 0.0;
  double IntraDefocusMm = 0.0;
  double ExtraDefocusMm = 0.0;
  double CommonRadiusPx = 0.0;
  double IntraSamplingScale = 0.0;  // disc diameter / (2 x common radius)
  double ExtraSamplingScale = 0.0;
  double ReferencePixelUm = 0.0;  // one common-grid pixel
  double RMSNm = 0.0;
  double PVNm = 0.0;
  double StrehlOwnFocus = 0.0;
  double StrehlCommonFocus = 0.0;
  double Z40Nm = 0.0;
  TWavefrontResult Wavefront;
  TRoddierCalibration Calibration;
  bool Solved = false;
};

// A default-constructed record (numbers 0, flags false, nothing listed) is
// "no result".
struct TChromaticResult {
  std::array<TChromaticChannelResult, 3> Channels{};
  double FRatio = 0.0;
  double EffectivePixelUm = 0.0;  // pixel size x binning
  double CommonRadiusPx = 0.0;
  std::int32_t CommonGridSize = 0;  // odd
  TChromaticSolverOptions Options;
  double ReferenceToleranceUm = 0.0;  // 2 x green wavelength x N^2
  double RC = 0.0;
  double RCSigma = 0.0;
  double RCMaxGreen = 0.0;
  double RCMaxGreenSigma = 0.0;
  TChromaticChannel DominantOuter = ccBlue;
  bool BRNotResolved = false;
  double RCThresholdSensitivity = 0.0;
  double RCMaxGreenThresholdSensitivity = 0.0;
  bool ThresholdSensitivitiesAvailable = false;
  double ReferenceHalfSeparationMm = 0.0;
  double HalfSeparationSpreadMm = 0.0;
  double HalfSeparationToleranceMm = 0.0;
  bool HalfSeparationConsistent = false;
  std::string DMFastFallbackChannels;  // names joined with ", "
  bool CenterShiftConsistent = false;
  std::vector<std::string> Notes;  // warnings and remarks, in the order they arose
  double TotalFocalSpanUm = 0.0;
  double BRFocusDifferenceUm = 0.0;
  double RelativeSecondarySpectrum = 0.0;
  double PolyStrehlGreenFocus = 0.0;
  double BestPolyStrehl = 0.0;
  double BestCommonFocusUm = 0.0;  // relative to green
  double StrehlGain = 0.0;
  bool BestFocusIsGreen = false;
  std::int32_t RefinedMaxima = 0;
  double FocusSearchLowUm = 0.0;
  double FocusSearchHighUm = 0.0;
  double WeightedRMSGreenFocusNm = 0.0;
  double WeightedRMSBestFocusNm = 0.0;
  double SpherochromatismNm = 0.0;
  double LateralColourPx = 0.0;
  bool Valid = false;
  // The SOR disc edge the channels were solved with (the main window's
  // setting at the analysis, SOREdgeSettingText).
  std::string SOREdgeText;
};

// "Blue", "Green", or "Red" for anything else.
std::string ChromaticChannelName(TChromaticChannel channel);
// The channel's plane itself, shared with the colour image: read-only.
const TDoubleImage& ChromaticChannelImage(const TFitsRGBImage& image, TChromaticChannel channel);

// --- colour input and channel discs ------------------------------------

// Raises EOrvoError unless the image holds three independent colour planes.
void ValidateColorInput(const TFitsRGBImage& image, const std::string& fileName, const TFitsColorInfo& info);
// Robust pixel noise from the horizontal differences in the border band; 0
// when it cannot be estimated.
double BorderNoiseSigma(const TDoubleImage& plane);
// Only the threshold fields; never raises (an invalid record instead).
TDiscStats ThresholdDiscStats(const TDoubleImage& image, double threshold);
// Edge fit plus the threshold fields and the spread between a low and a
// high threshold.
TDiscStats AnalyzeChromaticDisc(const TDoubleImage& image, double threshold);
// Resamples the channel onto an odd n x n grid with the disc centre on the
// grid centre and its radius on R px. Raises EOrvoError.
TDoubleImage CommonPupilGeometry(const TDoubleImage& image, const TDiscStats& disc, std::int32_t n, double radius);

// --- focus-geometry checks ---------------------------------------------

void AddChromaticWarning(TChromaticResult& result, const std::string& text);
// Bracketing of every channel focus by the two planes and agreement of the
// half-sums of the diameters; empties the notes first. Raises EOrvoError
// on a hard violation.
void CheckFocusBracket(TChromaticResult& result);
// Agreement of the INTRA-to-EXTRA disc-centre shifts; never raises.
void CheckDiscCentreShift(TChromaticResult& result);

// --- analysis driver and chromatic figures -----------------------------

// One complete analysis of a colour pair: input checks, the six discs, the
// focus-geometry checks, every channel solved on one common pupil grid (SOR
// road, or the DM pair kernel with the DM flag), then the focus and Strehl
// figures. Raises EOrvoError (or the solvers' own exceptions); Result is
// then partly filled and must be discarded.
void AnalyzeChromatic(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticInput& input,
                      TChromaticResult& result, const TChromaticProgress& progress);

// Odd grid of the common pupil for the smallest disc radius R: ceil(3.1 R),
// at least 65.
std::int32_t ChromaticCommonGridSize(double radiusPx);

// RMS wavefront error (nm) of a focus shift of dz um at f-ratio N over an
// annular pupil of obstruction e; raises "Invalid defocus RMS geometry.".
double DefocusRMSnm(double dzUm, double fRatio, double obstruction);
// The channel's Strehl ratio in the plane z um from the green focus.
double ChannelStrehlAt(const TChromaticChannelResult& channel, double zUm, double fRatio, double obstruction);
// Weighted Strehl ratio of the solved channels in the plane z; WeightedRMS
// is their weighted total RMS (nm). Both 0 when no solved channel weighs.
double PolychromaticStrehlAt(const TChromaticResult& result, double zUm, double fRatio, double obstruction,
                             double& weightedRMS);
// Searches the plane of the best polychromatic Strehl ratio around the
// three foci and fills the green-plane and best-plane figures.
void FindBestCommonFocus(TChromaticResult& result, double fRatio, double obstruction);
// Golden-section maximum of the polychromatic Strehl ratio between a and b
// (to 1e-4 um): returns it with its plane and weighted RMS.
double RefineFocusGoldenSection(const TChromaticResult& result, double a, double b, double fRatio,
                                double obstruction, double& zUm, double& weightedRMS);
// RC and RCMaxGreen with their 1-sigmas, the dominant outer channel and the
// threshold sensitivities; nothing when the reference tolerance is not
// positive.
void ChannelFocusStatistics(TChromaticResult& result);
// The first Z(4,0) coefficient (nm), 0 when there is none.
double SphericalCoefficientNm(const TWavefrontResult& wavefront);

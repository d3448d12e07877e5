#pragma once
// The full-frame analysis: many defocused star discs across one INTRA and
// one EXTRA field image are detected, paired across the two exposures after
// removing their common shift, and the selected stars are solved one by one
// as small INTRA/EXTRA pairs.
//
// Positions are in pixels of the full field image, column x and row y from 0;
// wavefront figures in nm. Every operation is a plain function over the
// records below and keeps no state between calls.
#include <cstdint>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "MultiFrameUnit.h"
#include "OpticalAnalysisUnit.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierRegistration.h"

using TIntVector = std::vector<std::int32_t>;

// ---------------------------------------------------------------------------
// Detections.

// One connected region of pixels above the detection threshold.
struct TFullFrameDetection {
  double X = 0.0;  // flux-weighted centroid, column
  double Y = 0.0;  // row
  double Radius = 0.0;
  double Diameter = 0.0;  // 2 x radius
  double Flux = 0.0;      // sum of value - background, negative terms as 0
  double Peak = 0.0;      // highest raw value of the region
  double SNR = 0.0;       // flux / (noise x sqrt(area))
  std::int32_t Area = 0;  // pixel count
  bool Valid = false;
  // Empty while valid; else "too small", "too large", "radius too small",
  // "radius too large", "touches image edge" or "overlapping star".
  std::string Reason;
};

// In the raster order of each region's first pixel; rejected regions stay
// with their reason.
using TFullFrameDetectionArray = std::vector<TFullFrameDetection>;

// ---------------------------------------------------------------------------
// Field stars.

enum TFullFrameStarStatus : std::int32_t {
  ffsCandidate,  // matched, not selected
  ffsSelected,   // chosen for the analysis
  ffsRejected,   // set by no operation; the automatic selection leaves it alone
  ffsSolved,
  ffsError
};

// One matched INTRA/EXTRA star. The results (Registration to MTF40) mean
// something only in state ffsSolved.
struct TFullFrameStar {
  std::int32_t IntraIndex = 0;  // into the INTRA detections
  std::int32_t ExtraIndex = 0;  // into the EXTRA detections
  double IntraX = 0.0;
  double IntraY = 0.0;
  double ExtraX = 0.0;
  double ExtraY = 0.0;
  double IntraRadius = 0.0;
  double ExtraRadius = 0.0;
  // (INTRA x - c) / c with c = max(1, (width - 1) / 2); likewise y.
  double FieldX = 0.0;
  double FieldY = 0.0;
  double FieldRadius = 0.0;  // sqrt(FieldX^2 + FieldY^2)
  bool Selected = false;
  TFullFrameStarStatus Status = ffsCandidate;
  std::string StatusText;  // "candidate", "selected", "solved..." or the failure
  TRegistrationResult Registration;
  TRoddierCalibration Calibration;
  TWavefrontResult Wavefront;
  TOpticalAnalysisData Optical;
  double RMSNm = 0.0;  // included modes
  double PVNm = 0.0;
  double Strehl = 0.0;
  double MTF10 = 0.0;  // at 10, 20 and 40 line pairs per mm
  double MTF20 = 0.0;
  double MTF40 = 0.0;
};

// Sorted by the flux of the INTRA detection, largest first.
using TFullFrameStarArray = std::vector<TFullFrameStar>;

// ---------------------------------------------------------------------------
// Options.

struct TFullFrameDetectionOptions {
  double ThresholdSigma = 0.0;  // noise units above the background; below 1 counts as 1
  std::int32_t MinArea = 0;     // px
  std::int32_t MaxArea = 0;     // px; <= 0: no limit
  double MinRadius = 0.0;
  double MaxRadius = 0.0;  // <= 0: no limit
  std::int32_t EdgeMargin = 0;
  double SeparationFactor = 0.0;  // of the overlap test
  std::int32_t MaxStars = 0;      // stars to preselect; the window's, not read here
  double MatchTolerancePx = 0.0;
  double MaxRadiusRatio = 0.0;  // of a matched star's two discs; below 1.01 counts as 1.01
};

struct TFullFrameAnalysisOptions {
  TMultiFrameModel Model = mfmSOR;
  TAdvancedOptions DM;  // settings of the DM road
  std::int32_t Iterations = 0;  // SOR iterations
  std::int32_t ZernikeOrder = 0;
  std::int32_t MaxShiftPx = 0;  // registration
  double SubPixelStep = 0.0;
  double CropScale = 0.0;  // the crop is 2 x this x the larger disc radius wide
  bool RotateExtra180 = false;
  bool AutoCollimation = false;
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
};

// Zeros, then 5, 30, 200000, 4, 250, 4, 1.35, 30, 35, 1.8.
TFullFrameDetectionOptions DefaultFullFrameDetectionOptions();
// Zeros, then SOR, DefaultAdvancedOptions, 2500 iterations, order 8, shift
// 12, step 0.1, crop scale 1.55, rotate EXTRA, no autocollimation, remove
// tilt, defocus and coma.
TFullFrameAnalysisOptions DefaultFullFrameAnalysisOptions();

// ---------------------------------------------------------------------------
// Statistics of one analysis.

struct TFullFrameStatistics {
  std::int32_t StarCount = 0;      // in the list handed to the analysis
  std::int32_t SelectedCount = 0;  // selected stars attempted
  std::int32_t SolvedCount = 0;
  std::int32_t FailedCount = 0;
  double MeanRMSNm = 0.0;  // of the solved stars
  double StdDevRMSNm = 0.0;
  double MeanPVNm = 0.0;
  double MeanStrehl = 0.0;
  double StdDevStrehl = 0.0;
  TCoefficientStatisticsArray Coefficients;
};

// ---------------------------------------------------------------------------
// Spatial hash of the valid detections of an array.

constexpr std::int32_t kDetectionGridBuckets = 65536;

struct TDetectionGrid {
  TIntVector Heads;  // kDetectionGridBuckets chain heads; -1 = empty
  TIntVector Next;   // per detection; -1 = end of chain
  TIntVector CellX;  // per detection
  TIntVector CellY;
  double CellSize = 1.0;  // px, at least 1
};

// Bucket of cell (cx, cy): ((cx x 73856093) xor (cy x 19349663)) and 0xFFFF
// with 32-bit wrap-around.
std::int32_t DetectionGridKey(std::int32_t cx, std::int32_t cy);
// floor(value / cellSize), held inside the 32-bit range (NaN gives 0).
std::int32_t DetectionGridCell(double value, double cellSize);
// Every valid detection, in array order, at the front of its bucket's chain.
void BuildDetectionGrid(TDetectionGrid& grid, const TFullFrameDetectionArray& detections, double cellSize);
// The entries of the nine cells around (x, y); with a cell size at least the
// search radius every detection within that radius is among them.
void QueryDetectionGrid(const TDetectionGrid& grid, double x, double y, TIntVector& found);

// ---------------------------------------------------------------------------
// Medians, by a heap sort so that NaN samples cannot upset the ordering.

void HeapSortValues(TDoubleValues& values);
// Sorts the values in place; 0 for none, the mean of the two middle values
// for an even count.
double FullFrameMedianInPlace(TDoubleValues& values);
// The same on a copy.
double FullFrameMedian(const TDoubleValues& values);

// ---------------------------------------------------------------------------
// Detection.

// Background (median of a regular subsample) and noise (scaled median
// absolute deviation, else the standard deviation, at least 1e-12) of an
// image; the sampling step is round(sqrt(width x height / 200000)), at least 1.
std::int32_t BackgroundSamplingStep(std::int32_t width, std::int32_t height);
void EstimateBackgroundAndNoise(const TDoubleImage& image, double& background, double& noise);

// Every 8-connected region strictly above background + max(1, threshold) x
// noise, measured and tested; rejected regions carry their reason. An image
// narrower or lower than 16 px gives no detection. Raises "Image too large
// for 32-bit pixel indexing." above 2147483647 pixels.
void DetectDefocusedStars(const TDoubleImage& image, const TFullFrameDetectionOptions& options,
                          TFullFrameDetectionArray& detections);

// ---------------------------------------------------------------------------
// Matching.

// Both radii above 0 and larger / smaller at most the limit (below 1.01
// counts as 1.01).
bool FullFrameRadiusRatioPasses(double radiusA, double radiusB, double limit);
// The shift EXTRA minus INTRA common to the two fields: a vote over every
// valid pairing of plausible radii, refined by the median offset of the
// nearest EXTRA disc to each predicted INTRA position; (0, 0) without any
// valid pairing.
void EstimateCommonShift(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra,
                         double matchTolerance, double& shiftX, double& shiftY);
// Each valid INTRA disc, in detection order, takes the nearest EXTRA disc not
// yet taken at its shifted position within the tolerance; the stars come out
// sorted by INTRA flux, largest first. Raises nothing of its own.
void MatchFullFrameStars(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra,
                         std::int32_t imageWidth, std::int32_t imageHeight,
                         const TFullFrameDetectionOptions& options, TFullFrameStarArray& stars, double& shiftX,
                         double& shiftY);

// ---------------------------------------------------------------------------
// Per-star analysis and the averaged result.

// The square side cut around a star: r = max(4, larger disc radius),
// ceil(max(32, 2 x crop scale x r)), at most half the smaller field
// dimension (integer division). The crop itself then makes it even and at
// least 16.
std::int32_t FullFrameCropSize(const TFullFrameStar& star, const TFullFrameAnalysisOptions& options,
                               std::int32_t fieldWidth, std::int32_t fieldHeight);
// An n x n crop (n made even and at least 16) of whole field pixels: its
// pixel (i, j) is the field's at (x0 + j, y0 + i), x0 and y0 the nearest
// integers (halves to even) to px - c and py - c, c = (n - 1) / 2; 0 outside
// the field.
TDoubleImage CropFullFrameStar(const TDoubleImage& field, double px, double py, std::int32_t n);

// The MTF curve read at a frequency in lp/mm: u = frequency / cut-off
// (D / (f lambda)), clamped to 0..1, linear between the normalised samples;
// the last sample above the last frequency; 0 for data that are not valid
// or an aperture, focal length or wavelength that is not above 0.
double InterpolateMTF(const TOpticalAnalysisData& data, double frequencyLpMm, double apertureMm,
                      double focalLengthMm, double wavelengthNm);

// Largest distance of a set mask pixel from the mask centre ((w - 1) / 2,
// (h - 1) / 2); 0 for an empty mask.
double MaskPupilRadius(const TByteMask& mask);

// The averaged wavefront of the stars in state ffsSolved on a 256 x 256
// pupil grid, the coefficient statistics by list position and the spreads of
// RMS, PV and Strehl ratio; the four counts of Statistics are left alone.
// Raises "Invalid wavefront for solved star %d." (list position from 1) and
// "No selected star was successfully reconstructed.".
void AverageSolvedStars(const TFullFrameStarArray& stars, TWavefrontResult& averaged,
                        TFullFrameStatistics& statistics, double obstruction);

// Solves every selected star as its own INTRA/EXTRA pair (SOR road or DM
// road by the options' model), cut out of the fields and solved as the
// multi-frame analysis solves a pair of frames (disc-centroid mapping,
// measured discs, their pupil mask), and fills its results; a star that fails is
// marked ffsError with the message and the others go on. Ends with
// AverageSolvedStars, whose exceptions leave the call.
void AnalyzeFullFrameStars(const TDoubleImage& intraImage, const TDoubleImage& extraImage,
                           TFullFrameStarArray& stars, const TRoddierInstrument& instrument,
                           std::int32_t defocusSign, const TFullFrameAnalysisOptions& options, double obstruction,
                           TWavefrontResult& averaged, TRoddierCalibration& meanCalibration,
                           TFullFrameStatistics& statistics);

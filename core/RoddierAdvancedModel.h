#pragma once
// The diffraction model of an INTRA/EXTRA pair as the CPU computes it.
//
// The wavefront lives on the map (W x H, nm; the mask pixels are the active
// pixels). The model samples it bilinearly on its own square pupil grid of
// unit amplitude, adds the paraxial defocus of each plane, propagates by one
// unscaled forward FFT of N x N (Fraunhofer of the defocused pupil) and
// samples the intensity bilinearly at the map pixels (optionally the mean of
// m x m subsamples per pixel). The detector's optical axis is the map centre
// ((W - 1) / 2, (H - 1) / 2), or a point of each plane's own beside it
// (TDetectorAxes), and FFT indices wrap modulo N. The INTRA plane
// is read point-reflected, so both simulated images show the pupil the same
// way round as the map.
//
// The GPU backend evaluates the same model from the same arrays.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ComplexMathUnit.h"

#include "ImageTypes.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierEnvironment.h"

// One orthonormal DM mode on the map.
struct TMode {
  std::int32_t N = 0;
  std::int32_t M = 0;   // < 0 sine term
  TDoubleImage Values;  // W x H, 0 outside the active pixels
};
using TModes = std::vector<TMode>;

// The arrays of one plane. Detector subsamples run pixel row, pixel column,
// subsample row, subsample column (the last fastest). In a corner name the
// first digit is the column offset, the second the row offset.
struct TSimPlane {
  TDoubleVector DefocusOpdNm;  // per pupil sample
  TIntArray Corner00;          // per subsample: linear FFT index (row x N + column)
  TIntArray Corner10;
  TIntArray Corner01;
  TIntArray Corner11;
  TDoubleVector FracX;
  TDoubleVector FracY;
};

// The CPU's working state of a context, derived from its arrays at the first
// simulation of each plane: the block of grid rows and columns that holds the
// pupil samples, the FFT rows and columns the detector reads, the corners as
// indices into that footprint, and the buffers of the pruned transform. A
// copy of a context starts without it; BuildSimContext and BuildSimPlane
// clear it.
class TSimCpuState {
 public:
  TSimCpuState() = default;
  TSimCpuState(const TSimCpuState&) {}
  TSimCpuState& operator=(const TSimCpuState&) {
    Clear();
    return *this;
  }
  void Clear();
  void ClearPlane(std::int32_t plane);

  struct TPlane {
    bool Ready = false;
    std::vector<std::int32_t> Rows, Columns;  // FFT rows and columns of the footprint
    TIntArray Corner00, Corner10, Corner01, Corner11;  // row position x Columns.size() + column position
    TDoubleImage Intensity;                    // |transform|^2 at (Rows, Columns)
  };
  bool BlockReady = false;
  std::int32_t FirstRow = 0, FirstColumn = 0;
  TIntArray BlockIndex;  // per pupil sample: row x block width + column inside the block
  TComplexImage Block;   // the pupil field; 0 off the samples
  TComplexImage Adjoint; // the gradient: the backward transform of the weighted field on the block
  TDoubleImage Weights;  // the gradient: dE/d(intensity) on the footprint of the last plane
  std::unique_ptr<TPrunedFFT2D> Fft;
  TPlane Planes[2];
};

// The geometry of the model of one pair.
struct TSimContext {
  std::int32_t Grid = 0;  // FFT grid N
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t SampleCount = 0;  // active pupil samples
  double WavelengthNm = 0.0;
  TIntArray GridIndex;     // row x N + column of each pupil sample
  TIntArray MapX0;         // map cell of the bilinear wavefront sample; -1: no value (wavefront 0)
  TIntArray MapY0;
  TDoubleVector MapFracX;
  TDoubleVector MapFracY;
  TSimPlane Planes[2];     // 0 INTRA, 1 EXTRA
  TDoubleVector Scratch;   // W x H simulated pixels of the last simulated plane, row-major
  std::int32_t Subsamples = 1;  // detector subsamples per axis
  TSimCpuState Cpu;
};

// The default detector subsamples per axis. With the images moved by whole
// pixels the disc edges fall at any phase of the pixel grid, and 2 x 2
// points per pixel read that phase as coma: 3 x 3 keeps a 90 px pair with
// 50 nm of coma within 3 % of its RMS (+2.2 %, +3.05 % with 2 x 2), for
// 10 - 25 % more time.
constexpr std::int32_t kDefaultDMPixelSubsamples = 3;
// Detector subsamples per axis of every new context (1 .. 8).
extern std::atomic<std::int32_t> DMPixelSubsamples;
// Module start: DMPixelSubsamples from RODDIER_DM_PIXEL_SUBSAMPLES of the
// environment record (kDefaultDMPixelSubsamples when missing or not a whole
// number, clamped to 1 .. 8). Callable again; without a record it reads the environment now.
void DMPixelSubsamplesInit(const TRoddierEnvironment& environment);
void DMPixelSubsamplesInit();

// k! (1 for k <= 1).
double DMFactorial(std::int32_t k);
// The orthonormal circle Zernike Z(n, m) at (x, y) of the unit disc.
double DMZernikeValue(std::int32_t n, std::int32_t m, double x, double y);

// The DM modes, n = 2 .. Order without piston and tilt (and without defocus
// unless IncludeDefocus; with IncludeTilt n = 1 .. Order, the two tilt modes
// first), orthonormalised over the listed pixels by modified
// Gram-Schmidt: zero mean, unit mean square, zero mean products, so a
// coefficient of h nm changes the wavefront by h nm RMS over the mask. The
// mask only gives W and H. Raises "Empty pupil." and "Singular advanced
// basis.".
void BuildDMBasis(TModes& modes, const TByteMask& mask, std::int32_t order, bool includeDefocus, const TIntArray& x,
                  const TIntArray& y, bool includeTilt = false);

// The detector's optical axis of each plane (0 INTRA, 1 EXTRA) in map px
// from the map centre: where an image that was not resampled onto the map
// has the point the map centre stands for.
struct TDetectorAxes {
  double X[2] = {0.0, 0.0};
  double Y[2] = {0.0, 0.0};
};

// The whole geometry of a pair. SignConvention is +1 or -1 (the INTRA plane
// gets -SignConvention, EXTRA +SignConvention); IgnoreMask keeps pupil
// samples whose map pixel lies outside the mask.
void BuildSimContext(TSimContext& context, std::int32_t width, std::int32_t height, const TByteMask& mask,
                     const TRoddierCalibration& calibration, const TRoddierInstrument& instrument,
                     double pupilStepMm, std::int32_t grid, std::int32_t signConvention,
                     const TAdvancedOptions& options, bool ignoreMask, const TDetectorAxes& axes = TDetectorAxes());
// One plane of the context (pupil coordinates in units of the aperture
// radius; the detector axis AxisX, AxisY map px from the map centre); used by
// BuildSimContext.
void BuildSimPlane(TSimContext& context, std::int32_t plane, const TDoubleVector& pupilX, const TDoubleVector& pupilY,
                   const TRoddierCalibration& calibration, const TRoddierInstrument& instrument, double pupilStepMm,
                   double requestedDefocusMm, double samplingScale, std::int32_t planeSign, double axisX = 0.0,
                   double axisY = 0.0);

// Simulates the plane into Scratch and returns the sum of its pixels. The
// transform is pruned to the pupil's rows and the detector's FFT samples and
// runs on the process's pool without the FFTW lock; one context serves one
// simulation at a time, and the result does not depend on the thread count.
double SimulatePlane(TSimContext& context, std::int32_t plane, const TDoubleImage& wavefront);
// Sum of squared differences of the simulated image scaled to unit flux and
// the normalised observed image; raises "Zero simulated flux.".
double PlaneError(TSimContext& context, std::int32_t plane, const TDoubleImage& wavefront,
                  const TDoubleImage& normalizedObserved);
// Both plane errors and their sum.
double DMObjective(TSimContext& context, const TDoubleImage& wavefront, const TDoubleImage& normalizedIntra,
                   const TDoubleImage& normalizedExtra, double& errorIntra, double& errorExtra);
// DMObjective (the same values bit for bit) and its gradient with respect
// to the wavefront: Gradient[y][x] = dJ / dW(x, y), per nm at each map
// pixel (W x H; 0 where no pupil sample reads the pixel). The adjoint of
// the model: dE/dS of each simulated pixel (the flux normalisation
// included), the transpose of the detector sampling onto the footprint's
// intensity, the backward transform of that weight times the field
// (TPrunedFFT2D::BackwardOfWeightedForward), dE/dphase = 2 Im(conj(P) B)
// at each pupil sample, and the transpose of the bilinear map sampling.
// About two evaluations' work; the sums run in a fixed order, so the result
// does not depend on the thread count.
double DMObjectiveGradient(TSimContext& context, const TDoubleImage& wavefront, const TDoubleImage& normalizedIntra,
                           const TDoubleImage& normalizedExtra, double& errorIntra, double& errorExtra,
                           TDoubleImage& gradient);

// The template (the SOR start result) with the DM map as SORMap, the mask,
// and the Zernike fit of the DM map.
void BuildDMResult(const TDoubleImage& dmMap, const TByteMask& mask, const TAdvancedOptions& options,
                   const TWavefrontResult& templateResult, TWavefrontResult& result);

// Image operations on pixel lists (a column list and a row list of equal
// length).
void RemoveMaskedMean(TDoubleImage& image, const TIntArray& x, const TIntArray& y);
void AddScaledMode(TDoubleImage& target, const TDoubleImage& source, const TIntArray& x, const TIntArray& y,
                   double factor);
// Trial = base + step x mode at the listed pixels; other pixels untouched.
void SetTrialWavefront(TDoubleImage& trial, const TDoubleImage& base, const TDoubleImage& mode, const TIntArray& x,
                       const TIntArray& y, double step);
void CopyImage(TDoubleImage& copy, const TDoubleImage& image);
void ImageToVector(const TDoubleImage& image, TDoubleVector& vector);
// Raises when the vector does not hold W x H values.
void VectorToImage(const TDoubleVector& vector, TDoubleImage& image);
// Mode after mode, the values at the listed pixels in list order.
void FlattenModes(const TModes& modes, const TIntArray& x, const TIntArray& y, TDoubleVector& vector);

#pragma once
// Complex arithmetic and discrete Fourier transforms over FFTW 3 (double).
//
// One process-wide recursive lock serialises every FFTW planning call, the
// cached square and 1-D plans with their buffers, the thread-count change and
// the wisdom exchange (FFTW's planner is not thread-safe). Private
// rectangular plans run outside the lock.
//
// Conventions: forward = FFTW's sign -1, inverse = +1; FFT1D, FFT2D and
// FFT2DExecuteBuffer divide the inverse by the sample count, FFTRectExecute
// never scales. Nothing shifts the zero frequency.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ImageTypes.h"
#include "OrvoError.h"

// Layout of fftw_complex (two doubles), so arrays go to FFTW unchanged.
struct TComplexSample {
  double Re = 0.0;
  double Im = 0.0;
  bool operator==(const TComplexSample&) const = default;
};
static_assert(sizeof(TComplexSample) == 2 * sizeof(double));
static_assert(offsetof(TComplexSample, Im) == sizeof(double));
static_assert(std::is_standard_layout_v<TComplexSample> && std::is_trivially_copyable_v<TComplexSample>);

using PComplexSample = TComplexSample*;
using TComplexRow = std::vector<TComplexSample>;
// Rectangular, contiguous and 64-byte aligned: FFT2D transforms it in place.
using TComplexImage = TGrid<TComplexSample>;

struct fftw_plan_s;
using TFFTWPlan = fftw_plan_s*;  // fftw_plan

// A cleared record (all zero) means "no plan".
struct TFFTRectPlan {
  std::int32_t Width = 0;   // columns
  std::int32_t Height = 0;  // rows
  TFFTWPlan ForwardPlan = nullptr;
  TFFTWPlan InversePlan = nullptr;
  PComplexSample Buffer = nullptr;  // Height x Width, row-major, FFTW-allocated
};

// Whether FFT2D may route through the GPU FFT library, and whether that route
// must compute in FP64. Build-time settings: the delivered program keeps the
// route off.
enum TComplexFFTGpu { cfgOff, cfgFP64, cfgAny };
inline constexpr TComplexFFTGpu ComplexFFTGpu = cfgOff;
inline constexpr std::int32_t ComplexFFTGpuMinPixels = 65536;

// Raised when FFTW cannot get memory for a buffer or a plan.
class EFFTOutOfMemory : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

bool IsPowerOfTwo(std::int32_t n);
// Smallest power of two >= n; raises "FFT dimension must be positive." for
// n <= 0 and "FFT dimension overflow." above 2^30.
std::int32_t NextPowerOfTwo(std::int32_t n);

// Height rows of Width zero samples; raises "Negative complex image dimension.".
TComplexImage CreateComplexImage(std::int32_t width, std::int32_t height);
double ComplexMagnitudeSquared(const TComplexSample& z);
TComplexSample ComplexFromPolar(double amplitude, double phase);
TComplexSample ComplexMultiply(const TComplexSample& a, const TComplexSample& b);

// In place; the inverse is scaled by 1/n.
void FFT1D(TComplexRow& data, bool inverse);
// In place on a square image; the inverse is scaled by 1/N^2. Raises
// "FFT2D requires a square grid for compatibility." otherwise.
void FFT2D(TComplexImage& image, bool inverse);
// FFT2D's route through the GPU FFT library for a square image of side
// n >= 2: per shape the GPU or the CPU path (OrvoGpuFFTStep). FFT2D takes it
// only when ComplexFFTGpu is not cfgOff, which the delivered program never is.
void FFT2DGpuRoute(TComplexImage& image, bool inverse, TComplexFFTGpu mode);

// The shared N x N buffer (row-major) with plans for that N. The caller
// holds FFTWLock from acquiring until it has read the result: any other N
// in between replaces the buffer. TFFT2DSharedBuffer does exactly that.
// Each direction is planned at its first execution.
PComplexSample FFT2DAcquireBuffer(std::int32_t n);
void FFT2DExecuteBuffer(bool inverse);
// The forward transform of the shared buffer when its rows outside
// [FirstRow, FirstRow + RowCount) are all zero (a zero-padded pupil): the
// zero rows are not transformed along x. FFT2DExecuteBuffer(false) within
// rounding.
void FFT2DExecuteBufferRowBand(std::int32_t firstRow, std::int32_t rowCount);

// The forward transform of an N x N grid that is zero outside the rows
// FirstRow .. FirstRow + Band.Height() - 1, which Band holds (N wide): a
// zero-padded pupil. The zero rows are not transformed along x and no N x N
// array is made; the result goes to Sink in blocks of whole columns,
// Sink(FirstColumn, Columns, Block) with Block[row * Columns + k] the
// transform at (row, FirstColumn + k) for every row 0 .. N - 1. FFT2D of the
// whole grid within rounding. Raises "FFT2D row band does not fit the grid."
// when Band is not N wide or leaves the grid. Sink may be called from a few
// threads at once, each time for other columns.
using TFFTColumnBlockSink =
    std::function<void(std::int32_t firstColumn, std::int32_t columns, const TComplexSample* block)>;
void FFT2DForwardRowBand(const TComplexImage& band, std::int32_t n, std::int32_t firstRow,
                         const TFFTColumnBlockSink& sink);

// Two-dimensional transforms of an N x N grid that is zero outside a block
// of rows and columns and of which only some rows and columns are wanted: a
// zero-padded pupil and the few FFT samples a detector reads, or the other
// way round for an adjoint. Only the block's rows are transformed along x
// and only the wanted columns along y; no N x N array is made. The plans
// are made once per N (under the FFTW lock, single-threaded) and run without
// the lock on buffers of the object and of each thread, with both stages
// spread over the process's parallel loops (ParallelFor): several objects
// may transform at once, and the result is the same bit for bit whatever the
// thread count. One object runs one transform at a time. Neither direction
// is scaled. Raises "FFT2D block does not fit the grid." for a block or an
// index outside the grid.
class TPrunedFFT2D {
 public:
  // Lines transformed at once by one plan.
  static constexpr std::int32_t kLanes = 16;

  explicit TPrunedFFT2D(std::int32_t n);
  std::int32_t Size() const { return n_; }

  // The forward transform X of the grid holding Input at rows FirstRow ..,
  // columns FirstColumn .., zero elsewhere, at the rows OutRows and the
  // columns Columns: Output[k][j] = X(OutRows[k], Columns[j]); with
  // Intensity, also |X|^2 there.
  void Forward(const TComplexImage& input, std::int32_t firstRow, std::int32_t firstColumn,
               const std::vector<std::int32_t>& columns, const std::vector<std::int32_t>& outRows,
               TComplexImage& output, TDoubleImage* intensity = nullptr);
  // The same with the result handed over as it comes, a block of at most
  // kLanes wanted columns at a time: Sink(first, count, batch) finds
  // X(OutRows[k], Columns[first + j]) at batch[OutRows[k] x kLanes + j]. It
  // may be called from several threads at once, for other columns.
  using TPrunedBlockSink =
      std::function<void(std::int32_t firstColumn, std::int32_t count, const TComplexSample* batch)>;
  void Forward(const TComplexImage& input, std::int32_t firstRow, std::int32_t firstColumn,
               const std::vector<std::int32_t>& columns, const std::vector<std::int32_t>& outRows,
               const TPrunedBlockSink& output);
  // The backward transform Y of the grid holding Input[k][j] at
  // (InRows[k], Columns[j]), zero elsewhere (Columns distinct; values of
  // equal rows add), at the Output.Height() rows from FirstRow and the
  // Output.Width() columns from FirstColumn: Output[r][c] =
  // Y(FirstRow + r, FirstColumn + c).
  void Backward(const TComplexImage& input, const std::vector<std::int32_t>& inRows,
                const std::vector<std::int32_t>& columns, std::int32_t firstRow, std::int32_t firstColumn,
                TComplexImage& output);
  // The backward transform, as Backward, of the grid holding
  // W(k, j) x X(OutRows[k], Columns[j]) at (OutRows[k], Columns[j]), X
  // being the transform of the object's last Forward (with its rows and
  // columns): the adjoint of an intensity model, without X kept in memory.
  // Weights(first, count, w) fills w[k x kLanes + j] = W(k, first + j) for
  // every k and j < count (count at most kLanes), possibly on several
  // threads at once. Raises "FFT2D: no forward transform to weight." before
  // any Forward.
  using TPrunedWeightBlock = std::function<void(std::int32_t firstColumn, std::int32_t count, double* weights)>;
  void BackwardOfWeightedForward(const TPrunedWeightBlock& weights, std::int32_t firstRow, std::int32_t firstColumn,
                                 TComplexImage& output);

 private:
  void BackwardAlongRows(const std::vector<std::int32_t>& columns, std::int32_t firstColumn, TComplexImage& output);

  const struct TPrunedPlans* plans_ = nullptr;
  std::int32_t n_ = 0;
  TComplexImage middle_;  // Forward: the block's rows at the wanted columns, after the pass along x
  TComplexImage back_;    // Backward: the block's rows at the given columns, after the pass along y
  // What the last Forward transformed, for BackwardOfWeightedForward.
  bool kept_ = false;
  std::int32_t keptFirstRow_ = 0, keptRows_ = 0;
  std::vector<std::int32_t> keptColumns_, keptOutRows_;
};

void FFTWLock();
void FFTWUnlock();

class TFFTWLockGuard {
 public:
  TFFTWLockGuard() { FFTWLock(); }
  ~TFFTWLockGuard() { FFTWUnlock(); }
  TFFTWLockGuard(const TFFTWLockGuard&) = delete;
  TFFTWLockGuard& operator=(const TFFTWLockGuard&) = delete;
};

// Holds the FFTW lock for its lifetime and hands out the shared buffer.
class TFFT2DSharedBuffer {
 public:
  explicit TFFT2DSharedBuffer(std::int32_t n);
  ~TFFT2DSharedBuffer();
  TFFT2DSharedBuffer(const TFFT2DSharedBuffer&) = delete;
  TFFT2DSharedBuffer& operator=(const TFFT2DSharedBuffer&) = delete;

  PComplexSample Data() const { return data_; }
  std::int32_t Side() const { return n_; }
  TComplexSample* operator[](std::int32_t row) const { return data_ + static_cast<std::size_t>(row) * n_; }
  void Execute(bool inverse) const { FFT2DExecuteBuffer(inverse); }
  void ExecuteForwardRowBand(std::int32_t firstRow, std::int32_t rowCount) const {
    FFT2DExecuteBufferRowBand(firstRow, rowCount);
  }

 private:
  PComplexSample data_ = nullptr;
  std::int32_t n_ = 0;
};

// A private plan pair on its own buffer, single-threaded (it may run inside
// a parallel loop); FFTRectExecute runs without the lock.
TFFTRectPlan FFTRectCreate(std::int32_t width, std::int32_t height);
void FFTRectExecute(const TFFTRectPlan& plan, bool inverse);
void FFTRectFree(TFFTRectPlan& plan);

// The threads library, loaded at the first call (later calls answer from
// the stored result).
bool FFTWThreadsAvailable();
// Clamps to 1..64 (1 without the threads library); a change drops the cached
// plans. Returns the count in force. It applies to FFT2D and the shared
// buffer outside the parallel loops only: inside them every transform is
// single-threaded, so FFTW's threads and the pool never multiply.
std::int32_t FFTWSetThreadCount(std::int32_t n);
std::int32_t FFTWThreadCount();

bool FFTWImportWisdom(const std::string& path);
// Never replaces a file with an empty text.
bool FFTWExportWisdom(const std::string& path);

// Module end: releases every cached plan and buffer.
void ComplexMathFinalize();

// Tests: forget the threads library and search these names next time
// (a loaded threads library stays mapped: FFTW's planner keeps its code);
// wisdom functions are looked up in the given libraries. Empty lists restore
// the defaults.
void FFTWSetLibrariesForTesting(const std::vector<std::string>& threadsLibraries,
                                const std::vector<std::string>& wisdomLibraries);

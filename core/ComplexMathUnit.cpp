#include "ComplexMathUnit.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "OrvoDynLib.h"
#include "OrvoGpu.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "ParallelWork.h"
#include "RowBands.h"

static_assert(sizeof(TComplexSample) == sizeof(fftw_complex));
static_assert(std::is_same_v<TFFTWPlan, fftw_plan>);

// The plans of TPrunedFFT2D for one N.
struct TPrunedPlans {
  int N = 0;
  fftw_plan RowsForward = nullptr;
  fftw_plan RowsBackward = nullptr;
  fftw_plan ColumnsForward = nullptr;
  fftw_plan ColumnsBackward = nullptr;
};

namespace {

// Debian's sonames; the versioned name first, then the development link.
const std::vector<std::string> kThreadsLibraries = {"libfftw3_threads.so.3", "libfftw3_threads.so"};
const std::vector<std::string> kFFTWLibraries = {"libfftw3.so.3", "libfftw3.so"};

using TInitThreads = int (*)();
using TPlanWithNThreads = void (*)(int);
using TImportWisdom = int (*)(const char*);
using TExportWisdom = char* (*)();

std::recursive_mutex g_lock;

// Everything below is guarded by g_lock, except the atomics.
fftw_plan g_plan1DForward = nullptr;
fftw_plan g_plan1DBackward = nullptr;
fftw_complex* g_buffer1D = nullptr;
int g_length1D = 0;

fftw_plan g_plan2DForward = nullptr;
fftw_plan g_plan2DBackward = nullptr;
// The same single-threaded, for a transform inside a parallel loop while
// FFTW's thread count is above 1: the two must not multiply.
fftw_plan g_plan2DSingleForward = nullptr;
fftw_plan g_plan2DSingleBackward = nullptr;
fftw_complex* g_buffer2D = nullptr;
int g_side2D = 0;
// The forward transform of a zero-padded row band (FFT2DForwardRowBand):
// row transforms of kBandChunk rows in place, then column transforms of
// kBandChunk columns from a private N x kBandChunk array into another. The
// arrays are small enough to stay in the cache, and no N x N array exists.
constexpr int kBandChunk = 16;
fftw_plan g_bandRowsPlan = nullptr;
fftw_plan g_bandColumnsPlan = nullptr;
fftw_complex* g_bandIn = nullptr;
fftw_complex* g_bandOut = nullptr;
int g_bandSide = 0;

// The pruned transforms (TPrunedFFT2D): per N, batches of kBandChunk rows
// (in out of place, dist N) and of kBandChunk interleaved columns (stride
// kBandChunk), forwards and backwards, all single-threaded: they run inside
// the parallel loops. Made once and kept until the module ends; the map is
// never destroyed, so plans left at exit stay reachable like the others.
std::map<int, std::unique_ptr<TPrunedPlans>>& PrunedPlanCache() {
  static auto* cache = new std::map<int, std::unique_ptr<TPrunedPlans>>;
  return *cache;
}

std::atomic<std::int32_t> g_threadCount{1};
TLibHandle g_threadsLibrary = nullptr;
TPlanWithNThreads g_planWithNThreads = nullptr;
std::atomic<bool> g_threadsTried{false};
std::atomic<bool> g_threadsUsable{false};

std::vector<std::string> g_threadsCandidates = kThreadsLibraries;
std::vector<std::string> g_wisdomCandidates = kFFTWLibraries;

fftw_complex* AsFFTW(TComplexSample* p) { return reinterpret_cast<fftw_complex*>(p); }

void DestroyPlan(fftw_plan& plan) {
  if (plan) fftw_destroy_plan(plan);
  plan = nullptr;
}

void FreeBuffer(fftw_complex*& buffer) {
  if (buffer) fftw_free(buffer);
  buffer = nullptr;
}

void Release1DPlans() {
  DestroyPlan(g_plan1DForward);
  DestroyPlan(g_plan1DBackward);
  FreeBuffer(g_buffer1D);
  g_length1D = 0;
}

void Release2DPlans() {
  DestroyPlan(g_plan2DForward);
  DestroyPlan(g_plan2DBackward);
  DestroyPlan(g_plan2DSingleForward);
  DestroyPlan(g_plan2DSingleBackward);
  FreeBuffer(g_buffer2D);
  g_side2D = 0;
}

void ReleaseBandPlans() {
  DestroyPlan(g_bandRowsPlan);
  DestroyPlan(g_bandColumnsPlan);
  FreeBuffer(g_bandIn);
  FreeBuffer(g_bandOut);
  g_bandSide = 0;
}

void ReleaseFFTWPlans() {
  Release1DPlans();
  Release2DPlans();
  ReleaseBandPlans();
}

// Under the lock: the shared N x N buffer. Plans come later, each direction
// when it is first run (MakeSquarePlan): a job that only ever transforms
// forwards never pays for measuring the backward plan.
void EnsureSquareBuffer(int n) {
  if (n == g_side2D) return;
  Release2DPlans();
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  const std::size_t bytes = count * sizeof(fftw_complex);
  g_buffer2D = static_cast<fftw_complex*>(fftw_malloc(bytes));
  if (!g_buffer2D)
    throw EFFTOutOfMemory(Format("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n, n,
                                 static_cast<double>(bytes) / 1048576.0));
  g_side2D = n;
}

// Under the lock; the threads library is set up before the first plan so
// that every plan and every wisdom text of the process see the same planner.
// FFTW_MEASURE overwrites the array it plans on: BufferInUse plans on a
// scratch array of Count samples (same alignment) instead of Target.
template <class TPlanner>
fftw_plan MakePlan(std::size_t count, fftw_complex* target, bool bufferInUse, const std::string& failure,
                   TPlanner planOn) {
  FFTWThreadsAvailable();
  fftw_complex* scratch = nullptr;
  if (bufferInUse) {
    scratch = static_cast<fftw_complex*>(fftw_malloc(count * sizeof(fftw_complex)));
    if (!scratch) throw EFFTOutOfMemory(failure);
  }
  fftw_plan plan = planOn(scratch ? scratch : target);
  FreeBuffer(scratch);
  if (!plan) throw EFFTOutOfMemory(failure);
  return plan;
}

// Under the lock: the planner makes single-threaded plans while Plan runs
// (plans that run inside the parallel loops, and private plans).
template <class TPlanner>
auto WithSingleThreadPlanner(TPlanner plan) {
  FFTWThreadsAvailable();
  const bool threaded = g_planWithNThreads && g_threadCount.load() > 1;
  if (threaded) g_planWithNThreads(1);
  struct TRestore {
    bool Threaded;
    ~TRestore() {
      if (Threaded) g_planWithNThreads(g_threadCount.load());
    }
  } restore{threaded};
  return plan();
}

// Under the lock, after EnsureSquareBuffer: the plan of one direction.
fftw_plan SquarePlan(bool inverse, bool bufferInUse) {
  const bool single = InParallelLoop() && g_threadCount.load() > 1;
  fftw_plan& plan = single ? (inverse ? g_plan2DSingleBackward : g_plan2DSingleForward)
                           : (inverse ? g_plan2DBackward : g_plan2DForward);
  if (plan) return plan;
  const int n = g_side2D;
  const int sign = inverse ? FFTW_BACKWARD : FFTW_FORWARD;
  auto make = [&] {
    return MakePlan(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), g_buffer2D, bufferInUse,
                    Format("FFTW 2D plan creation failed (%d x %d).", n, n), [&](fftw_complex* on) {
                      const int dims[2] = {n, n};
                      return fftw_plan_dft(2, dims, on, on, sign, FFTW_MEASURE);
                    });
  };
  plan = single ? WithSingleThreadPlanner(make) : make();
  return plan;
}

// Under the lock: the band plans and arrays for side N (a multiple of
// kBandChunk).
void EnsureBandPlans(int n) {
  if (n == g_bandSide) return;
  ReleaseBandPlans();
  const std::size_t chunk = static_cast<std::size_t>(n) * kBandChunk;
  const std::string failure = Format("FFTW 2D plan creation failed (%d x %d).", n, n);
  g_bandIn = static_cast<fftw_complex*>(fftw_malloc(chunk * sizeof(fftw_complex)));
  g_bandOut = static_cast<fftw_complex*>(fftw_malloc(chunk * sizeof(fftw_complex)));
  if (!g_bandIn || !g_bandOut) {
    ReleaseBandPlans();
    throw EFFTOutOfMemory(failure);
  }
  try {
    g_bandRowsPlan = MakePlan(chunk, g_bandIn, false, failure, [&](fftw_complex* on) {
      const fftw_iodim along = {n, 1, 1}, rows = {kBandChunk, n, n};
      return fftw_plan_guru_dft(1, &along, 1, &rows, on, on, FFTW_FORWARD, FFTW_MEASURE);
    });
    // Out of place: FFTW keeps the input of a complex transform, so the
    // zero rows of g_bandIn stay zero from one chunk to the next.
    g_bandColumnsPlan = MakePlan(chunk, g_bandIn, false, failure, [&](fftw_complex* on) {
      const fftw_iodim along = {n, kBandChunk, kBandChunk}, columns = {kBandChunk, 1, 1};
      return fftw_plan_guru_dft(1, &along, 1, &columns, on, g_bandOut, FFTW_FORWARD, FFTW_MEASURE);
    });
  } catch (...) {
    ReleaseBandPlans();
    throw;
  }
  g_bandSide = n;
}

// Under the lock. FFTW refusing a plan raises instead of crashing later.
void Ensure1DPlans(int n) {
  if (n == g_length1D) return;
  Release1DPlans();
  FFTWThreadsAvailable();
  g_buffer1D = static_cast<fftw_complex*>(fftw_malloc(static_cast<std::size_t>(n) * sizeof(fftw_complex)));
  if (!g_buffer1D) throw EFFTOutOfMemory("FFTW 1D buffer allocation failed.");
  g_plan1DForward = fftw_plan_dft_1d(n, g_buffer1D, g_buffer1D, FFTW_FORWARD, FFTW_MEASURE);
  g_plan1DBackward = fftw_plan_dft_1d(n, g_buffer1D, g_buffer1D, FFTW_BACKWARD, FFTW_MEASURE);
  if (!g_plan1DForward || !g_plan1DBackward) {
    Release1DPlans();
    throw EFFTOutOfMemory(Format("FFTW 1D plan creation failed (%d).", n));
  }
  g_length1D = n;
}

void Scale(TComplexSample* data, std::size_t count, double factor) {
  for (std::size_t i = 0; i < count; ++i) {
    data[i].Re *= factor;
    data[i].Im *= factor;
  }
}

// The CPU path of FFT2D (n >= 2, square). The image's storage is contiguous
// and as aligned as FFTW's own buffers, so the cached plan runs on it
// directly (fftw_execute_dft, same results as on the shared buffer) instead
// of copying every row in and out.
void FFT2DOnCpu(TComplexImage& image, bool inverse) {
  const int n = image.Height();
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    EnsureSquareBuffer(n);
    // The image is not in the shared buffer: the plan may be measured there.
    fftw_plan plan = SquarePlan(inverse, false);
    fftw_complex* data = AsFFTW(image.Data());
    if (fftw_alignment_of(reinterpret_cast<double*>(data)) ==
        fftw_alignment_of(reinterpret_cast<double*>(g_buffer2D))) {
      fftw_execute_dft(plan, data, data);
    } else {
      std::memcpy(g_buffer2D, data, count * sizeof(fftw_complex));
      fftw_execute_dft(plan, g_buffer2D, g_buffer2D);
      std::memcpy(data, g_buffer2D, count * sizeof(fftw_complex));
    }
  }
  if (inverse) Scale(image.Data(), count, 1.0 / (static_cast<double>(n) * static_cast<double>(n)));
}

// Loads the first library of the list that the loader accepts.
TLibHandle LoadFirst(const std::vector<std::string>& candidates) {
  for (const std::string& name : candidates) {
    if (TLibHandle h = OrvoLoadLibrary(name)) return h;
  }
  return nullptr;
}

}  // namespace

bool IsPowerOfTwo(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

std::int32_t NextPowerOfTwo(std::int32_t n) {
  if (n <= 0) throw EOrvoError("FFT dimension must be positive.");
  if (n > (1 << 30)) throw EOrvoError("FFT dimension overflow.");
  std::int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

TComplexImage CreateComplexImage(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) throw EOrvoError("Negative complex image dimension.");
  return TComplexImage(width, height);
}

double ComplexMagnitudeSquared(const TComplexSample& z) { return z.Re * z.Re + z.Im * z.Im; }

TComplexSample ComplexFromPolar(double amplitude, double phase) {
  return {amplitude * std::cos(phase), amplitude * std::sin(phase)};
}

TComplexSample ComplexMultiply(const TComplexSample& a, const TComplexSample& b) {
  return {a.Re * b.Re - a.Im * b.Im, a.Im * b.Re + a.Re * b.Im};
}

void FFT1D(TComplexRow& data, bool inverse) {
  if (data.size() <= 1) return;
  if (data.size() > static_cast<std::size_t>(INT_MAX)) throw EOrvoError("FFT dimension overflow.");
  const int n = static_cast<int>(data.size());
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Ensure1DPlans(n);
    std::memcpy(g_buffer1D, data.data(), data.size() * sizeof(fftw_complex));
    fftw_execute(inverse ? g_plan1DBackward : g_plan1DForward);
    std::memcpy(static_cast<void*>(data.data()), g_buffer1D, data.size() * sizeof(fftw_complex));
  }
  if (inverse) Scale(data.data(), data.size(), 1.0 / static_cast<double>(n));
}

void FFT2D(TComplexImage& image, bool inverse) {
  const int n = image.Height();
  if (n == 0) return;
  if (image.Width() != n) throw EOrvoError("FFT2D requires a square grid for compatibility.");
  if (n == 1) return;  // the transform of one sample is itself
  if (ComplexFFTGpu != cfgOff) {
    FFT2DGpuRoute(image, inverse, ComplexFFTGpu);
    return;
  }
  FFT2DOnCpu(image, inverse);
}

void FFT2DGpuRoute(TComplexImage& image, bool inverse, TComplexFFTGpu mode) {
  const int n = image.Height();
  const TOrvoGpuFFTStep step = OrvoGpuFFTStep(n, n, inverse, mode == cfgFP64, ComplexFFTGpuMinPixels);
  if (step == ofsCpu) {
    FFT2DOnCpu(image, inverse);
    return;
  }
  if (step == ofsTimeCpu) {
    const double start = OrvoTimeMs();
    FFT2DOnCpu(image, inverse);
    OrvoGpuFFTReport(n, n, inverse, step, true, OrvoTimeMs() - start);
    return;
  }
  std::vector<TComplexSample> samples(image.begin(), image.end());
  std::string error;
  const double start = OrvoTimeMs();
  const bool ok = OrvoGpuFFT2D(n, n, inverse, samples.data(), error);
  OrvoGpuFFTReport(n, n, inverse, step, ok, OrvoTimeMs() - start);
  if (ok && step != ofsWarm)
    std::copy(samples.begin(), samples.end(), image.begin());
  else
    FFT2DOnCpu(image, inverse);  // a warm-up's result is thrown away; a failure falls back
}

PComplexSample FFT2DAcquireBuffer(std::int32_t n) {
  if (n < 2) throw EOrvoError("FFT2D buffer requires N >= 2.");
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  EnsureSquareBuffer(n);
  return reinterpret_cast<PComplexSample>(g_buffer2D);
}

void FFT2DExecuteBuffer(bool inverse) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_side2D < 2) throw EOrvoError("FFT2D buffer not acquired.");
  // The plan may have been measured on a scratch array: run it on the buffer.
  fftw_execute_dft(SquarePlan(inverse, true), g_buffer2D, g_buffer2D);
  if (!inverse) return;
  const std::size_t count = static_cast<std::size_t>(g_side2D) * static_cast<std::size_t>(g_side2D);
  Scale(reinterpret_cast<TComplexSample*>(g_buffer2D), count,
        1.0 / (static_cast<double>(g_side2D) * static_cast<double>(g_side2D)));
}

void FFT2DExecuteBufferRowBand(std::int32_t firstRow, std::int32_t rowCount) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  const int n = g_side2D;
  if (n < 2) throw EOrvoError("FFT2D buffer not acquired.");
  firstRow = std::clamp(firstRow, 0, n);
  rowCount = std::clamp(rowCount, 0, n - firstRow);
  if (n % kBandChunk != 0) {
    fftw_execute_dft(SquarePlan(false, true), g_buffer2D, g_buffer2D);
    return;
  }
  EnsureBandPlans(n);
  // The chunks are aligned to kBandChunk rows; the zero rows inside them
  // cost a little and stay zero.
  const int first = firstRow / kBandChunk * kBandChunk;
  const int end = (firstRow + rowCount + kBandChunk - 1) / kBandChunk * kBandChunk;
  for (int row = first; row < end; row += kBandChunk) {
    fftw_complex* at = g_buffer2D + static_cast<std::size_t>(row) * n;
    fftw_execute_dft(g_bandRowsPlan, at, at);
  }
  // Columns through the private chunk arrays: in, the band's rows (the others
  // are zero there already); out, every row.
  const std::size_t chunkBytes = kBandChunk * sizeof(fftw_complex);
  std::memset(static_cast<void*>(g_bandIn), 0, static_cast<std::size_t>(n) * chunkBytes);
  for (int column = 0; column < n; column += kBandChunk) {
    for (int r = firstRow; r < firstRow + rowCount; ++r)
      std::memcpy(g_bandIn + static_cast<std::size_t>(r) * kBandChunk,
                  g_buffer2D + static_cast<std::size_t>(r) * n + column, chunkBytes);
    fftw_execute_dft(g_bandColumnsPlan, g_bandIn, g_bandOut);
    for (int r = 0; r < n; ++r)
      std::memcpy(g_buffer2D + static_cast<std::size_t>(r) * n + column,
                  g_bandOut + static_cast<std::size_t>(r) * kBandChunk, chunkBytes);
  }
}

void FFT2DForwardRowBand(const TComplexImage& band, std::int32_t n, std::int32_t firstRow,
                         const TFFTColumnBlockSink& sink) {
  const int h = band.Height();
  if (n < 2 || firstRow < 0 || h > n - firstRow || (h > 0 && band.Width() != n))
    throw EOrvoError("FFT2D row band does not fit the grid.");
  if (n % kBandChunk != 0) {
    // The chunks do not divide the grid: the whole grid, handed over as one block.
    TComplexImage grid = CreateComplexImage(n, n);
    for (int r = 0; r < h; ++r) std::copy(band[r], band[r] + n, grid[firstRow + r]);
    FFT2D(grid, false);
    sink(0, n, grid.Data());
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  EnsureBandPlans(n);
  // The band's rows, padded to whole chunks with zero rows.
  const int chunks = (h + kBandChunk - 1) / kBandChunk;
  const std::size_t rowChunk = static_cast<std::size_t>(n) * kBandChunk;
  fftw_complex* rows = static_cast<fftw_complex*>(fftw_malloc(chunks * rowChunk * sizeof(fftw_complex)));
  if (!rows && chunks > 0) throw EFFTOutOfMemory(Format("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n,
                                                      chunks * kBandChunk,
                                                      chunks * rowChunk * sizeof(fftw_complex) / 1048576.0));
  std::unique_ptr<fftw_complex, void (*)(void*)> ownRows(rows, fftw_free);
  std::memset(static_cast<void*>(rows), 0, chunks * rowChunk * sizeof(fftw_complex));
  if (h > 0) std::memcpy(static_cast<void*>(rows), band.Data(), static_cast<std::size_t>(h) * n * sizeof(fftw_complex));
  for (int c = 0; c < chunks; ++c) fftw_execute_dft(g_bandRowsPlan, rows + c * rowChunk, rows + c * rowChunk);
  // The column chunks are independent: bands of them go to a few threads,
  // each with chunk arrays of its own (the first band uses the plan's), all
  // through the same plan, so every block comes out as from one thread.
  ForEachRowBand(n / kBandChunk, 2, [&](std::int32_t firstChunk, std::int32_t lastChunk) {
    fftw_complex* in = g_bandIn;
    fftw_complex* out = g_bandOut;
    std::unique_ptr<fftw_complex, void (*)(void*)> ownIn(nullptr, fftw_free), ownOut(nullptr, fftw_free);
    if (firstChunk > 0) {
      ownIn.reset(static_cast<fftw_complex*>(fftw_malloc(rowChunk * sizeof(fftw_complex))));
      ownOut.reset(static_cast<fftw_complex*>(fftw_malloc(rowChunk * sizeof(fftw_complex))));
      if (!ownIn || !ownOut) throw EFFTOutOfMemory(Format("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n,
                                                          kBandChunk, rowChunk * sizeof(fftw_complex) / 1048576.0));
      in = ownIn.get();
      out = ownOut.get();
    }
    std::memset(static_cast<void*>(in), 0, rowChunk * sizeof(fftw_complex));
    for (int column = firstChunk * kBandChunk; column < lastChunk * kBandChunk; column += kBandChunk) {
      for (int r = 0; r < h; ++r)
        std::memcpy(in + static_cast<std::size_t>(firstRow + r) * kBandChunk,
                    rows + static_cast<std::size_t>(r) * n + column, kBandChunk * sizeof(fftw_complex));
      fftw_execute_dft(g_bandColumnsPlan, in, out);
      sink(column, kBandChunk, reinterpret_cast<const TComplexSample*>(out));
    }
  });
}

namespace {

void DestroyPrunedPlans(TPrunedPlans& p) {
  DestroyPlan(p.RowsForward);
  DestroyPlan(p.RowsBackward);
  DestroyPlan(p.ColumnsForward);
  DestroyPlan(p.ColumnsBackward);
}

const TPrunedPlans* PrunedPlans(int n) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  auto found = PrunedPlanCache().find(n);
  if (found != PrunedPlanCache().end()) return found->second.get();
  auto plans = std::make_unique<TPrunedPlans>();
  plans->N = n;
  const std::size_t chunk = static_cast<std::size_t>(n) * kBandChunk;
  const std::string failure = Format("FFTW 2D plan creation failed (%d x %d).", n, n);
  fftw_complex* in = static_cast<fftw_complex*>(fftw_malloc(chunk * sizeof(fftw_complex)));
  fftw_complex* out = static_cast<fftw_complex*>(fftw_malloc(chunk * sizeof(fftw_complex)));
  std::unique_ptr<fftw_complex, void (*)(void*)> ownIn(in, fftw_free), ownOut(out, fftw_free);
  if (!in || !out) throw EFFTOutOfMemory(failure);
  WithSingleThreadPlanner([&] {
    const fftw_iodim alongRow = {n, 1, 1}, rows = {kBandChunk, n, n};
    const fftw_iodim alongColumn = {n, kBandChunk, kBandChunk}, columns = {kBandChunk, 1, 1};
    plans->RowsForward = fftw_plan_guru_dft(1, &alongRow, 1, &rows, in, out, FFTW_FORWARD, FFTW_MEASURE);
    plans->RowsBackward = fftw_plan_guru_dft(1, &alongRow, 1, &rows, in, out, FFTW_BACKWARD, FFTW_MEASURE);
    plans->ColumnsForward = fftw_plan_guru_dft(1, &alongColumn, 1, &columns, in, out, FFTW_FORWARD, FFTW_MEASURE);
    plans->ColumnsBackward = fftw_plan_guru_dft(1, &alongColumn, 1, &columns, in, out, FFTW_BACKWARD, FFTW_MEASURE);
    return 0;
  });
  if (!plans->RowsForward || !plans->RowsBackward || !plans->ColumnsForward || !plans->ColumnsBackward) {
    DestroyPrunedPlans(*plans);
    throw EFFTOutOfMemory(failure);
  }
  return PrunedPlanCache().emplace(n, std::move(plans)).first->second.get();
}

void ReleasePrunedPlans() {
  for (auto& entry : PrunedPlanCache()) DestroyPrunedPlans(*entry.second);
  PrunedPlanCache().clear();
}

// A thread's pair of kBandChunk x N arrays for one stage of the pruned
// transforms, with the lines of In (columns of a row batch, rows of a column
// batch) that hold values; every other sample of In is 0.
class TChunkWorkspace {
 public:
  ~TChunkWorkspace() { Free(); }

  void Ensure(int n) {
    if (n == n_) return;
    Free();
    const std::size_t count = static_cast<std::size_t>(n) * kBandChunk;
    in_ = static_cast<fftw_complex*>(fftw_malloc(count * sizeof(fftw_complex)));
    out_ = static_cast<fftw_complex*>(fftw_malloc(count * sizeof(fftw_complex)));
    if (!in_ || !out_) {
      Free();
      throw EFFTOutOfMemory(Format("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n, kBandChunk,
                                   static_cast<double>(count * sizeof(fftw_complex)) / 1048576.0));
    }
    std::memset(static_cast<void*>(in_), 0, count * sizeof(fftw_complex));
    n_ = n;
  }

  // Lines from now on hold values; the others are zeroed. Lines that keep
  // being written need no zeroing when Overwrite says every value of them is
  // written again.
  template <class TZeroLine>
  void Use(const std::vector<std::int32_t>& lines, bool overwrite, TZeroLine zeroLine) {
    if (!(overwrite && lines == dirty_))
      for (const std::int32_t line : dirty_) zeroLine(line);
    dirty_ = lines;
  }

  // A batch of kBandChunk interleaved columns: a line is a row of
  // kBandChunk samples.
  void UseRows(const std::vector<std::int32_t>& rows, bool overwrite) {
    Use(rows, overwrite, [this](std::int32_t row) {
      std::memset(static_cast<void*>(In() + static_cast<std::size_t>(row) * kBandChunk), 0,
                  kBandChunk * sizeof(TComplexSample));
    });
  }
  // A batch of kBandChunk rows of N: a line is a column.
  void UseColumns(const std::vector<std::int32_t>& columns, bool overwrite) {
    Use(columns, overwrite, [this](std::int32_t column) {
      for (int lane = 0; lane < kBandChunk; ++lane) In()[static_cast<std::size_t>(lane) * n_ + column] = {};
    });
  }

  TComplexSample* In() { return reinterpret_cast<TComplexSample*>(in_); }
  TComplexSample* Out() { return reinterpret_cast<TComplexSample*>(out_); }
  fftw_complex* InRaw() { return in_; }
  fftw_complex* OutRaw() { return out_; }

 private:
  void Free() {
    FreeBuffer(in_);
    FreeBuffer(out_);
    n_ = 0;
    dirty_.clear();
  }

  int n_ = 0;
  fftw_complex* in_ = nullptr;
  fftw_complex* out_ = nullptr;
  std::vector<std::int32_t> dirty_;
};

// One per thread and stage: a stage writes the same lines every time.
thread_local TChunkWorkspace t_rowsForward, t_rowsBackward, t_columnsForward, t_columnsBackward;
thread_local std::vector<double> t_weights;  // a block's weights of BackwardOfWeightedForward

std::vector<std::int32_t> LineRange(std::int32_t first, std::int32_t count) {
  std::vector<std::int32_t> lines(static_cast<std::size_t>(std::max(count, 0)));
  for (std::int32_t i = 0; i < count; ++i) lines[static_cast<std::size_t>(i)] = first + i;
  return lines;
}

[[noreturn]] void BlockOutsideGrid() { throw EOrvoError("FFT2D block does not fit the grid."); }

void CheckIndices(const std::vector<std::int32_t>& indices, int n) {
  for (const std::int32_t i : indices)
    if (i < 0 || i >= n) BlockOutsideGrid();
}

std::int32_t Chunks(std::int32_t count) { return (count + kBandChunk - 1) / kBandChunk; }

bool Distinct(const std::vector<std::int32_t>& lines, int n) {
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  for (const std::int32_t line : lines) {
    if (seen[static_cast<std::size_t>(line)]) return false;
    seen[static_cast<std::size_t>(line)] = 1;
  }
  return true;
}

// Rows FirstRow .. of a batch of interleaved columns into Kept's columns
// First .. First + Lanes - 1.
void KeepRows(const TComplexSample* batch, int firstRow, int rows, int first, int lanes, TComplexImage& kept) {
  for (int r = 0; r < rows; ++r)
    std::memcpy(static_cast<void*>(kept[r] + first), batch + static_cast<std::size_t>(firstRow + r) * kBandChunk,
                static_cast<std::size_t>(lanes) * sizeof(TComplexSample));
}

}  // namespace

static_assert(kBandChunk == TPrunedFFT2D::kLanes);

TPrunedFFT2D::TPrunedFFT2D(std::int32_t n) : n_(n) {
  if (n < 2) throw EOrvoError("FFT2D buffer requires N >= 2.");
  plans_ = PrunedPlans(n);
}

void TPrunedFFT2D::Forward(const TComplexImage& input, std::int32_t firstRow, std::int32_t firstColumn,
                           const std::vector<std::int32_t>& columns, const std::vector<std::int32_t>& outRows,
                           TComplexImage& output, TDoubleImage* intensity) {
  const int wanted = static_cast<int>(columns.size());
  if (!output.SameSize(wanted, static_cast<int>(outRows.size()))) output.Resize(wanted, static_cast<int>(outRows.size()));
  if (intensity && !intensity->SameSize(output)) intensity->Resize(output.Width(), output.Height());
  Forward(input, firstRow, firstColumn, columns, outRows,
          [&](std::int32_t first, std::int32_t count, const TComplexSample* batch) {
            for (std::size_t k = 0; k < outRows.size(); ++k) {
              const TComplexSample* values = batch + static_cast<std::size_t>(outRows[k]) * kBandChunk;
              std::memcpy(static_cast<void*>(output[static_cast<int>(k)] + first), values,
                          static_cast<std::size_t>(count) * sizeof(TComplexSample));
              if (!intensity) continue;
              double* power = (*intensity)[static_cast<int>(k)] + first;
              for (std::int32_t j = 0; j < count; ++j)
                power[j] = values[j].Re * values[j].Re + values[j].Im * values[j].Im;
            }
          });
}

void TPrunedFFT2D::Forward(const TComplexImage& input, std::int32_t firstRow, std::int32_t firstColumn,
                           const std::vector<std::int32_t>& columns, const std::vector<std::int32_t>& outRows,
                           const TPrunedBlockSink& output) {
  const int n = n_;
  const int rows = input.Height(), width = input.Width();
  if (firstRow < 0 || firstColumn < 0 || rows > n - firstRow || width > n - firstColumn) BlockOutsideGrid();
  CheckIndices(columns, n);
  CheckIndices(outRows, n);
  const int wanted = static_cast<int>(columns.size());
  kept_ = false;
  if (wanted == 0 || outRows.empty()) return;
  if (rows == 0 || width == 0) {
    kept_ = true;  // a zero transform
    keptFirstRow_ = firstRow;
    keptRows_ = 0;
    keptColumns_ = columns;
    keptOutRows_ = outRows;
    const std::vector<TComplexSample> zeros(static_cast<std::size_t>(n) * kBandChunk);
    for (int first = 0; first < wanted; first += kBandChunk) output(first, std::min(kBandChunk, wanted - first), zeros.data());
    return;
  }
  if (!middle_.SameSize(wanted, rows)) middle_.Resize(wanted, rows);
  const TPrunedPlans& plans = *plans_;

  // Along x: the block's rows, kBandChunk at a time, each padded with zeros
  // to N; of each transform only the wanted columns are kept.
  const std::vector<std::int32_t> inColumns = LineRange(firstColumn, width);
  ParallelFor(Chunks(rows), [&](std::int32_t chunk) {
    TChunkWorkspace& w = t_rowsForward;
    w.Ensure(n);
    TComplexSample* in = w.In();
    w.UseColumns(inColumns, true);
    const int first = chunk * kBandChunk;
    const int lanes = std::min(kBandChunk, rows - first);
    for (int lane = 0; lane < lanes; ++lane)
      std::memcpy(static_cast<void*>(in + static_cast<std::size_t>(lane) * n + firstColumn), input[first + lane],
                  static_cast<std::size_t>(width) * sizeof(TComplexSample));
    fftw_execute_dft(plans.RowsForward, w.InRaw(), w.OutRaw());
    const TComplexSample* out = w.Out();
    for (int lane = 0; lane < lanes; ++lane) {
      const TComplexSample* row = out + static_cast<std::size_t>(lane) * n;
      TComplexSample* kept = middle_[first + lane];
      for (int j = 0; j < wanted; ++j) kept[j] = row[columns[static_cast<std::size_t>(j)]];
    }
  });

  // Along y: the wanted columns, kBandChunk at a time, interleaved; the
  // block's rows hold the values, every other row is 0.
  const std::vector<std::int32_t> inRows = LineRange(firstRow, rows);
  ParallelFor(Chunks(wanted), [&](std::int32_t chunk) {
    TChunkWorkspace& w = t_columnsForward;
    w.Ensure(n);
    TComplexSample* in = w.In();
    w.UseRows(inRows, true);
    const int first = chunk * kBandChunk;
    const int lanes = std::min(kBandChunk, wanted - first);
    for (int r = 0; r < rows; ++r)
      std::memcpy(static_cast<void*>(in + static_cast<std::size_t>(firstRow + r) * kBandChunk), middle_[r] + first,
                  static_cast<std::size_t>(lanes) * sizeof(TComplexSample));
    fftw_execute_dft(plans.ColumnsForward, w.InRaw(), w.OutRaw());
    output(first, lanes, w.Out());
  });
  kept_ = true;
  keptFirstRow_ = firstRow;
  keptRows_ = rows;
  keptColumns_ = columns;
  keptOutRows_ = outRows;
}

void TPrunedFFT2D::Backward(const TComplexImage& input, const std::vector<std::int32_t>& inRows,
                            const std::vector<std::int32_t>& columns, std::int32_t firstRow,
                            std::int32_t firstColumn, TComplexImage& output) {
  if (!input.SameSize(static_cast<int>(columns.size()), static_cast<int>(inRows.size()))) BlockOutsideGrid();
  const int n = n_;
  const int rows = output.Height(), width = output.Width();
  if (firstRow < 0 || firstColumn < 0 || rows > n - firstRow || width > n - firstColumn) BlockOutsideGrid();
  CheckIndices(columns, n);
  CheckIndices(inRows, n);
  if (rows == 0 || width == 0) return;
  const int given = static_cast<int>(columns.size());
  if (given == 0 || inRows.empty()) {
    output.Fill(TComplexSample{});
    return;
  }
  if (!back_.SameSize(given, rows)) back_.Resize(given, rows);
  const TPrunedPlans& plans = *plans_;

  // Equal rows add: then the rows are cleared first every time.
  const bool distinct = Distinct(inRows, n);

  // Along y: the given columns, kBandChunk at a time; of each transform only
  // the block's rows are kept.
  ParallelFor(Chunks(given), [&](std::int32_t chunk) {
    TChunkWorkspace& w = t_columnsBackward;
    w.Ensure(n);
    TComplexSample* in = w.In();
    w.UseRows(inRows, distinct);
    const int first = chunk * kBandChunk;
    const int lanes = std::min(kBandChunk, given - first);
    for (std::size_t k = 0; k < inRows.size(); ++k) {
      TComplexSample* line = in + static_cast<std::size_t>(inRows[k]) * kBandChunk;
      const TComplexSample* values = input[static_cast<int>(k)] + first;
      if (distinct) {
        std::memcpy(static_cast<void*>(line), values, static_cast<std::size_t>(lanes) * sizeof(TComplexSample));
        continue;
      }
      for (int lane = 0; lane < lanes; ++lane) {
        line[lane].Re += values[lane].Re;
        line[lane].Im += values[lane].Im;
      }
    }
    fftw_execute_dft(plans.ColumnsBackward, w.InRaw(), w.OutRaw());
    KeepRows(w.Out(), firstRow, rows, first, lanes, back_);
  });
  BackwardAlongRows(columns, firstColumn, output);
}

void TPrunedFFT2D::BackwardOfWeightedForward(const TPrunedWeightBlock& weight, std::int32_t firstRow,
                                             std::int32_t firstColumn, TComplexImage& output) {
  const int n = n_;
  const int rows = output.Height(), width = output.Width();
  if (!kept_) throw EOrvoError("FFT2D: no forward transform to weight.");
  if (firstRow < 0 || firstColumn < 0 || rows > n - firstRow || width > n - firstColumn) BlockOutsideGrid();
  if (rows == 0 || width == 0) return;
  const std::vector<std::int32_t>& columns = keptColumns_;
  const std::vector<std::int32_t>& wantedRows = keptOutRows_;
  const int given = static_cast<int>(columns.size());
  if (given == 0 || wantedRows.empty() || keptRows_ == 0) {
    output.Fill(TComplexSample{});
    return;
  }
  if (!back_.SameSize(given, rows)) back_.Resize(given, rows);
  const TPrunedPlans& plans = *plans_;
  const bool distinct = Distinct(wantedRows, n);
  const std::vector<std::int32_t> inRows = LineRange(keptFirstRow_, keptRows_);

  // Per block of columns: the forward transform along y again from the kept
  // rows (in the cache, instead of the whole transform kept in memory), the
  // weights times it, and back along y.
  ParallelFor(Chunks(given), [&](std::int32_t chunk) {
    const int first = chunk * kBandChunk;
    const int lanes = std::min(kBandChunk, given - first);
    TChunkWorkspace& f = t_columnsForward;
    f.Ensure(n);
    f.UseRows(inRows, true);
    for (int r = 0; r < keptRows_; ++r)
      std::memcpy(static_cast<void*>(f.In() + static_cast<std::size_t>(keptFirstRow_ + r) * kBandChunk),
                  middle_[r] + first, static_cast<std::size_t>(lanes) * sizeof(TComplexSample));
    fftw_execute_dft(plans.ColumnsForward, f.InRaw(), f.OutRaw());
    TChunkWorkspace& b = t_columnsBackward;
    b.Ensure(n);
    b.UseRows(wantedRows, distinct);
    std::vector<double>& weights = t_weights;
    weights.resize(wantedRows.size() * kBandChunk);
    weight(first, lanes, weights.data());
    for (std::size_t k = 0; k < wantedRows.size(); ++k) {
      const std::size_t row = static_cast<std::size_t>(wantedRows[k]);
      const TComplexSample* x = f.Out() + row * kBandChunk;
      TComplexSample* line = b.In() + row * kBandChunk;
      const double* wk = weights.data() + k * kBandChunk;
      for (int lane = 0; lane < lanes; ++lane) {
        const TComplexSample v = {wk[lane] * x[lane].Re, wk[lane] * x[lane].Im};
        if (distinct) {
          line[lane] = v;
        } else {
          line[lane].Re += v.Re;
          line[lane].Im += v.Im;
        }
      }
    }
    fftw_execute_dft(plans.ColumnsBackward, b.InRaw(), b.OutRaw());
    KeepRows(b.Out(), firstRow, rows, first, lanes, back_);
  });
  BackwardAlongRows(columns, firstColumn, output);
}

void TPrunedFFT2D::BackwardAlongRows(const std::vector<std::int32_t>& columns, std::int32_t firstColumn,
                                     TComplexImage& output) {
  // Along x: the block's rows, kBandChunk at a time, with the given columns
  // in place and 0 elsewhere; of each transform the block's columns are kept.
  const int n = n_;
  const int rows = output.Height(), width = output.Width();
  const int given = static_cast<int>(columns.size());
  const TPrunedPlans& plans = *plans_;
  ParallelFor(Chunks(rows), [&](std::int32_t chunk) {
    TChunkWorkspace& w = t_rowsBackward;
    w.Ensure(n);
    TComplexSample* in = w.In();
    w.UseColumns(columns, true);
    const int first = chunk * kBandChunk;
    const int lanes = std::min(kBandChunk, rows - first);
    for (int lane = 0; lane < lanes; ++lane) {
      TComplexSample* line = in + static_cast<std::size_t>(lane) * n;
      const TComplexSample* values = back_[first + lane];
      for (int j = 0; j < given; ++j) line[columns[static_cast<std::size_t>(j)]] = values[j];
    }
    fftw_execute_dft(plans.RowsBackward, w.InRaw(), w.OutRaw());
    const TComplexSample* out = w.Out();
    for (int lane = 0; lane < lanes; ++lane)
      std::memcpy(static_cast<void*>(output[first + lane]), out + static_cast<std::size_t>(lane) * n + firstColumn,
                  static_cast<std::size_t>(width) * sizeof(TComplexSample));
  });
}

void FFTWLock() { g_lock.lock(); }
void FFTWUnlock() { g_lock.unlock(); }

TFFT2DSharedBuffer::TFFT2DSharedBuffer(std::int32_t n) {
  FFTWLock();
  try {
    data_ = FFT2DAcquireBuffer(n);
  } catch (...) {
    FFTWUnlock();
    throw;
  }
  n_ = n;
}

TFFT2DSharedBuffer::~TFFT2DSharedBuffer() { FFTWUnlock(); }

TFFTRectPlan FFTRectCreate(std::int32_t width, std::int32_t height) {
  TFFTRectPlan plan{};
  if (width < 2 || height < 2) throw EOrvoError("FFTRectCreate: size must be >= 2");
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  FFTWThreadsAvailable();
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  fftw_complex* buffer = static_cast<fftw_complex*>(fftw_malloc(count * sizeof(fftw_complex)));
  if (!buffer) throw EFFTOutOfMemory("FFTRectCreate: buffer allocation failed");
  const int dims[2] = {height, width};
  // Private plans run inside the parallel loops (a plane's blur): single-threaded.
  fftw_plan forward = nullptr, backward = nullptr;
  WithSingleThreadPlanner([&] {
    forward = fftw_plan_dft(2, dims, buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
    backward = fftw_plan_dft(2, dims, buffer, buffer, FFTW_BACKWARD, FFTW_MEASURE);
    return 0;
  });
  if (!forward || !backward) {
    DestroyPlan(forward);
    DestroyPlan(backward);
    fftw_free(buffer);
    throw EFFTOutOfMemory(Format("FFTRectCreate: plan creation failed (%d x %d)", width, height));
  }
  plan.Width = width;
  plan.Height = height;
  plan.ForwardPlan = forward;
  plan.InversePlan = backward;
  plan.Buffer = reinterpret_cast<PComplexSample>(buffer);
  return plan;
}

void FFTRectExecute(const TFFTRectPlan& plan, bool inverse) {
  if (!plan.Buffer) throw EOrvoError("FFTRectExecute: plan not created");
  fftw_execute(inverse ? plan.InversePlan : plan.ForwardPlan);
}

void FFTRectFree(TFFTRectPlan& plan) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    fftw_plan forward = plan.ForwardPlan;
    fftw_plan backward = plan.InversePlan;
    DestroyPlan(forward);
    DestroyPlan(backward);
    if (plan.Buffer) fftw_free(plan.Buffer);
  }
  plan = TFFTRectPlan{};
}

bool FFTWThreadsAvailable() {
  if (g_threadsTried.load(std::memory_order_acquire)) return g_threadsUsable.load();
  // The first call loads the library and initialises FFTW's threads, which
  // touches the planner: under the lock, and only once even when two
  // threads ask at the same time.
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_threadsTried.load()) return g_threadsUsable.load();
  bool usable = false;
  try {
    g_threadsLibrary = LoadFirst(g_threadsCandidates);
    if (g_threadsLibrary) {
      auto init = OrvoGetProc<TInitThreads>(g_threadsLibrary, "fftw_init_threads");
      g_planWithNThreads = OrvoGetProc<TPlanWithNThreads>(g_threadsLibrary, "fftw_plan_with_nthreads");
      if (init && g_planWithNThreads) usable = init() != 0;
    }
  } catch (...) {
    usable = false;
  }
  g_threadsUsable.store(usable);
  g_threadsTried.store(true, std::memory_order_release);
  return usable;
}

std::int32_t FFTWSetThreadCount(std::int32_t n) {
  n = std::clamp<std::int32_t>(n, 1, 64);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (n > 1 && !FFTWThreadsAvailable()) n = 1;
  if (n != g_threadCount.load()) {
    if (g_planWithNThreads) g_planWithNThreads(n);
    g_threadCount.store(n);
    ReleaseFFTWPlans();  // the next transform plans with the new count
  }
  return g_threadCount.load();
}

std::int32_t FFTWThreadCount() { return g_threadCount.load(); }

bool FFTWImportWisdom(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // FFTW's wisdom names the planner's solvers, which the threads library
  // adds to: set it up first, or the wisdom of a session with threads (or
  // with the timing log, which asks for them) is refused by the next start.
  FFTWThreadsAvailable();
  TLibHandle library = nullptr;
  bool ok = false;
  try {
    library = LoadFirst(g_wisdomCandidates);
    auto import = OrvoGetProc<TImportWisdom>(library, "fftw_import_wisdom_from_string");
    std::string text;
    if (import && OrvoReadWholeFile(path, text) == 0 && !text.empty()) ok = import(text.c_str()) != 0;
  } catch (...) {
    ok = false;
  }
  OrvoUnloadLibrary(library);
  return ok;
}

bool FFTWExportWisdom(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  FFTWThreadsAvailable();  // the same planner as the import sees
  TLibHandle library = nullptr;
  bool ok = false;
  try {
    library = LoadFirst(g_wisdomCandidates);
    auto exportWisdom = OrvoGetProc<TExportWisdom>(library, "fftw_export_wisdom_to_string");
    char* raw = exportWisdom ? exportWisdom() : nullptr;
    if (raw) {
      std::string text(raw);
      std::free(raw);  // FFTW hands out malloc'ed text
      // An empty text would wipe a good file; keep the file then.
      if (!text.empty()) ok = OrvoWriteWholeFile(path, text);
    }
  } catch (...) {
    ok = false;
  }
  OrvoUnloadLibrary(library);
  return ok;
}

void ComplexMathFinalize() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  ReleaseFFTWPlans();
  ReleasePrunedPlans();
}

void FFTWSetLibrariesForTesting(const std::vector<std::string>& threadsLibraries,
                                const std::vector<std::string>& wisdomLibraries) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_threadCount.load() != 1) {
    if (g_planWithNThreads) g_planWithNThreads(1);
    g_threadCount.store(1);
    ReleaseFFTWPlans();
  }
  g_threadsCandidates = threadsLibraries.empty() ? kThreadsLibraries : threadsLibraries;
  g_wisdomCandidates = wisdomLibraries.empty() ? kFFTWLibraries : wisdomLibraries;
  g_planWithNThreads = nullptr;
  g_threadsLibrary = nullptr;  // stays mapped (see the header)
  g_threadsUsable.store(false);
  g_threadsTried.store(false);
}

/*
 * Gives a DM solve a CUDA context with its geometry, planes, images, modes and start wavefront
 * uploaded, and keeps one finished context for the next solve. Acquiring first tries to take the
 * cached context, which empties the cache, so a context has one owner at a time and is reusable
 * again only after its owner stores it back. The memory check is a separate step that may empty
 * the cache to make room. The cached context and its key change together under one lock.
 */
#include "RoddierAdvancedGpuCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "OrvoText.h"
#include "RoddierEnvironment.h"

namespace {

// The scalars decide whether a cached context can be taken at all; the five arrays only decide
// whether its pupil geometry has to be uploaded again.
struct TCacheKey {
  std::int32_t Grid = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t SampleCount = 0;
  double WavelengthNm = 0.0;
  std::int32_t Precision = 0;
  std::int32_t Subsamples = 1;
  TIntArray GridIndex, MapX0, MapY0;
  TDoubleVector MapFracX, MapFracY;
};

// Guards g_cached and g_key as a pair. The mutex is not recursive, so code that already holds it
// calls ReleaseLocked, not ReleaseAdvancedCudaContextCache.
std::mutex g_cacheLock;
TRoddierCudaContextPtr g_cached;
TCacheKey g_key;
std::atomic<bool> g_reuse{true};
std::atomic<std::int32_t> g_created{0};
std::atomic<std::int32_t> g_reused{0};

// Zero and negative counts mean one sample per pixel, as in the CPU model, so they share the key
// of 1.
std::int32_t KeySubsamples(std::int32_t subsamples) { return subsamples <= 0 ? 1 : subsamples; }

// Frees the cached context and empties the key; the caller holds the lock.
void ReleaseLocked() {
  g_cached.reset();
  g_key = TCacheKey{};
}

// The device's free and total MiB with the RODDIER_GPU_FREE_MB override,
// which can only lower the free memory. False when the device cannot tell.
bool QueryFreeMemory(double& freeMiB, double& totalMiB) {
  double f = 0.0, t = 0.0;
  if (!RoddierGpuMemoryInfo(f, t)) return false;
  // Text that is not a number leaves the limit at -1, no override. With 6000 MiB free, a limit of
  // 2000 reports 2000 and a limit of 8000 still reports 6000.
  double limit = -1.0;
  if (!TryStrToFloat(ReadRoddierEnvironment().GpuFreeMB, limit)) limit = -1.0;
  if (limit >= 0.0) f = std::min(std::max(f, 0.0), limit);
  freeMiB = f;
  totalMiB = t;
  return true;
}

// Keeps a tenth of the free memory in reserve: with 2000 MiB free, a need of 1700 passes and 1900
// does not. A negative free value means unknown and passes.
bool Enough(double need, double freeMiB) { return freeMiB < 0.0 || need <= 0.9 * freeMiB; }

}  // namespace

bool AdvancedCudaContextReuseEnabled() {
  return g_reuse.load() && !ReadRoddierEnvironment().CudaNoContextReuse;
}

void SetAdvancedCudaContextReuse(bool on) {
  g_reuse = on;
  if (!on) ReleaseAdvancedCudaContextCache();
}

void ReleaseAdvancedCudaContextCache() {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  ReleaseLocked();
}

void AdvancedCudaContextCounters(std::int32_t& created, std::int32_t& reused) {
  created = g_created.load();
  reused = g_reused.load();
}

bool SameIntArray(const TIntArray& a, const TIntArray& b) { return a == b; }

bool SameDoubleArray(const TDoubleVector& a, const TDoubleVector& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

TRoddierCudaContextPtr TakeCachedAdvancedContext(const TSimContext& sim, bool& exact) {
  exact = false;
  const bool reuse = AdvancedCudaContextReuseEnabled();
  const std::int32_t precision = RoddierGpuPrecisionCode();
  std::lock_guard<std::mutex> lock(g_cacheLock);
  // The environment is read at every call, so reuse can be off while a context stored earlier is
  // still here; it is freed now.
  if (!g_cached || !reuse) {
    ReleaseLocked();
    return nullptr;
  }
  const TCacheKey& k = g_key;
  if (k.Grid == sim.Grid && k.Width == sim.Width && k.Height == sim.Height && k.SampleCount == sim.SampleCount &&
      k.WavelengthNm == sim.WavelengthNm && k.Precision == precision &&
      k.Subsamples == KeySubsamples(sim.Subsamples)) {
    // A geometry mismatch does not reject the context, since its sizes still fit. The comparison
    // has to come before the key is emptied, because k refers to g_key.
    exact = SameIntArray(k.GridIndex, sim.GridIndex) && SameIntArray(k.MapX0, sim.MapX0) &&
            SameIntArray(k.MapY0, sim.MapY0) && SameDoubleArray(k.MapFracX, sim.MapFracX) &&
            SameDoubleArray(k.MapFracY, sim.MapFracY);
    TRoddierCudaContextPtr taken = std::move(g_cached);
    g_key = TCacheKey{};
    return taken;
  }
  // Freed before the caller creates its own context, so that the two do not occupy the device
  // together.
  ReleaseLocked();
  return nullptr;
}

// The sim passed here must be the one whose geometry the context holds, because the key is taken
// from it. The arrays are copied before the lock is taken, and a context already in the slot is
// destroyed by the assignment.
void StoreCachedAdvancedContext(TRoddierCudaContextPtr& context, const TSimContext& sim) {
  if (!context) return;
  if (!AdvancedCudaContextReuseEnabled()) {
    context.reset();
    return;
  }
  TCacheKey key;
  key.Grid = sim.Grid;
  key.Width = sim.Width;
  key.Height = sim.Height;
  key.SampleCount = sim.SampleCount;
  key.WavelengthNm = sim.WavelengthNm;
  key.Precision = RoddierGpuPrecisionCode();
  key.Subsamples = KeySubsamples(sim.Subsamples);
  key.GridIndex = sim.GridIndex;
  key.MapX0 = sim.MapX0;
  key.MapY0 = sim.MapY0;
  key.MapFracX = sim.MapFracX;
  key.MapFracY = sim.MapFracY;
  std::lock_guard<std::mutex> lock(g_cacheLock);
  g_cached = std::move(context);
  g_key = std::move(key);
}

// The counts are widened to double first, so the products cannot overflow 32 bits. Precision code
// 0 takes 8 bytes a value, any other 4. A grid of 1024 in 8-byte values costs 4 * 1024 * 1024 * 8
// bytes = 32 MiB for the first term alone.
double EstimateAdvancedGpuMemory(const TSimContext& sim, std::int32_t modeCount, std::int32_t activePixels) {
  const double b = RoddierGpuPrecisionCode() == 0 ? 8.0 : 4.0;
  const double n = sim.Grid, s = sim.SampleCount, p = static_cast<double>(sim.Width) * sim.Height;
  const double m = std::max(1, sim.Subsamples), k = modeCount, q = activePixels;
  const double bytes = 4 * n * n * b + s * (4 * b + 12) + 5 * p * b + (2 * b + 16) * 2 * m * m * p + (k * b + 8) * q;
  return bytes / 1048576.0;
}

bool CheckAdvancedGpuMemory(const TSimContext& sim, std::int32_t modeCount, std::int32_t activePixels,
                            TAdvancedDiagnostics& diagnostics, std::string& reason) {
  reason.clear();
  const double need = EstimateAdvancedGpuMemory(sim, modeCount, activePixels);
  diagnostics.GpuNeedMiB = need;
  double freeMiB = 0.0, totalMiB = 0.0;
  if (!QueryFreeMemory(freeMiB, totalMiB)) return true;  // cannot be tested
  diagnostics.GpuFreeMiB = freeMiB;
  diagnostics.GpuTotalMiB = totalMiB;
  if (Enough(need, freeMiB)) return true;
  // The cached context may be what fills the device.
  ReleaseAdvancedCudaContextCache();
  if (QueryFreeMemory(freeMiB, totalMiB)) {
    diagnostics.GpuFreeMiB = freeMiB;
    diagnostics.GpuTotalMiB = totalMiB;
  }
  // Tests the diagnostics' value because it holds the last successful reading: if the second query
  // fails, the first one still decides.
  if (Enough(need, diagnostics.GpuFreeMiB)) return true;
  reason = Format("not enough free GPU memory: DM needs about %.0f MiB, free %.0f of %.0f MiB", need,
                  diagnostics.GpuFreeMiB, diagnostics.GpuTotalMiB);
  return false;
}

bool AcquireAdvancedCudaContext(const TSimContext& sim, const TIntArray& x, const TIntArray& y, const TModes& modes,
                                const TDoubleImage& startWavefront, const TDoubleImage& normalizedIntra,
                                const TDoubleImage& normalizedExtra, TRoddierCudaContextPtr& context,
                                std::string& reason, bool& reused) {
  bool ok = false;
  reason.clear();
  bool exact = false;
  context = TakeCachedAdvancedContext(sim, exact);
  reused = context != nullptr;
  if (!context) context = std::make_unique<TRoddierCudaContext>();
  try {
    ok = true;
    // A reused context skips creation and the subsample setting, since the key has already matched
    // both.
    if (!reused) {
      ok = context->CreateContext(sim.Grid, sim.Width, sim.Height, sim.SampleCount, sim.WavelengthNm) &&
           (sim.Subsamples < 2 || context->SetPixelSubsamples(sim.Subsamples));
    }
    if (ok && !(reused && exact))
      ok = context->SetPupilGeometry(sim.GridIndex, sim.MapX0, sim.MapY0, sim.MapFracX, sim.MapFracY);
    for (std::int32_t plane = 0; plane < 2 && ok; ++plane) {
      const TSimPlane& p = sim.Planes[plane];
      ok = context->SetPlaneParams(plane, p.DefocusOpdNm, p.Corner00, p.Corner10, p.Corner01, p.Corner11, p.FracX,
                                   p.FracY);
    }
    if (ok) {
      TDoubleVector intra, extra;
      ImageToVector(normalizedIntra, intra);
      ImageToVector(normalizedExtra, extra);
      ok = context->SetObservedImages(intra, extra);
    }
    if (ok) ok = context->SetActivePixels(x, y);
    if (ok) {
      TDoubleVector values;
      FlattenModes(modes, x, y, values);
      // The values are flattened over the same x and y lists that SetActivePixels received, so
      // both uploads number the pixels alike.
      ok = context->UploadModes(static_cast<std::int32_t>(modes.size()), values);
    }
    if (ok) {
      TDoubleVector start;
      ImageToVector(startWavefront, start);
      ok = context->SetWavefront(start);
    }
    if (ok) ++(reused ? g_reused : g_created);
  } catch (const std::exception& e) {
    ok = false;
    reason = e.what();
  }
  if (!ok) {
    // LastError belongs to the context, so it is copied before the reset. A failed context is
    // dropped even if it came from the cache.
    if (reason.empty()) reason = context->LastError;
    context.reset();
  }
  return ok;
}

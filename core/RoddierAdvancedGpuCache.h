#pragma once
// The GPU side of a DM solve: a DM context of the backend library with the
// pair model uploaded, and a one-slot cache of such contexts. The multi-frame
// and full-frame analyses solve many pairs of one geometry in a row; a
// context built for the same geometry keeps its pupil geometry and is only
// given the new planes, images, modes and start wavefront.
//
// The cached context and its key sit behind a lock; the reuse switch and the
// counters are atomics.
#include <cstdint>
#include <memory>
#include <string>

#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCudaBackend.h"

using TRoddierCudaContextPtr = std::unique_ptr<TRoddierCudaContext>;

// The switch is on and RODDIER_CUDA_NO_CONTEXT_REUSE is not "1" (read at
// every call).
bool AdvancedCudaContextReuseEnabled();
// Switching reuse off releases the cache.
void SetAdvancedCudaContextReuse(bool on);
// Frees the cached context (closing its library context) and its key.
void ReleaseAdvancedCudaContextCache();
// Contexts created and cached contexts reused, each counted once fully
// uploaded.
void AdvancedCudaContextCounters(std::int32_t& created, std::int32_t& reused);

// The cached context when its key matches the model's scalars, the
// backend's precision and the subsamples (the cache is empty afterwards);
// Exact tells whether the pupil geometry arrays match too. A cached context
// that does not match is freed.
TRoddierCudaContextPtr TakeCachedAdvancedContext(const TSimContext& sim, bool& exact);
// Puts a context into the cache (Context becomes empty); frees it when reuse
// is off.
void StoreCachedAdvancedContext(TRoddierCudaContextPtr& context, const TSimContext& sim);

// MiB the GPU model needs (the program's own estimate).
double EstimateAdvancedGpuMemory(const TSimContext& sim, std::int32_t modeCount, std::int32_t activePixels);
// False with the reason when the device has too little free memory, after a
// second look with the cache released. Writes GpuNeedMiB, GpuFreeMiB and
// GpuTotalMiB. RODDIER_GPU_FREE_MB (>= 0) can lower the free memory.
bool CheckAdvancedGpuMemory(const TSimContext& sim, std::int32_t modeCount, std::int32_t activePixels,
                            TAdvancedDiagnostics& diagnostics, std::string& reason);
// A context with every upload done (from the cache when it matches), or
// false with the reason (the context is freed then).
bool AcquireAdvancedCudaContext(const TSimContext& sim, const TIntArray& x, const TIntArray& y, const TModes& modes,
                                const TDoubleImage& startWavefront, const TDoubleImage& normalizedIntra,
                                const TDoubleImage& normalizedExtra, TRoddierCudaContextPtr& context,
                                std::string& reason, bool& reused);

// Equal lengths and elements (doubles exactly; a NaN never equals).
bool SameIntArray(const TIntArray& a, const TIntArray& b);
bool SameDoubleArray(const TDoubleVector& a, const TDoubleVector& b);

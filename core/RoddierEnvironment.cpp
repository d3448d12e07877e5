/*
 * Gathers the analysis core's environment variables into one record, looked up anew on each call,
 * so a caller that needs stable values must keep its copy.
 */
#include "RoddierEnvironment.h"

#include "OrvoPlatform.h"

namespace {

std::string Text(const char* name) { return OrvoEnvironmentText(name); }

}  // namespace

TRoddierEnvironment ReadRoddierEnvironment() {
  TRoddierEnvironment e;
  e.SOREdge = Text("RODDIER_SOR_EDGE");
  e.SOROmega = Text("RODDIER_SOR_OMEGA");
  e.SOREdgeInner = Text("RODDIER_SOR_EDGE_INNER");
  e.DMPixelSubsamples = Text("RODDIER_DM_PIXEL_SUBSAMPLES");
  e.SORForward = Text("RODDIER_SOR_FORWARD");
  // Only the exact text 1 switches a flag on; "true" or "01" leaves it off, just like an unset
  // variable.
  e.SORForwardForce = Text("RODDIER_SOR_FORWARD_FORCE") == "1";
  e.SORForwardBlur = Text("RODDIER_SOR_FORWARD_BLUR");
  e.MPThreads = Text("RODDIER_MP_THREADS");
  e.SORForwardProfile = Text("RODDIER_SOR_FORWARD_PROFILE");
  e.GpuFreeMB = Text("RODDIER_GPU_FREE_MB");
  e.CudaNoContextReuse = Text("RODDIER_CUDA_NO_CONTEXT_REUSE") == "1";
  e.ForceCpu = Text("RODDIER_FORCE_CPU") == "1";
  e.CudaLibrary = Text("RODDIER_CUDA_LIBRARY");
  e.GpuPrecision = Text("RODDIER_GPU_PRECISION");
  e.OrvoGpu = Text("ORVO_GPU");
  e.OrvoGpuTrace = Text("ORVO_GPU_TRACE");
  return e;
}

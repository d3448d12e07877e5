#pragma once
// The analysis core's settings reader: the one place of the core that reads
// environment variables. The numeric code takes what it reads as settings:
// the module starts (RoddierSettingsInit, DMPixelSubsamplesInit,
// SORForwardSettingsInit) from the record the program reads once at its
// start; the few variables read at every solve or call are read through
// this reader at that moment. Unset and empty read alike.
#include <string>

struct TRoddierEnvironment {
  // Read once at the program's start (the module starts).
  std::string SOREdge;            // RODDIER_SOR_EDGE, as given
  std::string SOROmega;           // RODDIER_SOR_OMEGA
  std::string SOREdgeInner;       // RODDIER_SOR_EDGE_INNER
  std::string DMPixelSubsamples;  // RODDIER_DM_PIXEL_SUBSAMPLES
  std::string SORForward;         // RODDIER_SOR_FORWARD
  bool SORForwardForce = false;   // RODDIER_SOR_FORWARD_FORCE is "1"
  std::string SORForwardBlur;     // RODDIER_SOR_FORWARD_BLUR
  // At the first use of the thread pool.
  std::string MPThreads;  // RODDIER_MP_THREADS
  // At every refinement, DM solve or question about the GPU.
  std::string SORForwardProfile;   // RODDIER_SOR_FORWARD_PROFILE
  std::string GpuFreeMB;           // RODDIER_GPU_FREE_MB
  bool CudaNoContextReuse = false; // RODDIER_CUDA_NO_CONTEXT_REUSE is "1"
  bool ForceCpu = false;           // RODDIER_FORCE_CPU is "1"
  std::string CudaLibrary;         // RODDIER_CUDA_LIBRARY
  std::string GpuPrecision;        // RODDIER_GPU_PRECISION
  std::string OrvoGpu;             // ORVO_GPU
  std::string OrvoGpuTrace;        // ORVO_GPU_TRACE
};

// The environment as it is now (a few look-ups; cheap enough for every call).
TRoddierEnvironment ReadRoddierEnvironment();

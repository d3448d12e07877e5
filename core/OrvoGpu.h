#pragma once
// Binding of the suite's GPU FFT library (liborvo_gpu_cuda.so or
// liborvo_gpu_vulkan.so, C interface og_), and the per-shape choice between
// that library and FFTW: each new shape is warmed up once on the GPU, then
// timed once on the GPU and once on the CPU, and the faster path is kept.
//
// FFT2D is the only caller, and only when ComplexFFTGpu is not cfgOff; the
// delivered program keeps it off, so the library is never loaded and
// ORVO_GPU / ORVO_GPU_TRACE have no effect there.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ComplexMathUnit.h"
#include "OrvoDynLib.h"
#include "RoddierCudaBackend.h"

enum TOrvoGpuKind { ogkNone, ogkCuda, ogkVulkan };
// What the caller does for one transform.
enum TOrvoGpuFFTStep { ofsCpu, ofsGpu, ofsWarm, ofsTimeGpu, ofsTimeCpu };

// One loadable library. Its destructor does not unload the file.
class TOrvoGpuLibrary {
 public:
  TOrvoGpuLibrary(std::string baseName, std::string abiSymbol, std::int32_t abiVersion, std::string selfTestSymbol);
  virtual ~TOrvoGpuLibrary() = default;
  TOrvoGpuLibrary(const TOrvoGpuLibrary&) = delete;
  TOrvoGpuLibrary& operator=(const TOrvoGpuLibrary&) = delete;

  std::string BaseName;
  std::string AbiSymbol;
  std::int32_t AbiVersion;
  TLibHandle Handle = nullptr;
  TOrvoGpuKind Kind = ogkNone;
  std::string DeviceText;
  std::string Status = "CPU";
  bool Attempted = false;
  std::recursive_mutex Lock;
  std::string SelfTestSymbol;

  // The first call searches (later calls answer at once); true when a file
  // passed its checks.
  bool Open();
  // Loads one file and checks it; a failure appends its reason to Errors
  // ("; "-separated). A file that cannot be loaded adds nothing.
  bool TryFile(const std::string& path, TOrvoGpuKind kind, std::string& errors);
  void* Symbol(const char* name) const;
};

// The module's switch; on, and nothing in the program changes it.
extern std::atomic<bool> OrvoGpuEnabled;

TFpuExceptionMask OrvoGpuMaskFpu();
void OrvoGpuRestoreFpu(TFpuExceptionMask saved);
// ORVO_GPU (trimmed, any case) is "off", "cpu" or "0".
bool OrvoGpuDisabledByEnv();
// Creates and opens the library at the first call.
bool OrvoGpuAvailable();
std::string OrvoGpuStatusText();
bool OrvoGpuFFTSupported(std::int32_t n);
bool OrvoGpuFP64();
// Transforms Width x Height samples in place on the GPU.
bool OrvoGpuFFT2D(std::int32_t width, std::int32_t height, bool inverse, TComplexSample* data, std::string& error);
TOrvoGpuFFTStep OrvoGpuFFTStep(std::int32_t width, std::int32_t height, bool inverse, bool needFP64,
                               std::int32_t minimumPixels);
void OrvoGpuFFTReport(std::int32_t width, std::int32_t height, bool inverse, TOrvoGpuFFTStep step, bool success,
                      double milliseconds);
bool OrvoGpuFFTProjectAvailable();
bool OrvoGpuFFTProject(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, void* p1, void* p2, void* p3,
                       void* p4, std::string& error);

// Module end: frees the library object and the shape table (the file stays
// loaded until the process ends).
void OrvoGpuFinalize();

// Tests: forget the library object, the shape table and the FP64 answer,
// unloading a loaded file, and search Dir in place of the executable's
// folder (empty: the executable's).
void OrvoGpuResetForTesting(const std::string& dir);

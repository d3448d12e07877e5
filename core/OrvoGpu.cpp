/*
 * Loads an optional GPU library at run time and helps decide, shape by shape, whether it or the
 * CPU runs an FFT. The first query that needs the library opens it through Library(), which also
 * fills the function pointers used later. A caller asks OrvoGpuFFTStep what to do, does it, and
 * passes the outcome and time to OrvoGpuFFTReport; the two share g_shapes, and without the reports
 * the choice does not advance. Transforms run outside the module lock. A failed transform returns
 * false with an error text, which leaves the caller free to use the CPU.
 */
#include "OrvoGpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierEnvironment.h"

std::atomic<bool> OrvoGpuEnabled{true};

namespace {

using og_abi_version_fn = std::int32_t (*)();
using og_self_test_fn = std::int32_t (*)(char*, std::int32_t, double*);
using og_last_error_fn = void (*)(char*, std::int32_t);
using og_fft2d_fn = std::int32_t (*)(std::int32_t, std::int32_t, std::uint8_t, void*);
using og_fft_supported_fn = std::int32_t (*)(std::int32_t);
using og_get_precision_fn = std::int32_t (*)();
using og_fft_project_fn = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, void*, void*, void*,
                                           void*);

// What has been learnt about one size and direction. A time of -1 means not measured yet; Failed
// is not cleared until OrvoGpuFinalize drops the whole list.
struct TShapeEntry {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  bool Inverse = false;
  bool Warmed = false;
  bool Failed = false;
  double GpuMs = -1;
  double CpuMs = -1;
};

// The module lock guards everything below; it is taken before a library
// object's own lock when both are held.
std::recursive_mutex g_moduleLock;
std::unique_ptr<TOrvoGpuLibrary> g_library;
og_fft2d_fn g_fft2d = nullptr;
og_fft_supported_fn g_fftSupported = nullptr;
og_last_error_fn g_lastError = nullptr;
og_fft_project_fn g_fftProject = nullptr;
int g_fp64 = -1;  // not asked yet
std::vector<TShapeEntry> g_shapes;
std::string g_exeDirOverride;

// Trimmed and in lower case, so " CUDA " compares equal to "cuda".
std::string GpuEnvSetting() { return LowerCase(Trim(ReadRoddierEnvironment().OrvoGpu)); }

// strnlen stops at the buffer's end, so a text that fills it without a terminator is still read
// within bounds.
std::string TextOf(const char* buffer, std::size_t size) { return std::string(buffer, ::strnlen(buffer, size)); }

// Under the module lock.
TOrvoGpuLibrary& Library() {
  // The object is kept even when Open fails, so its Status can still explain why and the search is
  // not repeated on each query.
  if (!g_library) {
    g_library = std::make_unique<TOrvoGpuLibrary>("orvo_gpu", "og_abi_version", 1, "og_self_test");
    if (g_library->Open()) {
      g_fft2d = reinterpret_cast<og_fft2d_fn>(g_library->Symbol("og_fft2d"));
      g_fftSupported = reinterpret_cast<og_fft_supported_fn>(g_library->Symbol("og_fft_supported"));
      g_lastError = reinterpret_cast<og_last_error_fn>(g_library->Symbol("og_last_error"));
      g_fftProject = reinterpret_cast<og_fft_project_fn>(g_library->Symbol("og_fft_project"));
    }
  }
  return *g_library;
}

std::string LastErrorText() {
  char buffer[512] = {};
  if (g_lastError) {
    TRoddierGpuFpuScope fpu;
    g_lastError(buffer, sizeof buffer);
  }
  return TextOf(buffer, sizeof buffer);
}

// Under the module lock.
TShapeEntry& Shape(std::int32_t width, std::int32_t height, bool inverse) {
  for (TShapeEntry& e : g_shapes)
    if (e.Width == width && e.Height == height && e.Inverse == inverse) return e;
  // May move the vector's storage, so a reference returned earlier must not be used after another
  // call to Shape.
  g_shapes.push_back(TShapeEntry{width, height, inverse});
  return g_shapes.back();
}

}  // namespace

TOrvoGpuLibrary::TOrvoGpuLibrary(std::string baseName, std::string abiSymbol, std::int32_t abiVersion,
                                 std::string selfTestSymbol)
    : BaseName(std::move(baseName)),
      AbiSymbol(std::move(abiSymbol)),
      AbiVersion(abiVersion),
      SelfTestSymbol(std::move(selfTestSymbol)) {}

void* TOrvoGpuLibrary::Symbol(const char* name) const { return OrvoGetProcAddress(Handle, name); }

// Accepts a file only if it loads, exports both required functions, reports the wanted ABI and
// passes its self test. Handle, Kind, DeviceText and Status are written only on that success; a
// failed candidate leaves them alone and at most adds its reason to errors.
bool TOrvoGpuLibrary::TryFile(const std::string& path, TOrvoGpuKind kind, std::string& errors) {
  TRoddierGpuFpuScope fpu;
  const std::string file = ExtractFileName(path);
  std::string error;
  TLibHandle h = nullptr;
  try {
    h = OrvoLoadLibrary(path);
    if (!h) return false;
    auto abi = OrvoGetProc<og_abi_version_fn>(h, AbiSymbol.c_str());
    auto selfTest = OrvoGetProc<og_self_test_fn>(h, SelfTestSymbol.c_str());
    auto lastError = OrvoGetProc<og_last_error_fn>(h, "og_last_error");
    if (!abi || !selfTest) {
      error = file + ": exports missing";
    } else if (const std::int32_t version = abi(); version != AbiVersion) {
      error = Format("%s: ABI %d, needed %d", file, version, AbiVersion);
    } else {
      char device[512] = {};
      double value = 0;
      // Nonzero means the self test passed, the opposite of og_fft2d and og_fft_project, where
      // zero is success.
      if (selfTest(device, sizeof device, &value) != 0) {
        Handle = h;
        Kind = kind;
        DeviceText = TextOf(device, sizeof device);
        Status = "GPU: " + DeviceText;
        return true;
      }
      // The library's own reason is read before the unload below, after which lastError would
      // point into unmapped code.
      error = file + ": self test failed";
      if (lastError) {
        char text[512] = {};
        lastError(text, sizeof text);
        const std::string reason = TextOf(text, sizeof text);
        if (!reason.empty()) error += " (" + reason + ")";
      }
    }
  } catch (const std::exception& e) {
    error = file + ": " + e.what();
  }
  if (h) OrvoUnloadLibrary(h);  // a file that failed its checks is not kept
  if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
  return false;
}

bool TOrvoGpuLibrary::Open() {
  std::lock_guard<std::recursive_mutex> hold(Lock);
  // Set before any work, so a failed or disabled first attempt is final for this object: changing
  // the environment later does not start a new search.
  if (Attempted) return Kind != ogkNone;
  Attempted = true;
  if (OrvoGpuDisabledByEnv()) {
    Status = "CPU (ORVO_GPU=" + GpuEnvSetting() + ")";
    return false;
  }
  // An unrecognised or empty setting tries both kinds, CUDA first; naming one kind rules out the
  // other.
  const std::string setting = GpuEnvSetting();
  std::vector<TOrvoGpuKind> kinds;
  if (setting == "cuda")
    kinds = {ogkCuda};
  else if (setting == "vulkan")
    kinds = {ogkVulkan};
  else
    kinds = {ogkCuda, ogkVulkan};

  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> module(g_moduleLock);
    folder = g_exeDirOverride.empty() ? OrvoExeDir() : OrvoIncludeTrailingSlash(g_exeDirOverride);
  }
  const std::string installed = OrvoInstalledLibDir(folder);
  std::error_code ec;
  // If the installed library folder exists it replaces the program's folder entirely; the two are
  // not searched in turn.
  if (std::filesystem::is_directory(installed, ec)) folder = OrvoIncludeTrailingSlash(OrvoExpandFileName(installed));

  std::string errors;
  for (TOrvoGpuKind kind : kinds) {
    const std::string path = folder + "lib" + BaseName + (kind == ogkCuda ? "_cuda" : "_vulkan") + ".so";
    if (!std::filesystem::exists(path, ec)) continue;
    if (TryFile(path, kind, errors)) return true;
  }
  Status = errors.empty() ? "CPU (no GPU library " + BaseName + ")" : "CPU (" + errors + ")";
  return false;
}

TFpuExceptionMask OrvoGpuMaskFpu() { return RoddierGpuMaskFpu(); }

void OrvoGpuRestoreFpu(TFpuExceptionMask saved) { RoddierGpuRestoreFpu(saved); }

bool OrvoGpuDisabledByEnv() {
  const std::string v = GpuEnvSetting();
  return v == "off" || v == "cpu" || v == "0";
}

bool OrvoGpuAvailable() {
  if (!OrvoGpuEnabled.load()) return false;
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  // Library() must come first in the condition, since opening the library is what fills g_fft2d.
  return Library().Kind != ogkNone && g_fft2d;
}

std::string OrvoGpuStatusText() {
  if (!OrvoGpuEnabled.load()) return "CPU (GPU off in the settings)";
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  return Library().Status;
}

bool OrvoGpuFFTSupported(std::int32_t n) {
  if (!OrvoGpuAvailable()) return false;
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  if (!g_fftSupported) return false;
  TRoddierGpuFpuScope fpu;
  return g_fftSupported(n) != 0;
}

bool OrvoGpuFP64() {
  if (!OrvoGpuAvailable()) return false;
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  // Asked once and cached: 1 for FP64, 0 otherwise. og_get_precision returns 0 for FP64, and a
  // library without that export counts as not FP64.
  if (g_fp64 < 0) {
    auto precision = reinterpret_cast<og_get_precision_fn>(Library().Symbol("og_get_precision"));
    g_fp64 = 0;
    if (precision) {
      TRoddierGpuFpuScope fpu;
      g_fp64 = precision() == 0 ? 1 : 0;
    }
  }
  return g_fp64 == 1;
}

bool OrvoGpuFFT2D(std::int32_t width, std::int32_t height, bool inverse, TComplexSample* data, std::string& error) {
  error.clear();
  if (!OrvoGpuAvailable()) {
    error = OrvoGpuStatusText();
    return false;
  }
  og_fft2d_fn fft;
  {
    // Only the pointer is copied under the lock, so a long transform does not hold up other
    // threads' queries.
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    fft = g_fft2d;
  }
  std::int32_t status;
  try {
    TRoddierGpuFpuScope fpu;
    status = fft(width, height, inverse ? 1 : 0, data);
    if (status != 0) error = Format("%s (%d)", LastErrorText(), status);
  } catch (const std::exception& e) {
    status = -1;
    error = e.what();
  }
  return status == 0;
}

// Leads each shape through a fixed course, one step per reported call: an untimed warm-up, a timed
// GPU run, a timed CPU run, then the faster side from there on. Warming first keeps the cost of
// the first call out of the GPU time.
TOrvoGpuFFTStep OrvoGpuFFTStep(std::int32_t width, std::int32_t height, bool inverse, bool needFP64,
                               std::int32_t minimumPixels) {
  // The product is taken in 64 bits because 65536 x 65536 does not fit in 32. The limit is
  // inclusive: with a minimum of 65536, a 256 x 256 image goes on to the GPU checks.
  if (static_cast<std::int64_t>(width) * height < minimumPixels || !OrvoGpuAvailable() ||
      (needFP64 && !OrvoGpuFP64()) || !OrvoGpuFFTSupported(width) || !OrvoGpuFFTSupported(height))
    return ofsCpu;
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  const TShapeEntry& e = Shape(width, height, inverse);
  if (e.Failed) return ofsCpu;
  if (!e.Warmed) return ofsWarm;
  if (e.GpuMs < 0) return ofsTimeGpu;
  if (e.CpuMs < 0) return ofsTimeCpu;
  // With 4 ms on the GPU and 9 ms on the CPU the GPU is kept; 5 ms on both gives the CPU.
  return e.GpuMs < e.CpuMs ? ofsGpu : ofsCpu;  // a tie stays on the CPU
}

// The step must be the one OrvoGpuFFTStep returned for the same shape and direction, as it selects
// the field to update. One GPU failure, even after the choice is settled, sends that shape to the
// CPU from then on.
void OrvoGpuFFTReport(std::int32_t width, std::int32_t height, bool inverse, TOrvoGpuFFTStep step, bool success,
                      double milliseconds) {
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  TShapeEntry& e = Shape(width, height, inverse);
  bool decided = false;
  switch (step) {
    case ofsWarm:
      e.Warmed = true;
      if (!success) e.Failed = true;
      break;
    case ofsGpu:
      if (!success) e.Failed = true;
      break;
    case ofsTimeGpu:
      if (success)
        e.GpuMs = milliseconds;
      else
        e.Failed = true;
      break;
    case ofsTimeCpu:
      // The CPU time completes the comparison, so the trace line below is written at this step and
      // not on later transforms.
      e.CpuMs = milliseconds;
      decided = e.GpuMs >= 0;
      break;
    case ofsCpu:
      break;
  }
  if (decided && !ReadRoddierEnvironment().OrvoGpuTrace.empty()) {
    const std::string line = Format("OrvoGpu FFT %d x %d%s: GPU %.0f ms, CPU %.0f ms -> %s\n", width, height,
                                    inverse ? " inverse" : "", e.GpuMs, e.CpuMs, e.GpuMs < e.CpuMs ? "GPU" : "CPU");
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

bool OrvoGpuFFTProjectAvailable() {
  if (!OrvoGpuAvailable()) return false;
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  return g_fftProject != nullptr;
}

bool OrvoGpuFFTProject(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, void* p1, void* p2, void* p3,
                       void* p4, std::string& error) {
  error.clear();
  // Kept apart from the pointer so the error can tell a missing GPU from a library that lacks this
  // one export.
  const bool available = OrvoGpuAvailable();
  og_fft_project_fn project;
  {
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    project = available ? g_fftProject : nullptr;
  }
  if (!project) {
    error = available ? "og_fft_project not in the library" : OrvoGpuStatusText();
    return false;
  }
  std::int32_t status;
  try {
    TRoddierGpuFpuScope fpu;
    status = project(a, b, c, d, p1, p2, p3, p4);
  } catch (const std::exception& e) {
    status = -1;
    error = e.what();
    return false;
  }
  if (status == 0) return true;
  error = Format("%s (%d)", LastErrorText(), status);
  return false;
}

// Returns the module to its unopened state, with pointers, precision and timings forgotten
// together; the next query creates a new library object and searches again. The folder override is
// kept.
void OrvoGpuFinalize() {
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  g_library.reset();
  g_fft2d = nullptr;
  g_fftSupported = nullptr;
  g_lastError = nullptr;
  g_fftProject = nullptr;
  g_fp64 = -1;
  g_shapes.clear();
}

void OrvoGpuResetForTesting(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
  // The handle has to be unloaded before OrvoGpuFinalize discards the object that holds it. The
  // new folder then applies at the next open, and an empty one restores the program's own.
  if (g_library && g_library->Handle) OrvoUnloadLibrary(g_library->Handle);
  OrvoGpuFinalize();
  g_exeDirOverride = dir;
}

/*
 * Finds and loads a GPU library, binds its C functions and wraps them in status queries and a
 * context class. The first query that needs the library loads it under one recursive lock, and the
 * outcome, good or bad, is kept until an unload. A function table is filled and tested in private
 * and then published through an atomic pointer, which callers read without the lock. A context
 * looks up the current table at each call, so close it before the library is unloaded. Calls into
 * the library run with floating-point traps masked.
 */
#include "RoddierCudaBackend.h"

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierEnvironment.h"

namespace {

// The bound entry points of one loaded library. A table is immutable once
// published, so calls on other threads read it without the lock; retired
// tables live until module end (a late caller never jumps through freed
// memory).
struct TGpuExports {
  // required, in binding order
  cuda_get_abi_version_fn get_abi_version = nullptr;
  cuda_is_available_fn is_available = nullptr;
  cuda_self_test_fn self_test = nullptr;
  cuda_get_last_error_fn get_last_error = nullptr;
  cuda_create_context_fn create_context = nullptr;
  cuda_destroy_context_fn destroy_context = nullptr;
  cuda_set_pupil_geometry_fn set_pupil_geometry = nullptr;
  cuda_set_plane_params_fn set_plane_params = nullptr;
  cuda_set_observed_images_fn set_observed_images = nullptr;
  cuda_set_active_pixels_fn set_active_pixels = nullptr;
  cuda_upload_modes_fn upload_modes = nullptr;
  cuda_set_wavefront_fn set_wavefront = nullptr;
  cuda_get_wavefront_fn get_wavefront = nullptr;
  cuda_evaluate_current_fn evaluate_current = nullptr;
  cuda_evaluate_trial_offset_fn evaluate_trial_offset = nullptr;
  cuda_apply_mode_offset_fn apply_mode_offset = nullptr;
  cuda_optimize_fn optimize = nullptr;
  // optional; the three precision functions only together
  cuda_get_precision_support_fn get_precision_support = nullptr;
  cuda_set_precision_fn set_precision = nullptr;
  cuda_get_precision_fn get_precision = nullptr;
  cuda_set_pixel_subsamples_fn set_pixel_subsamples = nullptr;
  cuda_get_memory_info_fn get_memory_info = nullptr;
  cuda_get_context_memory_fn get_context_memory = nullptr;
};

// The table in force while no library is loaded. The table pointer is therefore never null, and
// callers test the single function instead.
const TGpuExports kNoExports{};

// Recursive because the loader thread and the finalizer hold it while they call public functions
// that take it again.
std::recursive_mutex g_backendLock;
std::atomic<const TGpuExports*> g_exports{&kNoExports};
std::atomic<TLibHandle> g_handle{nullptr};
// Also true after a failed search, so that later queries return the stored error instead of
// probing the driver again.
std::atomic<bool> g_attempted{false};
std::atomic<TRoddierGpuKind> g_kind{rgkNone};
std::atomic<TRoddierGpuPrecision> g_precisionSetting{rgpFP32};
// Counts successful loads and is not reset by an unload, so a changed value tells a caller that
// the library was loaded anew.
std::atomic<std::uint64_t> g_generation{0};
// The load started early on a thread of its own (RoddierGpuStartLoading),
// and which precision setting the library has been given.
std::thread* g_loader = nullptr;  // never destroyed at exit: a process may end while it runs
// True from the start of an early load until its thread is done with loading.
// RoddierGpuSetPrecision reads it to avoid waiting for the lock.
std::atomic<bool> g_backgroundLoad{false};
// Raised with each new setting. A difference from g_appliedGeneration means that a setting has not
// reached the library yet.
std::atomic<std::uint64_t> g_precisionGeneration{0};
std::uint64_t g_appliedGeneration = 0;  // under the lock
// Under g_backendLock:
std::string g_path;
std::string g_loadError;
std::string g_exeDirOverride;
// Owns each table ever published. The vector holds pointers, so its growth does not move a table
// that another thread is reading.
std::vector<std::unique_ptr<TGpuExports>> g_tables;

// The acquire pairs with the release store at publication: whoever sees the new pointer also sees
// the filled table.
const TGpuExports& Exports() { return *g_exports.load(std::memory_order_acquire); }

bool ForceCpu() { return ReadRoddierEnvironment().ForceCpu; }

// Needed for the override path only, where the kind is not known from the search. Only the file
// name counts, not its folder, and any name without "kestrel" is taken for CUDA.
TRoddierGpuKind GpuKindFromFileName(const std::string& path) {
  return LowerCase(ExtractFileName(path)).find("kestrel") != std::string::npos ? rgkVulkan : rgkCuda;
}

// The text of a C buffer that the library may have filled to the last byte.
std::string BufferText(const char* buffer, std::size_t size) {
  return std::string(buffer, ::strnlen(buffer, size));
}

// A null context asks for an error that belongs to no context, such as a failed self test. The
// buffer starts zeroed, so a library that writes nothing yields the fallback text.
std::string GpuBackendErrorText(const TGpuExports& e, RoddierVkContext* ctx) {
  char buffer[512] = {};
  if (e.get_last_error) {
    TRoddierGpuFpuScope fpu;
    e.get_last_error(ctx, buffer, sizeof buffer);
  }
  std::string text = BufferText(buffer, sizeof buffer);
  return text.empty() ? "Unknown CUDA backend error." : text;
}

template <class F>
bool BindOne(TLibHandle h, const char* name, F& slot) {
  slot = OrvoGetProc<F>(h, name);
  return slot != nullptr;
}

// Resolves the required functions, checks the ABI and then looks for the optional ones. On failure
// the table may be partly filled and must be discarded; the caller unloads the library.
bool BindGpuBackendExports(TLibHandle h, TGpuExports& e, std::string& error) {
  struct TRequired {
    const char* name;
    bool (*bind)(TLibHandle, TGpuExports&);
  };
// The slots have different function types, so each entry carries a small lambda that binds its own
// field. Without captures it converts to a plain function pointer, which lets all entries share
// one array.
#define ORVO_REQUIRED(field, name) \
  TRequired { name, [](TLibHandle lib, TGpuExports& t) { return BindOne(lib, name, t.field); } }
  const TRequired required[] = {
      ORVO_REQUIRED(get_abi_version, "cuda_get_abi_version"),
      ORVO_REQUIRED(is_available, "cuda_is_available"),
      ORVO_REQUIRED(self_test, "cuda_self_test"),
      ORVO_REQUIRED(get_last_error, "cuda_get_last_error"),
      ORVO_REQUIRED(create_context, "cuda_create_context"),
      ORVO_REQUIRED(destroy_context, "cuda_destroy_context"),
      ORVO_REQUIRED(set_pupil_geometry, "cuda_set_pupil_geometry"),
      ORVO_REQUIRED(set_plane_params, "cuda_set_plane_params"),
      ORVO_REQUIRED(set_observed_images, "cuda_set_observed_images"),
      ORVO_REQUIRED(set_active_pixels, "cuda_set_active_pixels"),
      ORVO_REQUIRED(upload_modes, "cuda_upload_modes"),
      ORVO_REQUIRED(set_wavefront, "cuda_set_wavefront"),
      ORVO_REQUIRED(get_wavefront, "cuda_get_wavefront"),
      ORVO_REQUIRED(evaluate_current, "cuda_evaluate_current"),
      ORVO_REQUIRED(evaluate_trial_offset, "cuda_evaluate_trial_offset"),
      ORVO_REQUIRED(apply_mode_offset, "cuda_apply_mode_offset"),
      ORVO_REQUIRED(optimize, "cuda_optimize"),
  };
#undef ORVO_REQUIRED
  for (const TRequired& r : required) {
    if (!r.bind(h, e)) {
      error = std::string("Missing CUDA export: ") + r.name;
      return false;
    }
  }
  // The first call into the library, made before any function whose signature depends on the ABI.
  // It needs no trap masking of its own because LoadGpuBackendFile already masks for the whole
  // load.
  if (e.get_abi_version() != VANTOR_CUDA_ABI_VERSION) {
    error = "Unsupported Roddier CUDA ABI version.";
    return false;
  }
  const bool support = BindOne(h, "cuda_get_precision_support", e.get_precision_support);
  const bool set = BindOne(h, "cuda_set_precision", e.set_precision);
  const bool get = BindOne(h, "cuda_get_precision", e.get_precision);
  // A partial set is treated as none: a library that can set a precision but not report it would
  // leave the status text unfounded. Without the three, the library counts as FP64 only.
  if (!support || !set || !get) {
    e.get_precision_support = nullptr;
    e.set_precision = nullptr;
    e.get_precision = nullptr;
  }
  // The results are ignored on purpose: a missing function leaves its slot null, and the wrapper
  // that needs it reports failure.
  BindOne(h, "cuda_set_pixel_subsamples", e.set_pixel_subsamples);
  BindOne(h, "cuda_get_memory_info", e.get_memory_info);
  BindOne(h, "cuda_get_context_memory", e.get_context_memory);
  return true;
}

void UnloadMasked(TLibHandle h) {
  TRoddierGpuFpuScope fpu;
  OrvoUnloadLibrary(h);
}

// Under the lock. Unloads the library and clears the handle and every entry point.
void CloseGpuBackendLibrary() {
  // Handle and table are withdrawn before the unload, so that a call starting now finds null
  // entries instead of code that is being unmapped.
  TLibHandle h = g_handle.exchange(nullptr);
  g_exports.store(&kNoExports, std::memory_order_release);
  if (h) UnloadMasked(h);
}

// Under the lock: load one file, bind it and run its self test; publishes
// the handle and the entry points only when all of that passed.
bool LoadGpuBackendFile(const std::string& path, std::string& error) {
  // Masks for the whole load, because library initialisers and the driver probe may do arithmetic
  // that would trap in this program.
  TRoddierGpuFpuScope fpu;
  // Declared outside the try block so that the handler can unload a library that was already open.
  TLibHandle h = nullptr;
  try {
    std::string loaderText;
    h = OrvoLoadLibrary(path, &loaderText);
    if (!h) {
      error = "library not found or not loadable: " + path + " (" + Trim(loaderText) + ")";
      return false;
    }
    auto table = std::make_unique<TGpuExports>();
    if (!BindGpuBackendExports(h, *table, error)) {
      UnloadMasked(h);
      return false;
    }
    char device[256] = {};
    double memoryGiB = 0;
    // Zero means failure. The error text has to be fetched before the unload, since the library
    // itself supplies it.
    if (table->self_test(device, sizeof device, &memoryGiB) == 0) {
      error = GpuBackendErrorText(*table, nullptr);
      UnloadMasked(h);
      return false;
    }
    // From here on the vector owns the table. The handle is stored before the table is published,
    // and the generation rises last, when the library is ready for use.
    g_tables.push_back(std::move(table));
    g_handle.store(h);
    g_exports.store(g_tables.back().get(), std::memory_order_release);
    g_generation.fetch_add(1);
    return true;
  } catch (const std::exception& ex) {
    error = ex.what();
    if (h) UnloadMasked(h);
    return false;
  }
}

std::string SearchFolder() {
  std::string dir = g_exeDirOverride.empty() ? OrvoExeDir() : g_exeDirOverride;
  dir = OrvoIncludeTrailingSlash(OrvoExpandFileName(dir));
  // The build tree keeps the library beside the program, an installed tree
  // in its library folder.
  const std::string installed = OrvoInstalledLibDir(dir);
  std::error_code ec;
  // The error_code form turns a failed lookup into false instead of an exception. Only the Vulkan
  // file is looked for, but the chosen folder then serves both candidates.
  if (std::filesystem::exists(installed + "libvantor_kestrel.so", ec))
    dir = OrvoIncludeTrailingSlash(OrvoExpandFileName(installed));
  return dir;
}

// Under the lock.
void FindGpuBackendLibrary() {
  // Set before the search, so that a failure counts as an attempt too.
  g_attempted.store(true);
  g_kind.store(rgkNone);
  g_path.clear();
  g_loadError.clear();
  const std::string overridePath = ReadRoddierEnvironment().CudaLibrary;
  // An override is exclusive: if it fails there is no fall back to the usual files, and the error
  // names the variable that caused it.
  if (!overridePath.empty()) {
    std::string error;
    if (LoadGpuBackendFile(overridePath, error)) {
      g_kind.store(GpuKindFromFileName(overridePath));
      g_path = overridePath;
    } else {
      g_loadError = "RODDIER_CUDA_LIBRARY: " + error;
    }
    return;
  }
  const std::string folder = SearchFolder();
  const std::string cudaFile = folder + "libvantor_cuda.so";
  const std::string vulkanFile = folder + "libvantor_kestrel.so";
  std::string cudaError, vulkanError;
  // CUDA has priority, and Vulkan is tried only after it failed. The stored error gives both
  // reasons, as either may be the one the user can cure.
  if (LoadGpuBackendFile(cudaFile, cudaError)) {
    g_kind.store(rgkCuda);
    g_path = cudaFile;
  } else if (LoadGpuBackendFile(vulkanFile, vulkanError)) {
    g_kind.store(rgkVulkan);
    g_path = vulkanFile;
  } else {
    g_loadError = "no GPU backend (CUDA: " + cudaError + "; Vulkan: " + vulkanError + ")";
  }
}

// All FP32 variants count as FP32 here. An empty or unknown value gives nullopt, which leaves the
// decision to the program's setting.
std::optional<TRoddierGpuPrecision> GpuPrecisionFromEnvironment() {
  const std::string v = LowerCase(ReadRoddierEnvironment().GpuPrecision);
  if (v == "fp64") return rgpFP64;
  if (v == "fp32" || v == "fp32acc" || v == "fp32naive") return rgpFP32;
  return std::nullopt;
}

TRoddierGpuPrecisions GpuPrecisionSupportBits() {
  // An empty set means no library, while a library without precision functions reports FP64 alone.
  // RoddierGpuFP64Missing relies on this difference.
  if (!g_handle.load()) return {};
  const TGpuExports& e = Exports();
  if (!e.get_precision_support) return {rgpFP64};
  std::int32_t bits;
  {
    TRoddierGpuFpuScope fpu;
    bits = e.get_precision_support();
  }
  TRoddierGpuPrecisions support;
  if (bits & VANTOR_PRECISION_SUPPORT_FP64) support.Include(rgpFP64);
  if (bits & VANTOR_PRECISION_SUPPORT_FP32) support.Include(rgpFP32);
  return support;
}

// Not under the lock (the loader takes it): waits for the thread of an early
// load and frees it.
void JoinLoader() {
  if (!g_loader) return;
  g_loader->join();
  delete g_loader;
  g_loader = nullptr;
}

// Under the lock. The library reads RODDIER_GPU_PRECISION itself.
void ApplyGpuPrecision() {
  // The generation is noted before the setting is read. A setting that arrives in between leaves
  // the two counters different and is applied again, which costs a call but loses nothing.
  g_appliedGeneration = g_precisionGeneration.load();
  const TGpuExports& e = Exports();
  if (!g_handle.load() || !e.set_precision) return;
  // FP32 needs both the setting and support from the library; otherwise FP64 is asked for.
  const bool fp32 = g_precisionSetting.load() == rgpFP32 && GpuPrecisionSupportBits().Contains(rgpFP32);
  TRoddierGpuFpuScope fpu;
  e.set_precision(fp32 ? VANTOR_PRECISION_FP32 : VANTOR_PRECISION_FP64);
}

// The library gets a null pointer for an empty vector, because data() of an empty vector need not
// be null.
const double* Ptr(const TDoubleVector& v) { return v.empty() ? nullptr : v.data(); }
double* Ptr(TDoubleVector& v) { return v.empty() ? nullptr : v.data(); }
const std::int32_t* Ptr(const TIntArray& v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

// Searches on the first call and afterwards repeats the stored outcome. While an early load runs,
// the call waits on the lock until it ends. RODDIER_FORCE_CPU is not looked at here; callers that
// honour it test it first.
bool RoddierCudaLoad(std::string& message) {
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  if (!g_attempted.load()) {
    FindGpuBackendLibrary();
    ApplyGpuPrecision();
  }
  if (g_kind.load() != rgkNone && g_handle.load()) {
    message.clear();
    return true;
  }
  message = g_loadError;
  return false;
}

void RoddierCudaUnload() {
  // Before the lock: the loader thread needs the lock to finish, so joining it while holding the
  // lock would deadlock.
  JoinLoader();
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  CloseGpuBackendLibrary();
  // Lets the next query search again, for example after the override or the folder changed.
  g_attempted.store(false);
  g_kind.store(rgkNone);
  g_path.clear();
  g_loadError.clear();
}

// A plain look at the handle that does not start a load, unlike the queries below.
bool RoddierCudaLoaded() { return g_handle.load() != nullptr; }

TLibHandle RoddierGpuLibraryHandle() {
  std::string message;
  if (!RoddierCudaLoad(message)) return nullptr;
  return g_handle.load();
}

std::string RoddierGpuLibraryPath() {
  std::string message;
  if (!RoddierCudaLoad(message)) return {};
  // The path is an ordinary string that an unload on another thread may clear, so it is copied
  // under the lock.
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  return g_path;
}

std::uint64_t RoddierGpuLibraryGeneration() { return g_generation.load(); }

void RoddierGpuSetPrecision(TRoddierGpuPrecision value) {
  // The value goes in before the counter rises, so whoever sees the new count also finds the new
  // value.
  g_precisionSetting.store(value);
  g_precisionGeneration.fetch_add(1);
  // A load running in the background holds the lock for as long as the
  // driver probe takes: it applies the setting itself when it ends.
  if (g_backgroundLoad.load()) return;
  // Without a library this only notes the generation; RoddierCudaLoad applies the setting once one
  // is loaded.
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  ApplyGpuPrecision();
}

void RoddierGpuStartLoading() {
  // The exchange stands last so that the flag is raised only when a load will really start. Of
  // several callers at once, one sees false and goes on.
  if (ForceCpu() || g_attempted.load() || g_backgroundLoad.exchange(true)) return;
  JoinLoader();  // the thread of an earlier load (the library was unloaded since)
  try {
    g_loader = new std::thread([] {
      std::lock_guard<std::recursive_mutex> hold(g_backendLock);
      std::string message;
      RoddierCudaLoad(message);
      // Cleared before the counters are compared. A setter that still saw the flag has already
      // raised the counter, so the comparison catches it; one that sees it cleared waits for the
      // lock and applies its value itself. In the opposite order a setting could slip between the
      // two.
      g_backgroundLoad.store(false);
      // A precision set while the load ran.
      if (g_appliedGeneration != g_precisionGeneration.load()) ApplyGpuPrecision();
    });
  } catch (...) {
    g_backgroundLoad.store(false);  // no thread: the first caller loads
  }
}

TRoddierGpuPrecision RoddierGpuRequestedPrecision() {
  // The environment wins over the setting made by the program.
  return GpuPrecisionFromEnvironment().value_or(g_precisionSetting.load());
}

TRoddierGpuPrecisions RoddierGpuPrecisionSupport() {
  if (ForceCpu()) return {};
  std::string message;
  if (!RoddierCudaLoad(message)) return {};
  return GpuPrecisionSupportBits();
}

bool RoddierGpuFP64Missing() {
  const TRoddierGpuPrecisions support = RoddierGpuPrecisionSupport();
  // No support at all means no library, which is a different failure. The answer is true for a
  // device that offers FP32 alone while FP64 is requested.
  return !support.Empty() && RoddierGpuRequestedPrecision() == rgpFP64 && !support.Contains(rgpFP64);
}

// The kind that will really be used. A GPU that lacks a requested FP64 counts as none, so the work
// goes to the CPU instead of running at lower precision. The status texts build on this answer and
// agree with it.
TRoddierGpuKind RoddierGpuKind() {
  if (ForceCpu()) return rgkNone;
  std::string message;
  if (!RoddierCudaLoad(message)) return rgkNone;
  if (RoddierGpuFP64Missing()) return rgkNone;
  return g_kind.load();
}

std::int32_t RoddierGpuPrecisionCode() {
  // -1 stands for no GPU in use, and 0 for a library that cannot report its precision.
  if (RoddierGpuKind() == rgkNone) return -1;
  const TGpuExports& e = Exports();
  if (!e.get_precision) return 0;
  TRoddierGpuFpuScope fpu;
  return e.get_precision();
}

std::string RoddierGpuPrecisionName() {
  switch (RoddierGpuPrecisionCode()) {
    case 1: return "FP32";
    case 2: return "FP32ACC";
    case 3: return "FP32NAIVE";
    // Covers 0 and -1 as well: a library without precision functions and the CPU both work in
    // FP64.
    default: return "FP64";
  }
}

std::string RoddierGpuStatusText() {
  switch (RoddierGpuKind()) {
    case rgkCuda: return "GPU (CUDA), " + RoddierGpuPrecisionName();
    case rgkVulkan: return "GPU (Vulkan), " + RoddierGpuPrecisionName();
    default: return "CPU (libfftw3), FP64";
  }
}

std::string RoddierGpuBackendName() {
  switch (RoddierGpuKind()) {
    case rgkCuda: return "CUDA";
    case rgkVulkan: return "Vulkan";
    default: return "CPU";
  }
}

bool RoddierGpuUsable(std::string& reason) {
  reason.clear();
  if (ForceCpu()) {
    reason = "RODDIER_FORCE_CPU=1";
    return false;
  }
  // On failure the load has already put its error into the reason.
  if (!RoddierCudaLoad(reason)) return false;
  if (RoddierGpuFP64Missing()) {
    reason = "the GPU has no FP64 (GPU precision FP32 would use it)";
    return false;
  }
  return true;
}

bool RoddierCudaAvailable(std::string& deviceText, double& memoryGiB, std::string& reason) {
  deviceText.clear();
  memoryGiB = 0;
  // The self test runs again at each call, because the device text and memory size from the load
  // are not kept.
  if (!RoddierGpuUsable(reason)) return false;
  const TGpuExports& e = Exports();
  if (!e.self_test) {  // unloaded by another thread in between
    reason = GpuBackendErrorText(e, nullptr);
    return false;
  }
  char device[256] = {};
  std::int32_t ok;
  {
    TRoddierGpuFpuScope fpu;
    ok = e.self_test(device, sizeof device, &memoryGiB);
  }
  if (ok == 0) {
    reason = GpuBackendErrorText(e, nullptr);
    return false;
  }
  deviceText = BufferText(device, sizeof device);
  return true;
}

bool RoddierGpuMemoryInfo(double& freeMiB, double& totalMiB) {
  // Set before any return, so a failed query leaves -1 as the free memory, which cannot be
  // mistaken for a full device. The query does not load a library.
  freeMiB = -1;
  totalMiB = 0;
  const TGpuExports& e = Exports();
  if (!g_handle.load() || !e.get_memory_info) return false;
  TRoddierGpuFpuScope fpu;
  return e.get_memory_info(&freeMiB, &totalMiB) != 0;
}

TFpuExceptionMask RoddierGpuMaskFpu() {
  // fegetexcept returns the enabled traps, or -1 when it cannot tell; the restore below takes
  // account of both.
  const int saved = fegetexcept();
  fedisableexcept(FE_ALL_EXCEPT);
  return saved;
}

void RoddierGpuRestoreFpu(TFpuExceptionMask saved) {
  // The library may have left exception flags behind while the traps were off. They are cleared
  // before the traps return, since a pending x87 flag would raise a trap at the next x87
  // instruction.
  feclearexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT);
  // With 0 there was nothing enabled, and -1 is no valid mask.
  if (saved > 0) feenableexcept(saved);
}

void RoddierCudaBackendFinalize() {
  // Joined before the lock, as in RoddierCudaUnload, whose own join then finds no thread. The
  // tables go last, after the unload has put the empty table in their place.
  JoinLoader();
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  RoddierCudaUnload();
  g_tables.clear();
}

void RoddierGpuSetExecutableDirForTesting(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> hold(g_backendLock);
  // Read only during a search, so it takes effect at the next load; unload first if a search has
  // already been made.
  g_exeDirOverride = dir;
}

// ---- TRoddierCudaContext -----------------------------------------------------

TRoddierCudaContext::~TRoddierCudaContext() { Close(); }

bool TRoddierCudaContext::CreateContext(std::int32_t fftSize, std::int32_t width, std::int32_t height,
                                        std::int32_t pupilCount, double wavelengthNm) {
  // Releases an earlier context first, so that after a failed creation the handle is null and not
  // a stale one.
  Close();
  std::string message;
  if (!RoddierCudaLoad(message)) {
    LastError = message;
    return false;
  }
  const TGpuExports& e = Exports();
  RoddierVkContext* ctx = nullptr;
  // The entry can be null even after a successful load, if another thread unloads the library in
  // between.
  if (e.create_context) {
    TRoddierGpuFpuScope fpu;
    ctx = e.create_context(fftSize, width, height, pupilCount, wavelengthNm);
  }
  if (!ctx) {
    LastError = "Create CUDA context: " + GpuBackendErrorText(e, nullptr);
    return false;
  }
  Handle = ctx;
  return true;
}

void TRoddierCudaContext::Close() {
  if (!Handle) return;
  // After an unload the entry is null and only the handle is dropped.
  const TGpuExports& e = Exports();
  if (e.destroy_context) {
    TRoddierGpuFpuScope fpu;
    e.destroy_context(Handle);
  }
  Handle = nullptr;
}

// Turns a status into the return value, where nonzero means success. The library's text is fetched
// at once, before another call can replace it, and a success clears the previous error.
bool TRoddierCudaContext::Check(std::int32_t status, const std::string& label) {
  if (status != 0) {
    LastError.clear();
    return true;
  }
  LastError = label + ": " + GpuBackendErrorText(Exports(), Handle);
  return false;
}

namespace {
// Calls one entry point with the FPU masked; an entry point that is not
// bound (no library) counts as a failed call.
template <class F, class... A>
std::int32_t CallMasked(F fn, A... args) {
  if (!fn) return 0;
  TRoddierGpuFpuScope fpu;
  return fn(args...);
}
}  // namespace

bool TRoddierCudaContext::SetPupilGeometry(const TIntArray& gridIndex, const TIntArray& bx, const TIntArray& by,
                                           const TDoubleVector& bu, const TDoubleVector& bv) {
  // The vectors travel as bare pointers without lengths, so the caller must size them to suit the
  // dimensions given to CreateContext.
  return Check(CallMasked(Exports().set_pupil_geometry, Handle, Ptr(gridIndex), Ptr(bx), Ptr(by), Ptr(bu), Ptr(bv)),
               "Upload pupil geometry");
}

bool TRoddierCudaContext::SetPlaneParams(std::int32_t plane, const TDoubleVector& defocus, const TIntArray& off00,
                                         const TIntArray& off10, const TIntArray& off01, const TIntArray& off11,
                                         const TDoubleVector& fracX, const TDoubleVector& fracY) {
  return Check(CallMasked(Exports().set_plane_params, Handle, plane, Ptr(defocus), Ptr(off00), Ptr(off10), Ptr(off01),
                          Ptr(off11), Ptr(fracX), Ptr(fracY)),
               "Upload plane parameters");
}

bool TRoddierCudaContext::ContextMemory(double& contextMiB, double& fftMiB) {
  contextMiB = 0;
  fftMiB = 0;
  const TGpuExports& e = Exports();
  if (!e.get_context_memory || !Handle) return false;
  return CallMasked(e.get_context_memory, Handle, &contextMiB, &fftMiB) != 0;
}

bool TRoddierCudaContext::SetPixelSubsamples(std::int32_t count) {
  const TGpuExports& e = Exports();
  // Tested here and not left to CallMasked, because the library's last error would say nothing
  // about a function it does not have.
  if (!e.set_pixel_subsamples) {
    LastError = "GPU library without pixel integration (cuda_set_pixel_subsamples)";
    return false;
  }
  return Check(CallMasked(e.set_pixel_subsamples, Handle, count), "Set pixel subsamples");
}

bool TRoddierCudaContext::SetObservedImages(const TDoubleVector& intra, const TDoubleVector& extra) {
  return Check(CallMasked(Exports().set_observed_images, Handle, Ptr(intra), Ptr(extra)), "Upload observed images");
}

bool TRoddierCudaContext::SetActivePixels(const TIntArray& x, const TIntArray& y) {
  // The count comes from x alone, so y must be at least as long.
  return Check(CallMasked(Exports().set_active_pixels, Handle, static_cast<std::int32_t>(x.size()), Ptr(x), Ptr(y)),
               "Upload active pixels");
}

bool TRoddierCudaContext::UploadModes(std::int32_t modeCount, const TDoubleVector& values) {
  return Check(CallMasked(Exports().upload_modes, Handle, modeCount, Ptr(values)), "Upload modes");
}

bool TRoddierCudaContext::SetWavefront(const TDoubleVector& values) {
  return Check(CallMasked(Exports().set_wavefront, Handle, Ptr(values)), "Upload wavefront");
}

bool TRoddierCudaContext::GetWavefront(TDoubleVector& values) {
  // The library writes into the vector's present storage, so the caller must size it beforehand;
  // an empty vector would hand over a null pointer.
  return Check(CallMasked(Exports().get_wavefront, Handle, Ptr(values)), "Download wavefront");
}

bool TRoddierCudaContext::EvaluateCurrent(double& sseIntra, double& sseExtra) {
  return Check(CallMasked(Exports().evaluate_current, Handle, &sseIntra, &sseExtra), "Evaluate objective");
}

bool TRoddierCudaContext::EvaluateTrial(std::int32_t mode, double offset, double& sseIntra, double& sseExtra) {
  // The C function takes the offset after the two output pointers, unlike this method.
  return Check(CallMasked(Exports().evaluate_trial_offset, Handle, mode, &sseIntra, &sseExtra, offset),
               "Evaluate trial");
}

bool TRoddierCudaContext::ApplyMode(std::int32_t mode, double offset) {
  return Check(CallMasked(Exports().apply_mode_offset, Handle, mode, offset), "Apply mode");
}

bool TRoddierCudaContext::Optimize(const TRoddierCudaOptimizeOptions& options, TRoddierCudaOptimizeResult& result) {
  // The size field is filled in on a copy, so the caller's options stay untouched and need not
  // have it set.
  TRoddierCudaOptimizeOptions opts;
  std::memcpy(&opts, &options, sizeof opts);
  opts.Size = sizeof(TRoddierCudaOptimizeOptions);
  // The result starts zeroed. It is copied back even after a failure, so without a bound function
  // the caller sees zeros beside the size.
  std::memset(&result, 0, sizeof result);
  result.Size = sizeof(TRoddierCudaOptimizeResult);
  TRoddierCudaOptimizeResult out = result;
  const std::int32_t status = CallMasked(Exports().optimize, Handle, &opts, &out);
  result = out;
  return Check(status, "Optimize wavefront");
}

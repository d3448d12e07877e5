/*
 * Runs the diffraction model on the GPU through entry points looked up by name in a library loaded
 * at run time. Open drops any previous context, checks the device and the ABI, binds the entry
 * points and creates the handle that the later calls work on. SetModes must succeed before
 * coefficients, accumulated adjoints or projections are accepted. Failures come back as false with
 * the reason in LastError. The call counters and the failure countdown are shared by all contexts
 * of the process.
 */
#include "DiffractionGpu.h"

#include <atomic>
#include <cstring>

#include "OrvoDynLib.h"
#include "OrvoText.h"
#include "RoddierCudaBackend.h"

namespace {

constexpr const char* kEntryNames[] = {"mp_get_abi_version", "mp_get_last_error", "mp_create", "mp_destroy",
                                       "mp_set_plane",       "mp_set_opd",        "mp_forward", "mp_adjoint",
                                       "mp_get_precision",   "mp_set_modes",      "mp_set_coefficients",
                                       "mp_adjoint_acc",     "mp_project"};
constexpr std::size_t kEntryCount = std::size(kEntryNames);

std::atomic<std::int64_t> g_calls[kEntryCount];
// Countdown to the call that is to fail; 0 means no failure is planned.
std::atomic<std::int32_t> g_failAt{0};

// A name missing from kEntryNames is silently not counted, so a new entry point has to be added to
// that table as well.
void CountCall(const char* name) {
  for (std::size_t i = 0; i < kEntryCount; ++i)
    if (std::strcmp(kEntryNames[i], name) == 0) {
      g_calls[i].fetch_add(1);
      return;
    }
}

// Every call into the library runs with the floating-point exceptions masked.
template <class F, class... A>
auto GuardedCall(const char* name, F f, A... args) {
  CountCall(name);
  // Lives until the return, so the scope covers the whole library call and ends right after it.
  TRoddierGpuFpuScope fpu;
  return f(args...);
}

// An empty vector becomes a null pointer, since data() of an empty vector may be anything. No
// length travels with the pointer, so sizes must be right before the call.
template <class T>
auto First(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

template <class T>
auto First(std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

void DiffractionGpuFailAtCallForTesting(std::int32_t call) { g_failAt.store(call < 0 ? 0 : call); }

std::int64_t DiffractionGpuCallsForTesting(const std::string& name) {
  for (std::size_t i = 0; i < kEntryCount; ++i)
    if (name == kEntryNames[i]) return g_calls[i].load();
  return 0;
}

TDiffractionGpuContext::~TDiffractionGpuContext() { Destroy(); }

bool TDiffractionGpuContext::Available(std::string& reason, std::string& deviceText) {
  reason.clear();
  deviceText.clear();
  double memoryGiB = 0;
  if (!RoddierCudaAvailable(deviceText, memoryGiB, reason)) {
    if (reason.empty()) reason = "no GPU";
    return false;
  }
  const TLibHandle handle = RoddierGpuLibraryHandle();
  if (!handle) {
    reason = "no GPU library";
    return false;
  }
  // The version is looked up and called on its own, before Bind, so that an older library gives a
  // clear reason instead of a missing export.
  const auto version = OrvoGetProc<mp_get_abi_version_fn>(handle, "mp_get_abi_version");
  if (!version) {
    reason = RoddierGpuBackendName() + " library without the multi-plane exports (update " +
             ExtractFileName(RoddierGpuLibraryPath()) + ")";
    return false;
  }
  if (GuardedCall("mp_get_abi_version", version) != VANTOR_MP_ABI_VERSION) {
    reason = "unsupported multi-plane GPU ABI";
    return false;
  }
  return true;
}

// Fills the function pointers for the library loaded now. GetAbiVersion doubles as the mark of a
// complete binding: it is cleared first and again on failure, so a partial binding is never taken
// for a finished one.
bool TDiffractionGpuContext::Bind(std::string& reason) {
  reason.clear();
  const TLibHandle handle = RoddierGpuLibraryHandle();
  const std::uint64_t generation = RoddierGpuLibraryGeneration();
  // The generation tells a reloaded library from the one bound before; old pointers must not be
  // kept across a reload even when a handle exists.
  if (handle && GetAbiVersion && generation == generation_) return true;
  GetAbiVersion = nullptr;
  if (!handle) {
    reason = "no GPU library";
    return false;
  }
  bool ok = true;
  const auto required = [&](auto& entry, const char* name) {
    // After the first missing export the remaining lookups are skipped, so the reason names that
    // first one.
    if (!ok) return;
    entry = OrvoGetProc<std::remove_reference_t<decltype(entry)>>(handle, name);
    if (!entry) {
      reason = std::string("missing GPU export ") + name;
      ok = false;
    }
  };
  required(GetAbiVersion, "mp_get_abi_version");
  required(GetLastError, "mp_get_last_error");
  required(Create, "mp_create");
  required(DestroyContext, "mp_destroy");
  required(SetPlaneFn, "mp_set_plane");
  required(SetOpdFn, "mp_set_opd");
  required(Forward, "mp_forward");
  required(AdjointFn, "mp_adjoint");
  required(GetPrecision, "mp_get_precision");
  if (!ok) {
    GetAbiVersion = nullptr;
    return false;
  }
  // These four may be missing without failing the binding; HasModes then reports false and the
  // plain forward and adjoint calls still work.
  SetModesFn = OrvoGetProc<mp_set_modes_fn>(handle, "mp_set_modes");
  SetCoefficientsFn = OrvoGetProc<mp_set_coefficients_fn>(handle, "mp_set_coefficients");
  AdjointAcc = OrvoGetProc<mp_adjoint_acc_fn>(handle, "mp_adjoint_acc");
  Project = OrvoGetProc<mp_project_fn>(handle, "mp_project");
  generation_ = generation;
  return true;
}

bool TDiffractionGpuContext::Stale() const { return RoddierGpuLibraryGeneration() != generation_; }

// Counts the planned failure down, once per call that asks. With 3 set, the first two calls take
// it to 2 and 1 and go through; the third finds 1, leaves 0 and fails, and later calls run
// normally.
bool TDiffractionGpuContext::Injected(const char*) {
  std::int32_t at = g_failAt.load();
  // A failed exchange reloads at, so two threads can't both take the same count and the failure
  // hits exactly one call.
  while (at > 0 && !g_failAt.compare_exchange_weak(at, at - 1)) {
  }
  if (at != 1) return false;
  injectedError_ = "injected failure";
  return true;
}

// An error set on this side comes first and is used up by the swap, so it can't be reported again
// for a later failure. The library is asked only while its binding is current.
std::string TDiffractionGpuContext::ApiError() {
  std::string text;
  if (!injectedError_.empty()) {
    text.swap(injectedError_);
  } else if (GetLastError && !Stale()) {
    char buffer[512] = {};
    GuardedCall("mp_get_last_error", GetLastError, Handle, buffer, static_cast<std::int32_t>(sizeof buffer));
    buffer[sizeof buffer - 1] = '\0';
    text = buffer;
  }
  return text.empty() ? "unknown multi-plane GPU error" : text;
}

// The library's own texts mostly begin with the function's name already:
// it is not repeated.
std::string TDiffractionGpuContext::Labelled(const std::string& what) {
  const std::string text = ApiError();
  const std::string prefix = what + ": ";
  return text.starts_with(prefix) ? text : prefix + text;
}

// Status 0 means failure here, contrary to the common convention. LastError is not cleared on
// success, so it is meaningful only right after a false.
bool TDiffractionGpuContext::Ok(std::int32_t status, const std::string& what) {
  if (status != 0) return true;
  LastError = Labelled(what);
  return false;
}

bool TDiffractionGpuContext::Open(std::int32_t n, std::int32_t pointCount, const TIntArray& index,
                                  const TDoubleVector& amplitude, double wavelengthNm, std::int32_t planeCount) {
  // Also resets the mode count, so modes of a former context can't pass the checks of the new one.
  Destroy();
  std::string reason, device;
  if (!Available(reason, device) || !Bind(reason)) {
    LastError = reason;
    return false;
  }
  PointCount = pointCount;
  // An injected failure leaves Handle null, as Destroy set it, and so takes the same path as a
  // real failed creation.
  if (!Injected("mp_create"))
    Handle = GuardedCall("mp_create", Create, n, pointCount, First(index), First(amplitude), planeCount, wavelengthNm);
  if (!Handle) {
    LastError = Labelled("mp_create");
    return false;
  }
  Precision = GuardedCall("mp_get_precision", GetPrecision, Handle);
  const std::string tag = " [Vulkan]";
  const std::size_t at = device.find(tag);
  if (at != std::string::npos) device.erase(at, tag.size());
  Name = Format("%s: %s %s", RoddierGpuBackendName().c_str(), device.c_str(), Precision != 0 ? "FP32" : "FP64");
  return true;
}

// A call of a bound entry point on a live context: the status, or 0 when the
// binding went with an unloaded library or the test hook fails it.
#define MP_CALL(name, entry, ...)                                                       \
  ((Stale() ? (injectedError_ = "GPU library was unloaded", false) : true) && !Injected(name) \
       ? GuardedCall(name, entry, Handle, __VA_ARGS__)                                    \
       : 0)

bool TDiffractionGpuContext::SetPlane(std::int32_t plane, std::int32_t width, std::int32_t height,
                                      std::int32_t subsamples, const TMPGeometry& geometry,
                                      const TDoubleVector& defocus) {
  return Ok(MP_CALL("mp_set_plane", SetPlaneFn, plane, width, height, subsamples, geometry.data(), First(defocus)),
            "mp_set_plane");
}

bool TDiffractionGpuContext::SetOpd(const TDoubleVector& opd) {
  // The library gets no length, so a vector of another size than the one given to Open would be
  // read past its end.
  if (static_cast<std::int32_t>(opd.size()) != PointCount) {
    LastError = "mp_set_opd: point count";
    return false;
  }
  return Ok(MP_CALL("mp_set_opd", SetOpdFn, First(opd)), "mp_set_opd");
}

bool TDiffractionGpuContext::ForwardModel(std::int32_t plane, TDoubleVector& image) {
  return Ok(MP_CALL("mp_forward", Forward, plane, First(image)), "mp_forward");
}

bool TDiffractionGpuContext::Adjoint(std::int32_t plane, const TDoubleVector& weights, TDoubleVector& grad,
                                     double& gradX, double& gradY) {
  // Zeroed before any check, so a failed call leaves no old axis gradients with the caller.
  gradX = gradY = 0.0;
  if (static_cast<std::int32_t>(grad.size()) != PointCount) {
    LastError = "mp_adjoint: point count";
    return false;
  }
  double axis[2] = {0.0, 0.0};
  if (!Ok(MP_CALL("mp_adjoint", AdjointFn, plane, First(weights), First(grad), axis), "mp_adjoint")) return false;
  gradX = axis[0];
  gradY = axis[1];
  return true;
}

bool TDiffractionGpuContext::HasModes() const {
  return Handle && SetModesFn && SetCoefficientsFn && AdjointAcc && Project;
}

bool TDiffractionGpuContext::SetModes(const TDoubleVector& basis, std::int32_t modes) {
  // The basis holds PointCount values per mode: 1000 points and 10 modes need 10000. The product
  // is formed in size_t, as it could overflow 32 bits.
  if (!HasModes() || modes <= 0 ||
      basis.size() != static_cast<std::size_t>(PointCount) * static_cast<std::size_t>(modes)) {
    LastError = "mp_set_modes: not available or wrong size";
    return false;
  }
  // Cleared before the upload, so after a failed one the mode calls are refused until SetModes
  // succeeds again.
  ModeCount = 0;
  if (!Ok(MP_CALL("mp_set_modes", SetModesFn, modes, First(basis)), "mp_set_modes")) return false;
  ModeCount = modes;
  return true;
}

bool TDiffractionGpuContext::SetCoefficients(const TDoubleVector& coefs, double scale) {
  if (ModeCount <= 0 || static_cast<std::int32_t>(coefs.size()) != ModeCount) {
    LastError = "mp_set_coefficients: no modes or wrong count";
    return false;
  }
  return Ok(MP_CALL("mp_set_coefficients", SetCoefficientsFn, First(coefs), scale), "mp_set_coefficients");
}

// Unlike Adjoint it hands back no gradient per point, only the two axis terms.
bool TDiffractionGpuContext::AdjointAccumulate(std::int32_t plane, const TDoubleVector& weights, double& gradX,
                                               double& gradY, double scale) {
  gradX = gradY = 0.0;
  if (ModeCount <= 0) {
    LastError = "mp_adjoint_acc: no modes";
    return false;
  }
  double axis[2] = {0.0, 0.0};
  if (!Ok(MP_CALL("mp_adjoint_acc", AdjointAcc, plane, First(weights), axis, scale), "mp_adjoint_acc")) return false;
  gradX = axis[0];
  gradY = axis[1];
  return true;
}

bool TDiffractionGpuContext::ProjectModes(TDoubleVector& values) {
  if (ModeCount <= 0 || static_cast<std::int32_t>(values.size()) != ModeCount) {
    LastError = "mp_project: no modes or wrong count";
    return false;
  }
  return Ok(MP_CALL("mp_project", Project, First(values)), "mp_project");
}

#undef MP_CALL

void TDiffractionGpuContext::Destroy() {
  // After an unload the destroy pointer leads into code that is gone, so the handle is then just
  // dropped. Clearing it makes a second Destroy harmless, as when Open and later the destructor
  // call it.
  if (Handle && DestroyContext && !Stale()) GuardedCall("mp_destroy", DestroyContext, Handle);
  Handle = nullptr;
  ModeCount = 0;
}

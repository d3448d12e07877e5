#pragma once
// Run-time binding of the GPU compute backend library (libvantor_cuda or
// libvantor_kestrel, same C interface): search, loading, interface-version
// check and self test, the precision in force, the status texts, and one DM
// pair context of the library (TRoddierCudaContext).
//
// The program never links the library. The first operation that needs it
// searches once; a failed search is kept (with its reason) until
// RoddierCudaUnload. Nothing here raises for a missing or failing library:
// callers get false and a reason and take the CPU path. Every call into the
// library runs with all floating-point exceptions masked.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "ImageTypes.h"
#include "OrvoDynLib.h"
#include "vantor_kestrel_abi.h"

enum TRoddierGpuKind { rgkNone, rgkCuda, rgkVulkan };
enum TRoddierGpuPrecision { rgpFP64, rgpFP32 };

// A set of TRoddierGpuPrecision.
class TRoddierGpuPrecisions {
 public:
  constexpr TRoddierGpuPrecisions() = default;
  constexpr TRoddierGpuPrecisions(std::initializer_list<TRoddierGpuPrecision> items) {
    for (TRoddierGpuPrecision p : items) Include(p);
  }
  constexpr void Include(TRoddierGpuPrecision p) { bits_ |= 1u << p; }
  constexpr bool Contains(TRoddierGpuPrecision p) const { return (bits_ & (1u << p)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TRoddierGpuPrecisions&) const = default;

 private:
  unsigned bits_ = 0;
};

// The enabled floating-point exceptions (as fegetexcept reports them).
using TFpuExceptionMask = int;

// Under the backend lock: searches, loads, binds and self-tests the library
// when no search has run yet, then applies the precision setting. True when
// a library is loaded (Message empty); false with the load error otherwise.
bool RoddierCudaLoad(std::string& message);
// Unloads the library and forgets the search, so the next load searches again.
void RoddierCudaUnload();
bool RoddierCudaLoaded();
// RoddierCudaLoad, then the handle (nullptr when loading failed).
TLibHandle RoddierGpuLibraryHandle();
// RoddierCudaLoad, then the loaded file's path (empty when none).
std::string RoddierGpuLibraryPath();
// Counts successful loads: a binding made on one load (of another family)
// is stale once this changes, even when a new handle has the same value.
std::uint64_t RoddierGpuLibraryGeneration();

void RoddierGpuSetPrecision(TRoddierGpuPrecision value);
// Starts the search, loading and self test of the library (with the driver
// probe of a Vulkan build) on a thread of its own, unless RODDIER_FORCE_CPU
// is "1" or a search has run: the program's start-up calls it, so the probe
// runs while the windows and the job come up, and only an operation that
// needs the library waits for it (RoddierCudaLoad takes the lock the load
// holds). RoddierCudaBackendFinalize waits for the thread.
void RoddierGpuStartLoading();
// RODDIER_GPU_PRECISION (fp64 / fp32 / fp32acc / fp32naive, any case), else
// the precision setting.
TRoddierGpuPrecision RoddierGpuRequestedPrecision();
TRoddierGpuPrecisions RoddierGpuPrecisionSupport();
bool RoddierGpuFP64Missing();
TRoddierGpuKind RoddierGpuKind();
// -1 without a usable GPU, else the library's precision in force.
std::int32_t RoddierGpuPrecisionCode();
std::string RoddierGpuPrecisionName();
std::string RoddierGpuStatusText();
std::string RoddierGpuBackendName();
// Whether a GPU solve may use the library: not with RODDIER_FORCE_CPU=1, not
// when it does not load, not when FP64 is asked of a GPU without it. False
// with the reason.
bool RoddierGpuUsable(std::string& reason);
// Runs the library's self test (every call): true with the device text.
bool RoddierCudaAvailable(std::string& deviceText, double& memoryGiB, std::string& reason);
// Does not load the library.
bool RoddierGpuMemoryInfo(double& freeMiB, double& totalMiB);

// Saves the exception mask and masks all floating-point exceptions.
TFpuExceptionMask RoddierGpuMaskFpu();
// Clears pending flags without raising them, then restores Saved.
void RoddierGpuRestoreFpu(TFpuExceptionMask saved);

// Brackets a scope of library calls (the restore also runs when one raises).
class TRoddierGpuFpuScope {
 public:
  TRoddierGpuFpuScope() : saved_(RoddierGpuMaskFpu()) {}
  ~TRoddierGpuFpuScope() { RoddierGpuRestoreFpu(saved_); }
  TRoddierGpuFpuScope(const TRoddierGpuFpuScope&) = delete;
  TRoddierGpuFpuScope& operator=(const TRoddierGpuFpuScope&) = delete;

 private:
  TFpuExceptionMask saved_;
};

// Module end: unloads the library (after every context is gone).
void RoddierCudaBackendFinalize();

// Tests: search the default library files in this folder in place of the
// executable's (empty restores the executable's folder).
void RoddierGpuSetExecutableDirForTesting(const std::string& dir);

// One DM pair context of the library. A context is used by one thread at a
// time and must be destroyed before the library is unloaded. Arrays are
// handed over as pointers to their first element (null when empty) and must
// hold the element counts the library expects.
class TRoddierCudaContext {
 public:
  TRoddierCudaContext() = default;
  virtual ~TRoddierCudaContext();
  TRoddierCudaContext(const TRoddierCudaContext&) = delete;
  TRoddierCudaContext& operator=(const TRoddierCudaContext&) = delete;

  RoddierVkContext* Handle = nullptr;
  std::string LastError;  // empty after a call that succeeded through Check

  bool CreateContext(std::int32_t fftSize, std::int32_t width, std::int32_t height, std::int32_t pupilCount,
                     double wavelengthNm);
  void Close();
  bool Check(std::int32_t status, const std::string& label);
  bool SetPupilGeometry(const TIntArray& gridIndex, const TIntArray& bx, const TIntArray& by, const TDoubleVector& bu,
                        const TDoubleVector& bv);
  bool SetPlaneParams(std::int32_t plane, const TDoubleVector& defocus, const TIntArray& off00,
                      const TIntArray& off10, const TIntArray& off01, const TIntArray& off11,
                      const TDoubleVector& fracX, const TDoubleVector& fracY);
  bool ContextMemory(double& contextMiB, double& fftMiB);
  bool SetPixelSubsamples(std::int32_t count);
  bool SetObservedImages(const TDoubleVector& intra, const TDoubleVector& extra);
  bool SetActivePixels(const TIntArray& x, const TIntArray& y);
  bool UploadModes(std::int32_t modeCount, const TDoubleVector& values);
  bool SetWavefront(const TDoubleVector& values);
  // Values sized by the caller to Width x Height.
  bool GetWavefront(TDoubleVector& values);
  bool EvaluateCurrent(double& sseIntra, double& sseExtra);
  bool EvaluateTrial(std::int32_t mode, double offset, double& sseIntra, double& sseExtra);
  bool ApplyMode(std::int32_t mode, double offset);
  // Hands the library copies with Size set to 80 and 144 (Result zeroed).
  bool Optimize(const TRoddierCudaOptimizeOptions& options, TRoddierCudaOptimizeResult& result);
};

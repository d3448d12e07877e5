#pragma once
// One multi-plane context of the GPU backend library (the mp_ family),
// bound by name on the library the core has loaded. Every call becomes a
// Boolean with a stored error text; nothing here raises for a failing
// library, so that the propagator can fall back to the CPU.
#include <array>
#include <cstdint>
#include <string>

#include "ImageTypes.h"
#include "vantor_kestrel_abi.h"

// Plane geometry of mp_set_plane: axis, pitches, cos/sin of the rotation,
// mirroring, FFT step, intensity scale, rotated flag and the four
// derivatives of the FFT coordinates with respect to the axis.
using TMPGeometry = std::array<double, VANTOR_MP_GEOMETRY_COUNT>;

class TDiffractionGpuContext {
 public:
  TDiffractionGpuContext() = default;
  ~TDiffractionGpuContext();
  TDiffractionGpuContext(const TDiffractionGpuContext&) = delete;
  TDiffractionGpuContext& operator=(const TDiffractionGpuContext&) = delete;

  // The GPU backend usable, a library loaded, and its multi-plane family
  // at version 1; false with the reason.
  static bool Available(std::string& reason, std::string& deviceText);
  bool Bind(std::string& reason);
  std::string ApiError();
  bool Ok(std::int32_t status, const std::string& what);

  bool Open(std::int32_t n, std::int32_t pointCount, const TIntArray& index, const TDoubleVector& amplitude,
            double wavelengthNm, std::int32_t planeCount);
  // An empty defocus keeps the device's.
  bool SetPlane(std::int32_t plane, std::int32_t width, std::int32_t height, std::int32_t subsamples,
                const TMPGeometry& geometry, const TDoubleVector& defocus);
  bool SetOpd(const TDoubleVector& opd);
  // Image sized Width x Height by the caller.
  bool ForwardModel(std::int32_t plane, TDoubleVector& image);
  bool Adjoint(std::int32_t plane, const TDoubleVector& weights, TDoubleVector& grad, double& gradX, double& gradY);
  bool HasModes() const;
  bool SetModes(const TDoubleVector& basis, std::int32_t modes);
  bool SetCoefficients(const TDoubleVector& coefs, double scale);
  bool AdjointAccumulate(std::int32_t plane, const TDoubleVector& weights, double& gradX, double& gradY, double scale);
  bool ProjectModes(TDoubleVector& values);
  void Destroy();

  MpContext* Handle = nullptr;
  std::string LastError;
  std::string Name;
  std::int32_t Precision = 0;
  std::int32_t PointCount = 0;
  mp_get_abi_version_fn GetAbiVersion = nullptr;
  mp_get_last_error_fn GetLastError = nullptr;
  mp_create_fn Create = nullptr;
  mp_destroy_fn DestroyContext = nullptr;
  mp_set_plane_fn SetPlaneFn = nullptr;
  mp_set_opd_fn SetOpdFn = nullptr;
  mp_forward_fn Forward = nullptr;
  mp_adjoint_fn AdjointFn = nullptr;
  mp_get_precision_fn GetPrecision = nullptr;
  mp_set_modes_fn SetModesFn = nullptr;
  mp_set_coefficients_fn SetCoefficientsFn = nullptr;
  mp_adjoint_acc_fn AdjointAcc = nullptr;
  mp_project_fn Project = nullptr;
  std::int32_t ModeCount = 0;

 private:
  // A context made on another load of the library is gone with it.
  bool Stale() const;
  // The test hook: true when this call is the one to fail.
  bool Injected(const char* what);
  // What + ": " + ApiError, the name once.
  std::string Labelled(const std::string& what);

  std::uint64_t generation_ = 0;
  std::string injectedError_;
};

// Tests: the N-th call from now through the bound entry points (1 = the
// next) fails with the text "injected failure"; 0 turns the hook off.
void DiffractionGpuFailAtCallForTesting(std::int32_t call);
// Tests: calls made through the bound entry point of this name (such as
// "mp_set_opd") since the process started.
std::int64_t DiffractionGpuCallsForTesting(const std::string& name);

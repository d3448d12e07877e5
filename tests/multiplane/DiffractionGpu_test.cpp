// The propagator's binding of the multi-plane GPU family against the fake
// backend: every way the library can be refused, and the CPU that follows.
#include "DiffractionGpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <numeric>

#include "DiffractionPropagator.h"
#include "FakeLibraries.h"
#include "MultiPlaneSets.h"
#include "OrvoText.h"
#include "RoddierCudaBackend.h"
#include "TestSupport.h"

namespace {

// Adds up the call counters of the thirteen exports named here. Equal sums before and after a step
// mean that none of them was called in between, so a new export has to join this list to be
// covered.
std::int64_t AllCalls() {
  std::int64_t sum = 0;
  for (const char* name : {"mp_get_abi_version", "mp_get_last_error", "mp_create", "mp_destroy", "mp_set_plane",
                           "mp_set_opd", "mp_forward", "mp_adjoint", "mp_get_precision", "mp_set_modes",
                           "mp_set_coefficients", "mp_adjoint_acc", "mp_project"})
    sum += DiffractionGpuCallsForTesting(name);
  return sum;
}

class DiffractionGpuFake : public ::testing::Test {
 protected:
  // Clears the switches a developer's shell may have set, then unloads, so that each test looks
  // for its library afresh. The small set is built with the GPU forbidden, and the switch is
  // removed again afterwards so that each test chooses its own setting.
  void SetUp() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION", "RODDIER_MP_GPU"})
      unsetenv(v);
    RoddierCudaUnload();
    RoddierGpuSetPrecision(rgpFP32);
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library there
    setenv("RODDIER_MP_GPU", "0", 1);
    set_ = MakeSmallPlaneSet(DefaultObjectiveSettings(), false);
    unsetenv("RODDIER_MP_GPU");
  }
  void TearDown() override {
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_MP_GPU"}) unsetenv(v);
  }
  // Unloads before the path changes, so that the library of an earlier case is not carried into
  // the next one.
  static void Use(const char* path) {
    RoddierCudaUnload();
    setenv("RODDIER_CUDA_LIBRARY", path, 1);
  }
  // Builds a new propagator over the planes of the set. The environment must be prepared first,
  // because the tests read the chosen backend straight after construction.
  std::unique_ptr<TMultiPlanePropagator> Propagator() const {
    return std::make_unique<TMultiPlanePropagator>(set_->Pupil, set_->Geometries, set_->Plan);
  }
  TTempDir dir_;
  std::unique_ptr<TSmallPlaneSet> set_;
};

TEST_F(DiffractionGpuFake, GpuForbiddenCallsNothing) {
  Use(FAKE_KESTREL_OK);
  setenv("RODDIER_MP_GPU", "0", 1);
  // Earlier tests in the same process may have raised the counters, so the test compares with this
  // value and not with zero.
  const std::int64_t before = AllCalls();
  const auto p = Propagator();
  EXPECT_EQ(p->BackendName(), "CPU");
  EXPECT_FALSE(p->UsesGpu());
  EXPECT_FALSE(RoddierCudaLoaded());
  EXPECT_EQ(AllCalls(), before);
}

TEST_F(DiffractionGpuFake, RefusedLibrariesLeaveTheCpuWithTheReason) {
  // Each row pairs a library with the exact text behind "CPU fallback: ". The first library has a
  // usable interface but fails in mp_create, while the others are turned down for their exports or
  // ABI.
  const struct {
    const char* file;
    std::string backend;
  } cases[] = {
      {FAKE_KESTREL_OK, "CPU fallback: mp_create: fake backend: no multi-plane contexts"},
      {FAKE_KESTREL_NO_MP, "CPU fallback: Vulkan library without the multi-plane exports (update " +
                               ExtractFileName(FAKE_KESTREL_NO_MP) + ")"},
      {FAKE_KESTREL_MP_ABI2, "CPU fallback: unsupported multi-plane GPU ABI"},
      {FAKE_KESTREL_NO_MP_FORWARD, "CPU fallback: missing GPU export mp_forward"},
  };
  // The reference: the same planes on the CPU.
  setenv("RODDIER_MP_GPU", "0", 1);
  const auto cpu = Propagator();
  unsetenv("RODDIER_MP_GPU");
  const auto opd = std::make_shared<const TDoubleImage>(
      PupilOpdFromZernike(set_->Pupil, SmallSetModeN, SmallSetModeM, SmallSetCoefficients));
  TDoubleImage want;
  // The fallback images below are compared with this one for exact equality, so a refused GPU must
  // not change a single pixel.
  cpu->Simulate(1, want, opd, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Use(c.file);
    const auto p = Propagator();
    EXPECT_EQ(p->BackendName(), c.backend);
    EXPECT_FALSE(p->UsesGpu());
    EXPECT_FALSE(p->GpuModesAvailable());
    TDoubleImage image;
    p->Simulate(1, image, opd, false);
    EXPECT_EQ(image, want);
  }
}

TEST_F(DiffractionGpuFake, NoLibraryAtAll) {
  const auto p = Propagator();  // nothing in the search folder
  std::string reason, device;
  EXPECT_FALSE(TDiffractionGpuContext::Available(reason, device));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(p->BackendName(), "CPU fallback: " + reason);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  EXPECT_FALSE(TDiffractionGpuContext::Available(reason, device));
  EXPECT_FALSE(reason.empty());
  unsetenv("RODDIER_FORCE_CPU");
}

TEST_F(DiffractionGpuFake, ContextTextsWithoutALibraryContext) {
  Use(FAKE_KESTREL_OK);
  TDiffractionGpuContext gpu;
  EXPECT_FALSE(gpu.Open(32, 2, {0, 1}, {1.0, 1.0}, 550.0, 1));
  EXPECT_EQ(gpu.LastError, "mp_create: fake backend: no multi-plane contexts");
  EXPECT_EQ(gpu.Handle, nullptr);
  EXPECT_FALSE(gpu.HasModes());
  // The size checks answer before any call.
  gpu.PointCount = 2;
  // Starting at 1 makes the later test for 0 meaningful: the refused adjoint calls must clear both
  // axis gradients.
  double gx = 1, gy = 1;
  TDoubleVector grad(3), values(1);
  const struct {
    std::function<bool()> call;
    const char* text;
  } checks[] = {
      {[&] { return gpu.SetOpd({1.0}); }, "mp_set_opd: point count"},
      {[&] { return gpu.Adjoint(0, {1.0}, grad, gx, gy); }, "mp_adjoint: point count"},
      {[&] { return gpu.SetModes({1.0, 2.0}, 1); }, "mp_set_modes: not available or wrong size"},
      {[&] { return gpu.SetCoefficients({1.0}, 1.0); }, "mp_set_coefficients: no modes or wrong count"},
      {[&] { return gpu.AdjointAccumulate(0, {1.0}, gx, gy, 1.0); }, "mp_adjoint_acc: no modes"},
      {[&] { return gpu.ProjectModes(values); }, "mp_project: no modes or wrong count"},
  };
  for (const auto& c : checks) {
    // Emptied so that the text compared next can only come from this call.
    gpu.LastError.clear();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(gpu.LastError, c.text);
  }
  EXPECT_EQ(gx, 0.0);
  EXPECT_EQ(gy, 0.0);
  // A failing status asks the library for the text.
  EXPECT_FALSE(gpu.SetPlane(0, 4, 4, 1, TMPGeometry{}, {}));
  EXPECT_EQ(gpu.LastError, "mp_set_plane: fake backend: no multi-plane contexts");
  // Status 1 counts as success, so the text passed along is not needed.
  EXPECT_TRUE(gpu.Ok(1, "unused"));
}

}  // namespace

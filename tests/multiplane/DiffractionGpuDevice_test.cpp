// The multi-plane forward model and adjoint on the built GPU library
// (lavapipe, Mesa's Vulkan device on the CPU) against the CPU propagator.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "../gpu_backend/GpuTestSupport.h"
#include "DiffractionGpu.h"
#include "DiffractionObjective.h"
#include "DiffractionPropagator.h"
#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "OrvoText.h"
#include "RoddierCudaBackend.h"

namespace {

// MakeRoads gives these to both the plan and the pupil model, which have to describe the same
// optics.
constexpr double kAperture = 50.0, kFocal = 250.0, kLambda = 550.0;

// The sanitizer run needs the library's code mapped to the end.
void KeepBackendLibraryMapped() {
  // The static makes dlopen run once, and RTLD_NODELETE keeps the code mapped even after
  // RoddierCudaUnload has closed the library.
  static void* handle = dlopen(ORVO_KESTREL_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  (void)handle;
}

// Drops a loaded library before the environment changes, and clears inherited variables that could
// force the CPU. A null precision leaves RODDIER_GPU_PRECISION as it is.
void UseBuiltLibrary(const char* precision = nullptr) {
  KeepBackendLibraryMapped();
  RoddierCudaUnload();
  for (const char* v : {"RODDIER_FORCE_CPU", "RODDIER_MP_GPU"}) unsetenv(v);
  setenv("RODDIER_CUDA_LIBRARY", ORVO_KESTREL_FILE, 1);
  if (precision) setenv("RODDIER_GPU_PRECISION", precision, 1);
}

// The axis lies between pixels and differs in x and y, so exchanged coordinates or a wrong mirror
// change the image instead of cancelling out.
TPlaneGeometry Detector(double zMm) {
  TPlaneGeometry g;
  g.Width = g.Height = 24;
  g.PitchXUm = g.PitchYUm = 3.8;
  g.AxisX = 11.37;
  g.AxisY = 12.21;
  g.ZMm = zMm;
  return g;
}

// Both propagators are built from the same pupil, planes and plan, so a difference between their
// results comes from the backend alone.
struct TRoads {
  TPupilModel Pupil;
  TPlaneGeometryArray Planes;
  TPropagationPlan Plan;
  std::unique_ptr<TMultiPlanePropagator> Cpu, Gpu;
};

// The propagator picks its backend while it is constructed. The variable is therefore set just
// around the constructor and removed again, so that the next propagator can take the GPU.
std::unique_ptr<TMultiPlanePropagator> CpuPropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes,
                                                    const TPropagationPlan& plan) {
  setenv("RODDIER_MP_GPU", "0", 1);
  auto p = std::make_unique<TMultiPlanePropagator>(pupil, planes, plan);
  unsetenv("RODDIER_MP_GPU");
  return p;
}

TRoads MakeRoads(const TPlaneGeometryArray& planes, double bandNm = 0.0) {
  TRoads r;
  r.Planes = planes;
  TPropagationSettings s = DefaultPropagationSettings();
  s.MinPad = 2;
  // A bandNm of 0 keeps the default settings; a positive one spreads the light over three
  // wavelength samples.
  if (bandNm > 0) {
    s.BandNm = bandNm;
    s.BandSamples = 3;
  }
  std::string message;
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(PlanPropagation(planes, s, r.Plan, message, kAperture, kFocal, kLambda)) << message;
  // The pupil takes its sample count from the plan, so the planning step has to come first.
  r.Pupil = CreatePupilModel(kAperture, 0.3, kFocal, kLambda, r.Plan.PupilSamples, 4);
  r.Cpu = CpuPropagator(r.Pupil, r.Planes, r.Plan);
  r.Gpu = std::make_unique<TMultiPlanePropagator>(r.Pupil, r.Planes, r.Plan);
  return r;
}

// Every call makes a new image object, even though the values are the same. That matters to the
// device, which recognises an uploaded OPD by identity and not by content.
TOpdImageRef Opd(const TPupilModel& pupil) {
  return std::make_shared<const TDoubleImage>(
      PupilOpdFromZernike(pupil, {2, 2, 2, 3, 3, 4}, {-2, 0, 2, -1, 1, 0}, {60, -40, 35, 25, -30, 20}));
}

double MaxAbs(const TDoubleImage& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::abs(v));
  return m;
}

// The largest difference relative to the largest value of the reference.
double Relative(const TDoubleImage& got, const TDoubleImage& want) {
  // A wrong size becomes an infinite difference, which exceeds every finite tolerance and avoids
  // indexing past the smaller image.
  if (!got.SameSize(want.Width(), want.Height())) return INFINITY;
  double d = 0;
  for (std::size_t i = 0; i < want.Size(); ++i) d = std::max(d, std::abs(got.Data()[i] - want.Data()[i]));
  // Scaling by the peak and not pixel by pixel keeps dark pixels from dominating: an error of
  // 0.002 against a peak of 200 counts as 1e-5 wherever it occurs.
  return d / MaxAbs(want);
}

// Per plane: the model image, then the OPD gradient and axis sums of one
// weight pattern; "" when both roads agree within Tolerance.
std::string CompareRoads(TRoads& r, double tolerance) {
  const TOpdImageRef opd = Opd(r.Pupil);
  std::string why;
  for (std::int32_t p = 0; p < r.Cpu->GetPlaneCount(); ++p) {
    TDoubleImage a, b;
    // The last argument is true because Adjoint follows for the same plane; tests that need just
    // the image pass false. Adjoint gets no OPD of its own, so Simulate has to run first.
    r.Cpu->Simulate(p, a, opd, true);
    r.Gpu->Simulate(p, b, opd, true);
    // Written as a negated <= so that a NaN ratio is reported too, as from 0/0 when the reference
    // image is all zero.
    if (!(Relative(b, a) <= tolerance)) why += Format("plane %d: image differs by %g\n", p, Relative(b, a));
    // Both roads get the same weights, made from the CPU image, so an image error cannot leak into
    // the gradient comparison. The sine gives both signs, and the 0.1 keeps weights nonzero where
    // the image is dark.
    TDoubleImage w(a.Width(), a.Height());
    for (std::int32_t y = 0; y < w.Height(); ++y)
      for (std::int32_t x = 0; x < w.Width(); ++x) w[y][x] = a[y][x] * std::sin(0.7 * x + 0.3 * y) + 0.1;
    const std::int32_t np = r.Plan.PupilSamples;
    TDoubleImage ga(np, np, 0.0), gb(np, np, 0.0);
    double ax = 0, ay = 0, bx = 0, by = 0;
    r.Cpu->Adjoint(p, w, ga, ax, ay);
    r.Gpu->Adjoint(p, w, gb, bx, by);
    if (!(Relative(gb, ga) <= tolerance)) why += Format("plane %d: gradient differs by %g\n", p, Relative(gb, ga));
    // Both sums are measured against the larger one. With sums of 0.001 and 50 and a tolerance of
    // 1e-9, each may be off by 5e-8; a sum near zero would otherwise demand more than rounding
    // allows.
    const double axis = std::max(std::abs(ax), std::abs(ay));
    if (!(std::abs(bx - ax) <= tolerance * axis && std::abs(by - ay) <= tolerance * axis))
      why += Format("plane %d: axis sums %g %g against %g %g\n", p, bx, by, ax, ay);
  }
  // After a device failure the propagator carries on with the CPU and would match the reference
  // perfectly, so agreement counts only if the GPU is still in use at the end.
  if (!r.Gpu->UsesGpu()) why += "left the GPU: " + r.Gpu->BackendName() + "\n";
  return why;
}

struct TPlaneSetCase {
  const char* name;
  TPlaneGeometryArray planes;
  double bandNm;
};

// Each set has two planes on opposite sides of focus. Together they cover rotation, both mirrors,
// a mirror combined with a rotation, a wavelength band and a plane with its own wavelength.
std::vector<TPlaneSetCase> PlaneSets() {
  TPlaneGeometry rotated = Detector(-0.4), mirrored = Detector(0.5), red = Detector(0.4);
  rotated.Rotation = 0.4;
  mirrored.MirrorX = true;
  TPlaneGeometry mirroredY = Detector(-0.5);
  mirroredY.MirrorY = true;
  mirroredY.Rotation = -0.2;
  red.WavelengthNm = 620.0;  // another wavelength: scaled OPD and defocus
  return {{"rotated", {rotated, Detector(0.4)}, 0.0},
          {"mirrored", {mirroredY, mirrored}, 0.0},
          {"band", {Detector(-0.4), red}, 60.0}};
}

// Each test starts with the built library, double precision and no armed failure. TearDown undoes
// this, because the library, the failure counter and the environment belong to the process and
// would carry over to the next test.
class DiffractionGpuDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    UseBuiltLibrary();
    // The 1e-9 tolerances of the tests below need double precision.
    RoddierGpuSetPrecision(rgpFP64);
    DiffractionGpuFailAtCallForTesting(0);
  }
  void TearDown() override {
    DiffractionGpuFailAtCallForTesting(0);
    RoddierCudaUnload();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_MP_GPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
  }
};

TEST_F(DiffractionGpuDevice, PerPlaneRoadEqualsTheCpuInFp64) {
  for (const TPlaneSetCase& c : PlaneSets()) {
    SCOPED_TRACE(c.name);
    TRoads r = MakeRoads(c.planes, c.bandNm);
    // Without this check a fallback at construction would compare the CPU with itself.
    ASSERT_TRUE(r.Gpu->UsesGpu()) << r.Gpu->BackendName();
    EXPECT_TRUE(r.Gpu->BackendName().starts_with("Vulkan: ")) << r.Gpu->BackendName();
    EXPECT_TRUE(r.Gpu->BackendName().ends_with(" FP64")) << r.Gpu->BackendName();
    EXPECT_EQ(r.Gpu->BackendName().find("[Vulkan]"), std::string::npos);
    EXPECT_EQ(CompareRoads(r, 1e-9), "");
    // A band or another wavelength keeps the per-plane road, on the GPU.
    EXPECT_EQ(r.Gpu->GpuModesAvailable(), c.bandNm == 0.0 && c.planes[1].WavelengthNm == 0.0);
    EXPECT_TRUE(r.Gpu->UsesGpu());
  }
}

TEST_F(DiffractionGpuDevice, PerPlaneRoadEqualsTheCpuInFp32) {
  // SetUp has already chosen FP64 in this process, so the FP32 run gets its own, where the
  // precision comes from the environment. Failures are gathered in the returned text, which stays
  // empty when every case passes.
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    UseBuiltLibrary("fp32");
    std::string why;
    for (const TPlaneSetCase& c : PlaneSets()) {
      TRoads r = MakeRoads(c.planes, c.bandNm);
      if (!r.Gpu->BackendName().ends_with(" FP32")) why += std::string(c.name) + ": " + r.Gpu->BackendName() + "\n";
      // Single precision carries about seven digits and rounding adds up through the transforms,
      // hence 1e-4 in place of 1e-9.
      const std::string d = CompareRoads(r, 1e-4);
      if (!d.empty()) why += std::string(c.name) + ": " + d;
    }
    return why;
  });
}

TEST_F(DiffractionGpuDevice, GeometryChangeGoesToTheDevice) {
  TRoads r = MakeRoads(PlaneSets()[0].planes);
  // Both propagators get the same new geometry after construction. If the device kept the old one,
  // plane 1 would differ while the untouched plane 0 still agreed.
  for (TMultiPlanePropagator* p : {r.Cpu.get(), r.Gpu.get()}) {
    TPlaneGeometry g = p->GetGeometry(1);
    g.AxisX += 0.6;
    g.Rotation = 0.25;
    g.MirrorY = true;
    p->SetGeometry(1, g);
  }
  EXPECT_EQ(CompareRoads(r, 1e-9), "");
}

TEST_F(DiffractionGpuDevice, OpdUploadIsCachedByIdentity) {
  TRoads r = MakeRoads(PlaneSets()[0].planes);
  const TOpdImageRef opd = Opd(r.Pupil);
  TDoubleImage image;
  // The call counters run on across tests, so only the increase since this point is meaningful.
  const std::int64_t before = DiffractionGpuCallsForTesting("mp_set_opd");
  r.Gpu->Simulate(0, image, opd, false);
  r.Gpu->Simulate(1, image, opd, false);
  EXPECT_EQ(DiffractionGpuCallsForTesting("mp_set_opd"), before + 1);
  r.Gpu->Simulate(1, image, std::make_shared<const TDoubleImage>(*opd), false);  // equal values, another image
  EXPECT_EQ(DiffractionGpuCallsForTesting("mp_set_opd"), before + 2);
  EXPECT_TRUE(r.Gpu->UsesGpu());
}

TEST_F(DiffractionGpuDevice, FallbacksOfTheDevice) {
  TRoads r = MakeRoads(PlaneSets()[0].planes);
  // Even an all-zero log amplitude, which changes no value, moves the propagator to the CPU:
  // setting one is what counts.
  r.Gpu->SetLogAmplitude(TDoubleImage(r.Plan.PupilSamples, r.Plan.PupilSamples, 0.0));
  EXPECT_EQ(r.Gpu->BackendName(), "CPU fallback: pupil amplitude fitted (the GPU library has a fixed amplitude)");
  EXPECT_FALSE(r.Gpu->UsesGpu());

  // Not a power of two: the library refuses the grid, the CPU carries on.
  TPropagationPlan odd = r.Plan;
  // 3000 lies between the powers of two 2048 and 4096. The constructor must not throw, and the
  // name has to carry the library's own reason.
  odd.GridSize = 3000;
  TMultiPlanePropagator big(r.Pupil, r.Planes, odd);
  EXPECT_EQ(big.BackendName(), "CPU fallback: mp_create: Vulkan backend supports power-of-two FFT grids only");
  EXPECT_FALSE(big.UsesGpu());
  // The CPU road still needs its sampling tables: one entry per subsample along each 24-pixel
  // side.
  EXPECT_EQ(big.Sampling(0).ColumnU.size(), 24u * static_cast<std::size_t>(odd.PixelSubsamples));
  EXPECT_EQ(big.Sampling(0).RowV.size(), 24u * static_cast<std::size_t>(odd.PixelSubsamples));
}

TEST_F(DiffractionGpuDevice, WithoutAVulkanDriverTheCpuRuns) {
  EXPECT_IN_FRESH_PROCESS([] {
    UseNoDriver();
    UseBuiltLibrary();
    TRoads r = MakeRoads(PlaneSets()[0].planes);
    std::string why = Expect(r.Gpu->BackendName().starts_with("CPU fallback: "), r.Gpu->BackendName());
    why += Expect(!r.Gpu->UsesGpu(), "uses the GPU");
    const TOpdImageRef opd = Opd(r.Pupil);
    TDoubleImage a, b;
    r.Cpu->Simulate(0, a, opd, false);
    r.Gpu->Simulate(0, b, opd, false);
    // Exact equality is fair here, since both propagators run the same CPU code.
    return why + Expect(a == b, "images differ");
  });
}

// The small intra/extra set with a CPU objective and one on the GPU.
struct TObjectives {
  // Order matters: members are destroyed from last to first, so the objectives go before the
  // propagators they hold as raw pointers. An objective on the modal road also gives up its
  // ownership in the propagator when it is destroyed.
  std::unique_ptr<TSmallPlaneSet> Set;
  std::unique_ptr<TMultiPlanePropagator> Gpu;
  std::unique_ptr<TMultiPlaneObjective> OnCpu, OnGpu;
};

TObjectives MakeObjectives() {
  TObjectives o;
  // The set builds its propagator inside MakeSmallPlaneSet, so the variable has to cover that
  // whole call and be gone before the GPU propagator is made.
  setenv("RODDIER_MP_GPU", "0", 1);
  o.Set = MakeSmallPlaneSet(DefaultObjectiveSettings(), true);
  unsetenv("RODDIER_MP_GPU");
  o.Gpu = std::make_unique<TMultiPlanePropagator>(o.Set->Pupil, o.Set->Geometries, o.Set->Plan);
  o.OnCpu = std::make_unique<TMultiPlaneObjective>(o.Set->Propagator.get(), o.Set->Pupil, o.Set->Prepared,
                                                   SmallSetModeN, SmallSetModeM, DefaultObjectiveSettings());
  o.OnGpu = std::make_unique<TMultiPlaneObjective>(o.Gpu.get(), o.Set->Pupil, o.Set->Prepared, SmallSetModeN,
                                                   SmallSetModeM, DefaultObjectiveSettings());
  return o;
}

// One value per mode, in the order of SmallSetModeN and SmallSetModeM. The two vectors differ in
// every entry, so going from one to the other forces new coefficients onto the device.
const TDoubleVector kStart = {20, -10, 15, 10, -5, 12};
const TDoubleVector kNext = {25, -15, 20, 12, -8, 15};

struct TEvaluation {
  double J = 0;
  TDoubleVector Grad, Axis;
};

TEvaluation EvaluateOn(TMultiPlaneObjective& objective, const TDoubleVector& coefs) {
  TEvaluation e;
  TPlaneFitArray fits;
  e.J = objective.EvaluateGradient(coefs, e.Grad, e.Axis, fits);
  return e;
}

// The value is judged relative to itself, gradient entries relative to the largest entry of their
// own vector. A failed size check leaves just this helper, before any index can run past the end;
// the calling test goes on.
void ExpectSame(const TEvaluation& got, const TEvaluation& want, double tolerance) {
  EXPECT_NEAR(got.J, want.J, tolerance * std::abs(want.J));
  ASSERT_EQ(got.Grad.size(), want.Grad.size());
  double scale = 0;
  for (double g : want.Grad) scale = std::max(scale, std::abs(g));
  for (std::size_t i = 0; i < want.Grad.size(); ++i) EXPECT_NEAR(got.Grad[i], want.Grad[i], tolerance * scale) << i;
  ASSERT_EQ(got.Axis.size(), want.Axis.size());
  // Starts again from zero, since axis derivatives may have a quite different size from the
  // coefficient gradient.
  scale = 0;
  for (double g : want.Axis) scale = std::max(scale, std::abs(g));
  for (std::size_t i = 0; i < want.Axis.size(); ++i) EXPECT_NEAR(got.Axis[i], want.Axis[i], tolerance * scale) << i;
}

TEST_F(DiffractionGpuDevice, ModalRoadEqualsTheCpu) {
  TObjectives o = MakeObjectives();
  ASSERT_TRUE(o.Gpu->GpuModesAvailable()) << o.Gpu->BackendName();
  const std::int64_t modes = DiffractionGpuCallsForTesting("mp_set_modes");
  const std::int64_t coefs = DiffractionGpuCallsForTesting("mp_set_coefficients");
  ExpectSame(EvaluateOn(*o.OnGpu, kStart), EvaluateOn(*o.OnCpu, kStart), 1e-9);
  // State 1 means the modes are on the device for this objective; the per-plane test below expects
  // 0.
  EXPECT_EQ(o.OnGpu->GpuModesState(), 1);
  EXPECT_EQ(o.Gpu->ModesOwner(), o.OnGpu.get());
  ExpectSame(EvaluateOn(*o.OnGpu, kNext), EvaluateOn(*o.OnCpu, kNext), 1e-9);
  TPlaneFitArray fits;
  EXPECT_NEAR(o.OnGpu->Evaluate(kNext, fits), o.OnCpu->Evaluate(kNext, fits), 1e-9 * EvaluateOn(*o.OnCpu, kNext).J);
  EXPECT_EQ(DiffractionGpuCallsForTesting("mp_set_modes"), modes + 1);
  // kStart and kNext are sent once each, and Evaluate reuses the kNext already there. The modes
  // themselves went over once, with the first evaluation.
  EXPECT_EQ(DiffractionGpuCallsForTesting("mp_set_coefficients"), coefs + 2);  // the same coefficients once
  o.OnGpu.reset();
  // Destroying the objective must clear the owner, or the propagator would keep a pointer to a
  // dead object.
  EXPECT_EQ(o.Gpu->ModesOwner(), nullptr);
}

TEST_F(DiffractionGpuDevice, PositionTermsKeepThePerPlaneRoad) {
  TObjectives o = MakeObjectives();
  // A separate Z20 term for each plane keeps the objective off the modal road, though still on the
  // GPU. Both objectives get it, so that they compute the same function.
  for (TMultiPlaneObjective* objective : {o.OnCpu.get(), o.OnGpu.get()}) objective->SetPlaneZ20({8.0, -5.0});
  const std::int64_t modes = DiffractionGpuCallsForTesting("mp_set_modes");
  ExpectSame(EvaluateOn(*o.OnGpu, kStart), EvaluateOn(*o.OnCpu, kStart), 1e-9);
  EXPECT_EQ(o.OnGpu->GpuModesState(), 0);
  EXPECT_EQ(DiffractionGpuCallsForTesting("mp_set_modes"), modes);
  EXPECT_TRUE(o.Gpu->UsesGpu());
}

// A failure at every call of one gradient evaluation, on both roads.
TEST_F(DiffractionGpuDevice, FailureInTheMiddleOfAnEvaluation) {
  for (bool modal : {true, false}) {
    for (std::int32_t call = 1; call <= 6; ++call) {
      SCOPED_TRACE(Format("%s road, call %d", modal ? "modal" : "per-plane", call));
      // Built anew for each pass, because a propagator that has fallen back stays on the CPU.
      TObjectives o = MakeObjectives();
      if (!modal)
        for (TMultiPlaneObjective* objective : {o.OnCpu.get(), o.OnGpu.get()}) objective->SetPlaneZ20({8.0, -5.0});
      // A good evaluation first shows that the GPU road works, so the failure strikes a device
      // already in use and not its first setup.
      ExpectSame(EvaluateOn(*o.OnGpu, kStart), EvaluateOn(*o.OnCpu, kStart), 1e-9);
      ASSERT_TRUE(o.Gpu->UsesGpu());
      DiffractionGpuFailAtCallForTesting(call);
      // The device may fail after part of the work is done. The result must still equal the CPU's,
      // with no plane lost or added twice.
      ExpectSame(EvaluateOn(*o.OnGpu, kNext), EvaluateOn(*o.OnCpu, kNext), 1e-9);
      DiffractionGpuFailAtCallForTesting(0);
      EXPECT_FALSE(o.Gpu->UsesGpu());
      EXPECT_TRUE(o.Gpu->BackendName().starts_with("CPU fallback: mp_")) << o.Gpu->BackendName();
      EXPECT_TRUE(o.Gpu->BackendName().ends_with(": injected failure")) << o.Gpu->BackendName();
      const std::int64_t forwards = DiffractionGpuCallsForTesting("mp_forward");
      ExpectSame(EvaluateOn(*o.OnGpu, kStart), EvaluateOn(*o.OnCpu, kStart), 1e-9);
      // The fallback is lasting: with the failure disarmed, a further evaluation makes no forward
      // call to the device.
      EXPECT_EQ(DiffractionGpuCallsForTesting("mp_forward"), forwards);
    }
  }
}

// One core fit of a small synthetic set on each road.
TEST_F(DiffractionGpuDevice, CoreFitGivesTheCpusCoefficients) {
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(4);
  options.OutputRadiusPx = -1;
  options.EstimateGain = false;
  options.MaxIterations = 30;
  // A given start near the truth: no multi-start, a short fit.
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  // Modes are matched by their (n, m) pair, since the fit's list and the truth may be ordered
  // differently. A match starts at 0.8 of the truth, so 50 would start at 40; modes without a
  // match start at 0.
  options.StartCoefficients.assign(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k)
    for (std::size_t t = 0; t < CoreFitModeN.size(); ++t)
      if (n[k] == CoreFitModeN[t] && m[k] == CoreFitModeM[t]) options.StartCoefficients[k] = 0.8 * CoreFitCoefficients[t];
  TWavefrontResult result;
  TDiffractionDiagnostics cpu, gpu;
  // RunCoreFit is given no propagator, so the variable has to stay set for the whole CPU run.
  setenv("RODDIER_MP_GPU", "0", 1);
  RunCoreFit(result, set.Planes, set.Pupil, options, cpu);
  unsetenv("RODDIER_MP_GPU");
  const std::int64_t forwards = DiffractionGpuCallsForTesting("mp_forward");
  RunCoreFit(result, set.Planes, set.Pupil, options, gpu);
  // Shows that the second fit really used the device, beyond what its backend name says.
  EXPECT_GT(DiffractionGpuCallsForTesting("mp_forward"), forwards);
  EXPECT_EQ(cpu.ComputeBackend, "CPU");
  EXPECT_TRUE(gpu.ComputeBackend.starts_with("Vulkan: ")) << gpu.ComputeBackend;
  EXPECT_TRUE(gpu.ComputeBackend.ends_with(" FP64")) << gpu.ComputeBackend;
  EXPECT_EQ(gpu.ComputeDetail, "FP64");
  EXPECT_EQ(gpu.StartText, "given wavefront");
  // The comparison below goes by index, so both runs must list the same modes first. Its tolerance
  // is an absolute 0.1, because tiny differences can lead an iterative fit to stop at a slightly
  // different point.
  ASSERT_EQ(gpu.ModeN, cpu.ModeN);
  ASSERT_EQ(gpu.Coefficients.size(), cpu.Coefficients.size());
  for (std::size_t k = 0; k < cpu.Coefficients.size(); ++k)
    EXPECT_NEAR(gpu.Coefficients[k], cpu.Coefficients[k], 0.1) << "Z(" << cpu.ModeN[k] << "," << cpu.ModeM[k] << ")";
}

}  // namespace

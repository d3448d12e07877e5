/*
 * Runs TryCudaSOR on a small masked problem against fake GPU libraries and checks the result, the
 * message and the arguments that reached the library. The library path, the loaded library and the
 * precision are process-wide state, so the fixture clears them before each test and unloads again
 * afterwards. A test first picks a library with Use, then calls Run, which loads and binds it on
 * demand. Failures must come back as false plus a message, not as an exception.
 */
#include "RoddierCudaSOR.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <vector>

#include "FakeLibraries.h"
#include "LoadedLibrary.h"
#include "RoddierCudaBackend.h"
#include "TestSupport.h"

namespace {

// A 4 x 3 problem; the fake "solves" it as Source x Scale minus the mean
// over the mask.
struct TProblem {
  std::int32_t W = 4, H = 3;
  std::vector<double> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<std::uint8_t> mask = {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0};
  // The -99 marks pixels the solver has not written, so a failed run can be shown to leave the
  // caller's buffer alone.
  std::vector<double> output = std::vector<double>(12, -99);
  std::int32_t iterations = -1;
  double change = -1;
  std::string message = "stale";

  bool Run() {
    return TryCudaSOR(W, H, source.data(), mask.data(), 500, 25, 2.0, 1.7, 1e-6, output.data(), iterations, change,
                      message);
  }
};

class GpuSOR : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
    RoddierCudaUnload();
    RoddierGpuSetPrecision(rgpFP32);
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library there
  }
  void TearDown() override {
    // The solver is finalized while its library is still loaded; the unload comes second.
    RoddierCudaSORFinalize();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU"}) unsetenv(v);
  }
  static void Use(const char* path) {
    // Unloading first makes the next Run look up the new path instead of keeping the library
    // already in use.
    RoddierCudaUnload();
    setenv("RODDIER_CUDA_LIBRARY", path, 1);
  }
  TTempDir dir_;
};

TEST_F(GpuSOR, SolvesOnTheLibraryWithMaskedFpu) {
  Use(FAKE_KESTREL_OK);
  TProblem p;
  feclearexcept(FE_ALL_EXCEPT);
  // With this trap enabled, a division by zero inside the library would raise SIGFPE and end the
  // test unless TryCudaSOR masks it for the call.
  feenableexcept(FE_DIVBYZERO);
  const bool ok = p.Run();  // the fake leaves a division-by-zero flag behind
  // The flags are read before any assertion runs, so that other floating-point work cannot alter
  // them.
  const int pending = fetestexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT);
  ASSERT_TRUE(ok) << p.message;
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_fpu_enabled_at_last_call"), 0);
  EXPECT_EQ(p.message, "Vulkan Red-Black SOR FP32");
  EXPECT_EQ(p.iterations, 40);
  EXPECT_EQ(p.change, 1.25e-7);
  // mean of 2 x {2,3,5,6,7,8,10,11} = 13
  const std::vector<double> want = {0, -9, -7, 0, -3, -1, 1, 3, 0, 7, 9, 0};
  EXPECT_EQ(p.output, want);

  std::int32_t ints[4];
  double reals[3];
  CallLoaded<void>(FAKE_KESTREL_OK, "fake_last_sor_call", ints, reals);
  EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 4), (std::vector<std::int32_t>{4, 3, 500, 25}));
  EXPECT_EQ(std::vector<double>(reals, reals + 3), (std::vector<double>{2.0, 1.7, 1e-6}));

  EXPECT_EQ(GpuSORBackendName(), "Vulkan");
  EXPECT_EQ(GpuSORPrecisionName(), "FP32");
  // The precision changes without a reload, so the next run must pick it up with the library
  // already bound.
  RoddierGpuSetPrecision(rgpFP64);
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(p.message, "Vulkan Red-Black SOR");
  EXPECT_EQ(GpuSORPrecisionName(), "FP64");
}

TEST_F(GpuSOR, LibraryFailuresComeBackAsMessages) {
  struct Case {
    const char* library;
    std::string message;
  } cases[] = {
      {FAKE_KESTREL_SOR_FAILS, "Disconnected mask: use CPU SOR"},
      {FAKE_KESTREL_SOR_OVERLONG, std::string(1023, 'x')},  // no terminator from the library
      {FAKE_KESTREL_NO_SOR, "GPU library has no SOR extension"},
      {FAKE_KESTREL_SOR_ABI2, "Unsupported SOR extension ABI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    Use(c.library);
    TProblem p;
    EXPECT_FALSE(p.Run());
    EXPECT_EQ(p.message, c.message);
    // A failure overwrites the initial -1 values with 0 but leaves the output array untouched.
    EXPECT_EQ(p.iterations, 0);
    EXPECT_EQ(p.change, 0);
    EXPECT_EQ(p.output, std::vector<double>(12, -99));
  }
}

TEST_F(GpuSOR, NoGpuGivesTheReason) {
  TProblem p;
  setenv("RODDIER_FORCE_CPU", "1", 1);
  // The path is a working library, so the refusal can only stem from RODDIER_FORCE_CPU.
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_OK, 1);
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.message, "RODDIER_FORCE_CPU=1");
  EXPECT_FALSE(RoddierCudaLoaded());
  unsetenv("RODDIER_FORCE_CPU");

  Use("/nonexistent/libvantor_kestrel.so");
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.message.rfind("RODDIER_CUDA_LIBRARY: library not found or not loadable: /nonexistent/", 0), 0u)
      << p.message;

  Use(FAKE_KESTREL_NO_FP64);
  RoddierGpuSetPrecision(rgpFP64);
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.message, "the GPU has no FP64 (GPU precision FP32 would use it)");
}

TEST_F(GpuSOR, BindingFollowsTheLoadedLibrary) {
  Use(FAKE_KESTREL_NO_SOR);
  TProblem p;
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.message, "GPU library has no SOR extension");
  // Another library (and the same one loaded anew) is looked up again.
  for (int round = 0; round < 2; ++round) {
    // Use unloads each time, so round two loads the same path afresh and a binding left from round
    // one would be stale.
    Use(FAKE_KESTREL_OK);
    TProblem q;
    ASSERT_TRUE(q.Run()) << q.message;
    ASSERT_TRUE(q.Run()) << q.message;  // kept binding
  }
  Use(FAKE_KESTREL_SOR_FAILS);
  TProblem r;
  EXPECT_FALSE(r.Run());
  EXPECT_EQ(r.message, "Disconnected mask: use CPU SOR");
}

}  // namespace

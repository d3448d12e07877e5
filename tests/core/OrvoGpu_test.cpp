/*
 * Exercises the optional GPU path for complex FFTs: finding and loading a library, choosing CPU or
 * GPU for each shape, and falling back to the CPU. Tests copy a fake library into a temporary
 * folder under the name the loader looks for, then query the module. Its state is global, so a
 * test calls OrvoGpuResetForTesting before it swaps libraries after a query. The shape tests feed
 * made-up times to OrvoGpuFFTReport and read the next action from OrvoGpuFFTStep, while the route
 * tests run real images through FFT2DGpuRoute.
 */
#include "OrvoGpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ComplexMathUnit.h"
#include "ComplexFixtures.h"
#include "FakeLibraries.h"
#include "LoadedLibrary.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The delivered program keeps the route off; these tests drive the module
// directly, with fake libraries in a folder that stands in for the
// executable's.
class GpuFFT : public ::testing::Test {
 protected:
  // Variables inherited from the shell would change which library is tried, so they are cleared
  // before the module is pointed at the empty bin folder.
  void SetUp() override {
    unsetenv("ORVO_GPU");
    unsetenv("ORVO_GPU_TRACE");
    fs::create_directories(dir_.File("bin"));
    OrvoGpuResetForTesting(dir_.File("bin/"));
  }
  // The enabled flag and the environment outlive the fixture, so both go back to their defaults
  // here. The module lets go of the folder before dir_ is destroyed.
  void TearDown() override {
    OrvoGpuResetForTesting("");
    OrvoGpuEnabled.store(true);
    unsetenv("ORVO_GPU");
    unsetenv("ORVO_GPU_TRACE");
  }
  // The target name decides whether a fake is taken for the CUDA or the Vulkan library. Missing
  // parent folders are created and an earlier fake of the same name is overwritten. Returns the
  // full path, which the route test needs to reach the mapped library.
  std::string Install(const std::string& fake, const std::string& relative) {
    fs::create_directories(fs::path(dir_.File(relative)).parent_path());
    fs::copy_file(fake, dir_.File(relative), fs::copy_options::overwrite_existing);
    return dir_.File(relative);
  }
  TTempDir dir_;
};

// The fake transform fills the image with 7 and -7, so this tells a GPU result from a CPU one.
bool AllMarker(const TComplexImage& img) {
  for (const auto& s : img)
    if (s.Re != 7.0 || s.Im != -7.0) return false;
  return true;
}

TEST_F(GpuFFT, StatusTexts) {
  EXPECT_EQ(OrvoGpuStatusText(), "CPU (no GPU library orvo_gpu)");
  EXPECT_FALSE(OrvoGpuAvailable());
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, false, 0), ofsCpu);

  // The flag takes effect without a reset, even after the status has already been queried.
  OrvoGpuEnabled.store(false);
  EXPECT_EQ(OrvoGpuStatusText(), "CPU (GPU off in the settings)");
  OrvoGpuEnabled.store(true);

  for (const char* off : {"  OFF  ", "cpu", "0"}) {
    OrvoGpuResetForTesting(dir_.File("bin/"));
    Install(FAKE_OG_FP64, "bin/liborvo_gpu_vulkan.so");
    setenv("ORVO_GPU", off, 1);
    EXPECT_TRUE(OrvoGpuDisabledByEnv()) << off;
    EXPECT_FALSE(OrvoGpuAvailable());
  }
  setenv("ORVO_GPU", " OFF ", 1);
  OrvoGpuResetForTesting(dir_.File("bin/"));
  EXPECT_EQ(OrvoGpuStatusText(), "CPU (ORVO_GPU=off)");
  unsetenv("ORVO_GPU");

  // CUDA is tried before Vulkan and the refusals are joined in that order. Once one library loads,
  // the status names only its device, as in the last case.
  struct Case {
    const char* cuda;
    const char* vulkan;
    std::string status;
  } cases[] = {
      {FAKE_OG_ABI2, nullptr, "CPU (liborvo_gpu_cuda.so: ABI 2, needed 1)"},
      {FAKE_OG_NO_SELF_TEST, FAKE_OG_SELF_TEST_FAILS,
       "CPU (liborvo_gpu_cuda.so: exports missing; liborvo_gpu_vulkan.so: self test failed (no device))"},
      {FAKE_OG_ABI2, FAKE_OG_FP64, "GPU: Fake FFT device"},
  };
  for (const Case& c : cases) {
    OrvoGpuResetForTesting(dir_.File("bin/"));
    // The Vulkan fake from the loop above is still in bin; left there, it would load in the first
    // case and hide the expected ABI message.
    fs::remove_all(dir_.File("bin"));
    fs::create_directories(dir_.File("bin"));
    if (c.cuda) Install(c.cuda, "bin/liborvo_gpu_cuda.so");
    if (c.vulkan) Install(c.vulkan, "bin/liborvo_gpu_vulkan.so");
    EXPECT_EQ(OrvoGpuStatusText(), c.status);
  }
}

TEST_F(GpuFFT, KindChoiceAndLibFolder) {
  Install(FAKE_OG_ABI2, "bin/liborvo_gpu_cuda.so");
  setenv("ORVO_GPU", "Vulkan", 1);  // the CUDA file is not even tried
  EXPECT_EQ(OrvoGpuStatusText(), "CPU (no GPU library orvo_gpu)");

  OrvoGpuResetForTesting(dir_.File("bin/"));
  Install(FAKE_OG_FP64, "lib/liborvo_gpu_vulkan.so");  // ../lib replaces the folder
  EXPECT_TRUE(OrvoGpuAvailable());
  EXPECT_EQ(OrvoGpuStatusText(), "GPU: Fake FFT device");

  // Only the refused ABI 2 file matches this choice, and the usable Vulkan library in lib does not
  // step in for it.
  OrvoGpuResetForTesting(dir_.File("bin/"));
  setenv("ORVO_GPU", "cuda", 1);
  EXPECT_FALSE(OrvoGpuAvailable());
}

TEST_F(GpuFFT, EachShapeIsWarmedTimedAndDecided) {
  Install(FAKE_OG_FP64, "bin/liborvo_gpu_vulkan.so");
  ASSERT_TRUE(OrvoGpuAvailable());
  EXPECT_TRUE(OrvoGpuFP64());
  // 128 x 128 is 16384 pixels, under the 65536 passed in. The next call passes 0, so only the
  // length can rule it out.
  EXPECT_EQ(OrvoGpuFFTStep(128, 128, false, false, 65536), ofsCpu);  // below the minimum
  EXPECT_EQ(OrvoGpuFFTStep(12, 12, false, false, 0), ofsCpu);        // length not supported

  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 65536), ofsWarm);
  // The 50 ms of the warm-up do not count: the decision below compares the 3 ms of the timed GPU
  // run with the 5 ms of the CPU.
  OrvoGpuFFTReport(512, 512, false, ofsWarm, true, 50);
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 65536), ofsTimeGpu);
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, true, true, 65536), ofsWarm);  // inverse on its own
  OrvoGpuFFTReport(512, 512, false, ofsTimeGpu, true, 3);
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 65536), ofsTimeCpu);
  setenv("ORVO_GPU_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  OrvoGpuFFTReport(512, 512, false, ofsTimeCpu, true, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OrvoGpu FFT 512 x 512: GPU 3 ms, CPU 5 ms -> GPU\n");
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 65536), ofsGpu);

  // Equal times stay on the CPU.
  OrvoGpuFFTReport(1024, 1024, true, ofsWarm, true, 1);
  OrvoGpuFFTReport(1024, 1024, true, ofsTimeGpu, true, 4);
  ::testing::internal::CaptureStderr();
  OrvoGpuFFTReport(1024, 1024, true, ofsTimeCpu, true, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OrvoGpu FFT 1024 x 1024 inverse: GPU 4 ms, CPU 4 ms -> CPU\n");
  EXPECT_EQ(OrvoGpuFFTStep(1024, 1024, true, false, 0), ofsCpu);

  // A failed warm-up keeps the shape on the CPU for good.
  OrvoGpuFFTReport(256, 256, false, ofsWarm, false, 1);
  EXPECT_EQ(OrvoGpuFFTStep(256, 256, false, false, 0), ofsCpu);
  // So does a failing GPU run of a decided shape.
  OrvoGpuFFTReport(512, 512, false, ofsGpu, false, 1);
  EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 65536), ofsCpu);
}

TEST_F(GpuFFT, FP64NeedsThePrecisionQuery) {
  // A library without the precision query is treated like one that reports FP32: requests that
  // need FP64 stay on the CPU, others may still warm up.
  for (const char* lib : {FAKE_OG_NO_PRECISION, FAKE_OG_FP32}) {
    SCOPED_TRACE(lib);
    OrvoGpuResetForTesting(dir_.File("bin/"));
    Install(lib, "bin/liborvo_gpu_vulkan.so");
    ASSERT_TRUE(OrvoGpuAvailable());
    EXPECT_FALSE(OrvoGpuFP64());
    EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, true, 0), ofsCpu);
    EXPECT_EQ(OrvoGpuFFTStep(512, 512, false, false, 0), ofsWarm);
  }
}

TEST_F(GpuFFT, TransformAndProjectCalls) {
  std::string error;
  TComplexImage img = CreateComplexImage(4, 4);
  EXPECT_FALSE(OrvoGpuFFT2D(4, 4, false, img.Data(), error));
  EXPECT_EQ(error, "CPU (no GPU library orvo_gpu)");
  std::int32_t sum = 0;
  EXPECT_FALSE(OrvoGpuFFTProject(1, 2, 3, 4, &sum, nullptr, nullptr, nullptr, error));
  EXPECT_EQ(error, "CPU (no GPU library orvo_gpu)");

  OrvoGpuResetForTesting(dir_.File("bin/"));
  Install(FAKE_OG_FP64, "bin/liborvo_gpu_cuda.so");
  ASSERT_TRUE(OrvoGpuFFT2D(4, 4, true, img.Data(), error)) << error;
  // The text left by the failed calls above is cleared on success.
  EXPECT_EQ(error, "");
  EXPECT_TRUE(AllMarker(img));
  EXPECT_TRUE(OrvoGpuFFTProjectAvailable());
  ASSERT_TRUE(OrvoGpuFFTProject(1, 2, 3, 4, &sum, nullptr, nullptr, nullptr, error)) << error;
  // The fake adds its four arguments: 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(sum, 10);
  EXPECT_FALSE(OrvoGpuFFTProject(1, 2, 3, 4, nullptr, nullptr, nullptr, nullptr, error));
  // The error is the library's message followed by its code in parentheses; here the message is
  // empty.
  EXPECT_EQ(error, " (3)");

  OrvoGpuResetForTesting(dir_.File("bin/"));
  Install(FAKE_OG_FFT_FAILS, "bin/liborvo_gpu_cuda.so");
  EXPECT_FALSE(OrvoGpuFFT2D(4, 4, false, img.Data(), error));
  EXPECT_EQ(error, "device lost (5)");
}

TEST_F(GpuFFT, RouteKeepsCpuResultsUntilTheGpuIsTimed) {
  const std::string lib = Install(FAKE_OG_FP64, "bin/liborvo_gpu_vulkan.so");
  const TComplexImage input = RandomComplexImage(256, 256, 11u);  // 65536 pixels: the smallest routed size
  TComplexImage cpu = input;
  FFT2D(cpu, false);
  // Has to come before the first routed call, which loads the library.
  EXPECT_FALSE(LibraryIsMapped(lib));  // FFT2D itself never routes

  TComplexImage img = input;
  FFT2DGpuRoute(img, false, cfgFP64);  // warm-up: its result is thrown away
  EXPECT_EQ(img, cpu);
  EXPECT_EQ(CallLoaded<std::int32_t>(lib, "fake_og_fft_calls"), 1);
  img = input;
  FFT2DGpuRoute(img, false, cfgFP64);  // timed on the GPU: its result is kept
  EXPECT_TRUE(AllMarker(img));
  img = input;
  FFT2DGpuRoute(img, false, cfgFP64);  // timed on the CPU
  EXPECT_EQ(img, cpu);
  // Still two calls, the warm-up and the timed run, so the third pass did not touch the GPU.
  EXPECT_EQ(CallLoaded<std::int32_t>(lib, "fake_og_fft_calls"), 2);
  // Real times were measured, so either outcome is valid, but the shape must be decided by now.
  const TOrvoGpuFFTStep decided = OrvoGpuFFTStep(256, 256, false, true, ComplexFFTGpuMinPixels);
  EXPECT_TRUE(decided == ofsGpu || decided == ofsCpu) << decided;

  // Below the minimum size the route stays on the CPU.
  TComplexImage small = RandomComplexImage(64, 64, 11u);
  TComplexImage smallCpu = small;
  FFT2D(smallCpu, false);
  FFT2DGpuRoute(small, false, cfgAny);
  EXPECT_EQ(small, smallCpu);
  EXPECT_EQ(CallLoaded<std::int32_t>(lib, "fake_og_fft_calls"), 2);
}

TEST_F(GpuFFT, RouteFallsBackWhenTheGpuFails) {
  Install(FAKE_OG_FFT_FAILS, "bin/liborvo_gpu_vulkan.so");
  const TComplexImage input = RandomComplexImage(256, 256, 11u);
  TComplexImage cpu = input;
  FFT2D(cpu, true);
  // Each pass starts from a fresh copy, and a failed GPU call must still leave the full CPU result
  // in the image.
  for (int i = 0; i < 3; ++i) {
    TComplexImage img = input;
    FFT2DGpuRoute(img, true, cfgAny);
    EXPECT_EQ(img, cpu) << i;
  }
  // 256 x 256 just meets the minimum size, so the CPU answer comes from the recorded failure.
  EXPECT_EQ(OrvoGpuFFTStep(256, 256, true, false, ComplexFFTGpuMinPixels), ofsCpu);
}

}  // namespace

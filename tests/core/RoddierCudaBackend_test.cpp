/*
 * Tests how a GPU library is found, checked, loaded and unloaded at run time, and how the context
 * object passes calls to it, using fake libraries instead of a real GPU. The library, the result
 * of the last search, the precision setting and the environment variables are shared by the whole
 * process, so the fixture resets them around each test. A test normally names a fake through
 * RODDIER_CUDA_LIBRARY, loads it, then compares kind, status text and error messages. Status
 * queries can start the search themselves. A search result, even a failed one, is kept until
 * RoddierCudaUnload, so a test must unload before it changes what should be found.
 */
#include "RoddierCudaBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "FakeLibraries.h"
#include "LoadedLibrary.h"
#include "TestSupport.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Every test starts with nothing loaded, no GPU variables and a search
// folder without libraries.
class GpuBackend : public ::testing::Test {
 protected:
  // The variables go first, so that nothing run afterwards picks up a value from the calling
  // shell. The search folder is then pointed at an empty bin directory, which keeps libraries
  // installed on the machine out of the default search.
  void SetUp() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
    RoddierCudaUnload();
    RoddierGpuSetPrecision(rgpFP32);
    fs::create_directories(dir_.File("bin"));
    RoddierGpuSetExecutableDirForTesting(dir_.File("bin/"));
  }
  // Unloads before the search folder is reset, so the next test cannot inherit a library or a
  // remembered failure from this one.
  void TearDown() override {
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
  }
  // Only sets the variable. It has no effect on a library already loaded or on a search already
  // done; call RoddierCudaUnload first in that case.
  static void Use(const std::string& path) { setenv("RODDIER_CUDA_LIBRARY", path.c_str(), 1); }
  // Loads through the override, asserting success.
  static void Load(const std::string& path) {
    Use(path);
    // A non-empty start value shows that a successful load clears the message.
    std::string message = "stale";
    ASSERT_TRUE(RoddierCudaLoad(message)) << message;
    EXPECT_EQ(message, "");
  }
  // Copies a fake to a path below the temporary directory, creating its parent folders. The file
  // name matters, because both the default search and the backend kind depend on it.
  void Install(const std::string& fake, const std::string& relative) {
    fs::create_directories(fs::path(dir_.File(relative)).parent_path());
    fs::copy_file(fake, dir_.File(relative), fs::copy_options::overwrite_existing);
  }

  // The fixture is built anew for each test, so files installed by one test are not seen by
  // another.
  TTempDir dir_;
};

TEST_F(GpuBackend, OverrideLoadsTheNamedFileAsVulkanBuild) {
  Load(FAKE_KESTREL_OK);
  EXPECT_TRUE(RoddierCudaLoaded());
  EXPECT_NE(RoddierGpuLibraryHandle(), nullptr);
  EXPECT_EQ(RoddierGpuLibraryPath(), FAKE_KESTREL_OK);
  EXPECT_EQ(RoddierGpuKind(), rgkVulkan);
  EXPECT_EQ(RoddierGpuBackendName(), "Vulkan");
  EXPECT_EQ(RoddierGpuPrecisionSupport(), (TRoddierGpuPrecisions{rgpFP64, rgpFP32}));
  EXPECT_FALSE(RoddierGpuFP64Missing());
  // The FP32 setting was handed to the library right after loading.
  EXPECT_EQ(RoddierGpuPrecisionCode(), 1);
  // The status names the precision in use, so it must agree with the code above: 1 stands for
  // FP32, 0 for FP64 and -1 for no library.
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (Vulkan), FP32");
  RoddierGpuSetPrecision(rgpFP64);  // passed on at once
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (Vulkan), FP64");

  std::string device, reason;
  double memory = -1;
  ASSERT_TRUE(RoddierCudaAvailable(device, memory, reason));
  EXPECT_EQ(device, "Fake GPU [Vulkan]");
  // This figure is in GiB while RoddierGpuMemoryInfo reports MiB: 8192 / 1024 = 8.
  EXPECT_EQ(memory, 8.0);
  EXPECT_EQ(reason, "");

  double freeMiB = 0, totalMiB = 0;
  ASSERT_TRUE(RoddierGpuMemoryInfo(freeMiB, totalMiB));
  EXPECT_EQ(freeMiB, 3000);
  EXPECT_EQ(totalMiB, 8192);

  // Unloading forgets the search; the next load searches again.
  const std::uint64_t generation = RoddierGpuLibraryGeneration();
  RoddierCudaUnload();
  EXPECT_FALSE(RoddierCudaLoaded());
  // Looks at the process itself: the library must really be unmapped, not just marked as unloaded.
  EXPECT_FALSE(LibraryIsMapped(FAKE_KESTREL_OK));
  EXPECT_FALSE(RoddierGpuMemoryInfo(freeMiB, totalMiB));  // loads nothing
  EXPECT_EQ(freeMiB, -1);
  EXPECT_EQ(totalMiB, 0);
  // Asking for the path searches again, unlike the memory query above, so the library is back
  // after this line.
  EXPECT_EQ(RoddierGpuLibraryPath(), FAKE_KESTREL_OK);
  // The generation has grown across the unload and reload, although path and file are the same.
  // Comparing it therefore reveals a reload that the path would hide.
  EXPECT_GT(RoddierGpuLibraryGeneration(), generation);
}

TEST_F(GpuBackend, KindFollowsTheFileName) {
  Load(FAKE_CUDA_OK);
  EXPECT_EQ(RoddierGpuKind(), rgkCuda);
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (CUDA), FP32");
  EXPECT_EQ(RoddierGpuBackendName(), "CUDA");
  RoddierCudaUnload();
  // The same CUDA fake under a name containing "kestrel" must be reported as Vulkan, so the kind
  // comes from the file name and not from the library's contents.
  Install(FAKE_CUDA_OK, "Lib_KeStReL_Copy.so");  // any letter case
  Load(dir_.File("Lib_KeStReL_Copy.so"));
  EXPECT_EQ(RoddierGpuKind(), rgkVulkan);
}

// A library that opens but fails a check must leave the same state as no library at all: no
// handle, no path, kind none and CPU status.
TEST_F(GpuBackend, FailedLoadsUnloadAndNameTheReason) {
  struct Case {
    std::string file, message;
  } cases[] = {
      {FAKE_KESTREL_NO_OPTIMIZE, "RODDIER_CUDA_LIBRARY: Missing CUDA export: cuda_optimize"},
      {FAKE_KESTREL_ABI1, "RODDIER_CUDA_LIBRARY: Unsupported Roddier CUDA ABI version."},
      {FAKE_KESTREL_ABI3, "RODDIER_CUDA_LIBRARY: Unsupported Roddier CUDA ABI version."},
      {FAKE_KESTREL_SELFTEST_FAILS, "RODDIER_CUDA_LIBRARY: Vulkan FFT self-test produced wrong results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this the second case would only get the remembered failure of the first.
    RoddierCudaUnload();
    Use(c.file);
    std::string message;
    EXPECT_FALSE(RoddierCudaLoad(message));
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(RoddierCudaLoaded());
    // The file was opened in order to be checked, so a rejected one has to be closed again.
    EXPECT_FALSE(LibraryIsMapped(c.file));
    EXPECT_EQ(RoddierGpuLibraryHandle(), nullptr);
    EXPECT_EQ(RoddierGpuLibraryPath(), "");
    EXPECT_EQ(RoddierGpuKind(), rgkNone);
    // The query must not throw or retry with another library; it falls back to the CPU text.
    EXPECT_EQ(RoddierGpuStatusText(), "CPU (libfftw3), FP64");
    EXPECT_EQ(RoddierGpuBackendName(), "CPU");
    EXPECT_EQ(RoddierGpuPrecisionCode(), -1);
    EXPECT_TRUE(RoddierGpuPrecisionSupport().Empty());
    std::string device, reason;
    // Starts at -1 so that the 0 expected below proves the output is written on failure too.
    double memory = -1;
    EXPECT_FALSE(RoddierCudaAvailable(device, memory, reason));
    EXPECT_EQ(reason, c.message);
    EXPECT_EQ(memory, 0);
  }
}

TEST_F(GpuBackend, MissingOverrideFileIsNotReplacedByTheDefaultSearch) {
  // A usable library in the default place makes the test meaningful: falling back to it would turn
  // the expected failure into a success.
  Install(FAKE_KESTREL_OK, "bin/libvantor_kestrel.so");  // would be found by the search
  const std::string missing = dir_.File("nowhere/libvantor_kestrel.so");
  Use(missing);
  std::string message;
  EXPECT_FALSE(RoddierCudaLoad(message));
  // The message carries the full path and, in parentheses, the system loader's own reason.
  EXPECT_THAT(message, StartsWith("RODDIER_CUDA_LIBRARY: library not found or not loadable: " + missing + " ("));
  EXPECT_THAT(message, HasSubstr("cannot open shared object file"));
  EXPECT_THAT(message, EndsWith(")"));
  // A failed search is kept until the library is unloaded.
  Use(FAKE_KESTREL_OK);
  std::string again;
  // The variable now names a good file, yet the old failure and its exact text come back.
  EXPECT_FALSE(RoddierCudaLoad(again));
  EXPECT_EQ(again, message);
  RoddierCudaUnload();
  EXPECT_TRUE(RoddierCudaLoad(again)) << again;
}

TEST_F(GpuBackend, DefaultSearchBesideTheExecutableThenInLib) {
  std::string message;
  // No override is set and bin is empty, so both default names are tried and both reasons appear
  // in one message, CUDA first.
  EXPECT_FALSE(RoddierCudaLoad(message));
  const std::string bin = dir_.File("bin/");
  EXPECT_THAT(message, StartsWith("no GPU backend (CUDA: library not found or not loadable: " + bin +
                                  "libvantor_cuda.so ("));
  EXPECT_THAT(message, HasSubstr("; Vulkan: library not found or not loadable: " + bin + "libvantor_kestrel.so ("));
  // One parenthesis closes the loader's reason for Vulkan, the other the whole list.
  EXPECT_THAT(message, EndsWith("))"));

  Install(FAKE_KESTREL_OK, "bin/libvantor_kestrel.so");
  // The failed search above is remembered, so the newly installed file is seen only after an
  // unload.
  RoddierCudaUnload();
  ASSERT_TRUE(RoddierCudaLoad(message)) << message;
  EXPECT_EQ(RoddierGpuLibraryPath(), bin + "libvantor_kestrel.so");
  EXPECT_EQ(RoddierGpuKind(), rgkVulkan);

  // A kestrel build in ../lib moves the whole search there, CUDA first.
  Install(FAKE_KESTREL_OK, "lib/libvantor_kestrel.so");
  // Three libraries now exist: kestrel in bin, and both builds in lib. The CUDA build in lib must
  // win.
  Install(FAKE_CUDA_OK, "lib/libvantor_cuda.so");
  RoddierCudaUnload();
  ASSERT_TRUE(RoddierCudaLoad(message)) << message;
  EXPECT_EQ(RoddierGpuLibraryPath(), dir_.File("lib/libvantor_cuda.so"));
  EXPECT_EQ(RoddierGpuKind(), rgkCuda);
}

TEST_F(GpuBackend, IncompletePrecisionExportsMeanFP64Only) {
  Load(FAKE_KESTREL_PARTIAL);  // has support and set, lacks get
  EXPECT_EQ(RoddierGpuPrecisionSupport(), TRoddierGpuPrecisions{rgpFP64});
  // The fixture asked for FP32, but a library without the full set of precision exports cannot be
  // switched, so code and status report FP64.
  EXPECT_EQ(RoddierGpuPrecisionCode(), 0);
  EXPECT_EQ(RoddierGpuPrecisionName(), "FP64");
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (Vulkan), FP64");
  double freeMiB = 0, totalMiB = 0;
  // Here a library is loaded and the query still fails, with free memory given as -1.
  EXPECT_FALSE(RoddierGpuMemoryInfo(freeMiB, totalMiB));
  EXPECT_EQ(freeMiB, -1);

  TRoddierCudaContext ctx;
  // The second and third arguments set the wavefront length: 16 * 16 = 256 values, as uploaded
  // below.
  ASSERT_TRUE(ctx.CreateContext(64, 16, 16, 100, 550));
  // A missing optional export fails this call alone, with its own message; the context stays open.
  EXPECT_FALSE(ctx.SetPixelSubsamples(2));
  EXPECT_EQ(ctx.LastError, "GPU library without pixel integration (cuda_set_pixel_subsamples)");
  EXPECT_TRUE(ctx.SetWavefront(TDoubleVector(256, 1.0)));  // still usable
  // A successful call clears the error left by the one before.
  EXPECT_EQ(ctx.LastError, "");
}

TEST_F(GpuBackend, PrecisionRequestAndMissingFP64) {
  Load(FAKE_KESTREL_NO_FP64);
  EXPECT_EQ(RoddierGpuPrecisionSupport(), TRoddierGpuPrecisions{rgpFP32});
  EXPECT_FALSE(RoddierGpuFP64Missing());
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (Vulkan), FP32");

  RoddierGpuSetPrecision(rgpFP64);
  EXPECT_EQ(RoddierGpuRequestedPrecision(), rgpFP64);
  // There is no silent drop to FP32: with FP64 requested, the backend reports kind none and the
  // CPU takes over.
  EXPECT_TRUE(RoddierGpuFP64Missing());
  EXPECT_EQ(RoddierGpuKind(), rgkNone);
  EXPECT_EQ(RoddierGpuStatusText(), "CPU (libfftw3), FP64");
  std::string device, reason;
  double memory = 0;
  EXPECT_FALSE(RoddierCudaAvailable(device, memory, reason));
  EXPECT_EQ(reason, "the GPU has no FP64 (GPU precision FP32 would use it)");

  struct Case {
    const char* value;
    TRoddierGpuPrecision requested;
  } cases[] = {{"FP32", rgpFP32}, {"fp32acc", rgpFP32}, {"Fp32Naive", rgpFP32}, {"double", rgpFP64}, {"", rgpFP64}};
  // The stored setting is FP64 here, so an FP32 answer can only come from the variable, whatever
  // its letter case.
  for (const Case& c : cases) {
    setenv("RODDIER_GPU_PRECISION", c.value, 1);
    EXPECT_EQ(RoddierGpuRequestedPrecision(), c.requested) << c.value;
  }
  // Setting and variable are swapped, so FP64 can now only come from the variable. The
  // missing-FP64 check must follow it as well.
  RoddierGpuSetPrecision(rgpFP32);
  setenv("RODDIER_GPU_PRECISION", "FP64", 1);
  EXPECT_EQ(RoddierGpuRequestedPrecision(), rgpFP64);
  EXPECT_TRUE(RoddierGpuFP64Missing());
}

TEST_F(GpuBackend, ForceCpuLoadsNothing) {
  Use(FAKE_KESTREL_OK);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  // These queries would normally start a load, as the last line of this test shows; forced to the
  // CPU they must not.
  EXPECT_EQ(RoddierGpuStatusText(), "CPU (libfftw3), FP64");
  EXPECT_EQ(RoddierGpuBackendName(), "CPU");
  EXPECT_TRUE(RoddierGpuPrecisionSupport().Empty());
  EXPECT_FALSE(RoddierGpuFP64Missing());
  std::string device, reason;
  double memory = 0;
  EXPECT_FALSE(RoddierCudaAvailable(device, memory, reason));
  EXPECT_EQ(reason, "RODDIER_FORCE_CPU=1");
  EXPECT_FALSE(RoddierCudaLoaded());
  EXPECT_FALSE(LibraryIsMapped(FAKE_KESTREL_OK));
  setenv("RODDIER_FORCE_CPU", "0", 1);  // only "1" forces
  // Works without an unload in between, so the forced CPU state is not remembered as a failed
  // search.
  EXPECT_EQ(RoddierGpuBackendName(), "Vulkan");
}

// The load started early runs on a thread of its own: the first caller that
// needs the library waits for it, and a precision set meanwhile reaches the
// library. With RODDIER_FORCE_CPU nothing starts.
TEST_F(GpuBackend, LoadingStartedEarlyRunsBesideTheCaller) {
  Use(FAKE_KESTREL_OK);
  RoddierGpuStartLoading();
  // The load may or may not be finished at this point. Either way the library must end up with
  // FP64.
  RoddierGpuSetPrecision(rgpFP64);
  std::string message;
  ASSERT_TRUE(RoddierCudaLoad(message)) << message;
  EXPECT_EQ(RoddierGpuStatusText(), "GPU (Vulkan), FP64");
  RoddierGpuStartLoading();  // a search has run: nothing more
  EXPECT_EQ(RoddierGpuLibraryPath(), FAKE_KESTREL_OK);

  RoddierCudaUnload();
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierGpuStartLoading();
  // Nothing may start in the background either, hence the check of the mapped files as well.
  EXPECT_FALSE(RoddierCudaLoaded());
  EXPECT_FALSE(LibraryIsMapped(FAKE_KESTREL_OK));
  unsetenv("RODDIER_FORCE_CPU");
  RoddierGpuStartLoading();  // again after an unload
  ASSERT_TRUE(RoddierCudaLoad(message)) << message;
  EXPECT_TRUE(RoddierCudaLoaded());
}

TEST_F(GpuBackend, EveryLibraryCallRunsMasked) {
  Load(FAKE_KESTREL_OK);
  // Flags left by earlier code would otherwise be counted in the pending check below.
  feclearexcept(FE_ALL_EXCEPT);
  // With these traps on, a division by zero or invalid operation inside the library would kill the
  // process with SIGFPE.
  feenableexcept(FE_DIVBYZERO | FE_INVALID);
  std::string device, reason;
  double memory = 0;
  const bool ok = RoddierCudaAvailable(device, memory, reason);  // the self test leaves a flag behind
  // The state is saved and the traps are switched off before any EXPECT runs, so the test
  // framework's own arithmetic can neither trap nor disturb the readings.
  const int enabledAfter = fegetexcept();
  const int pending = fetestexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_TRUE(ok);
  // The fake records which traps were enabled when it was last called; none may be.
  EXPECT_EQ(CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_fpu_enabled_at_last_call"), 0);
  EXPECT_EQ(enabledAfter, FE_DIVBYZERO | FE_INVALID);
  EXPECT_EQ(pending, 0);

  // With no traps enabled the saved mask is 0, and restoring it must not switch any on.
  const TFpuExceptionMask none = RoddierGpuMaskFpu();
  EXPECT_EQ(none, 0);
  RoddierGpuRestoreFpu(none);
  EXPECT_EQ(fegetexcept(), 0);
}

// Walks one context through its calls. On failure LastError is a label for the step, then the
// library's text; the fakes reject chosen arguments to produce each message.
TEST_F(GpuBackend, ContextCallsAndTheirLabels) {
  TRoddierCudaContext ctx;
  Use(dir_.File("missing.so"));
  EXPECT_FALSE(ctx.CreateContext(64, 16, 16, 100, 550));
  EXPECT_THAT(ctx.LastError, StartsWith("RODDIER_CUDA_LIBRARY: library not found or not loadable: "));
  EXPECT_FALSE(ctx.SetWavefront(TDoubleVector(256)));  // no library: fails, no crash
  EXPECT_EQ(ctx.LastError, "Upload wavefront: Unknown CUDA backend error.");

  // Forgets the failed search for missing.so; the same context object is then used with the good
  // library.
  RoddierCudaUnload();
  Load(FAKE_KESTREL_OK);
  EXPECT_FALSE(ctx.CreateContext(1, 16, 16, 100, 550));
  EXPECT_EQ(ctx.LastError, "Create CUDA context: Invalid context dimensions or wavelength");
  // A failed creation must not leave a handle behind.
  EXPECT_EQ(ctx.Handle, nullptr);
  ASSERT_TRUE(ctx.CreateContext(64, 4, 2, 3, 550));
  ASSERT_NE(ctx.Handle, nullptr);

  const TIntArray none;
  const TIntArray three = {0, 1, 2};
  const TDoubleVector reals = {0.1, 0.2, 0.3};
  // The empty third array must reach the library as invalid input and come back as an error.
  EXPECT_FALSE(ctx.SetPupilGeometry(three, three, none, reals, reals));
  EXPECT_EQ(ctx.LastError, "Upload pupil geometry: Invalid pupil geometry pointers");
  EXPECT_TRUE(ctx.SetPupilGeometry(three, three, three, reals, reals));
  EXPECT_EQ(ctx.LastError, "");
  EXPECT_FALSE(ctx.SetPlaneParams(2, reals, three, three, three, three, reals, reals));
  EXPECT_EQ(ctx.LastError, "Upload plane parameters: Invalid plane parameters");
  EXPECT_TRUE(ctx.SetPlaneParams(1, reals, three, three, three, three, reals, reals));
  EXPECT_TRUE(ctx.SetPixelSubsamples(2));
  EXPECT_FALSE(ctx.SetPixelSubsamples(9));
  EXPECT_EQ(ctx.LastError, "Set pixel subsamples: Invalid pixel subsample count");
  EXPECT_TRUE(ctx.SetObservedImages(TDoubleVector(8, 1.0), TDoubleVector(8, 1.0)));
  EXPECT_FALSE(ctx.SetActivePixels(none, none));
  EXPECT_EQ(ctx.LastError, "Upload active pixels: Invalid active pixels");
  EXPECT_TRUE(ctx.SetActivePixels(three, three));
  EXPECT_FALSE(ctx.UploadModes(0, reals));
  EXPECT_EQ(ctx.LastError, "Upload modes: Invalid mode data");
  EXPECT_TRUE(ctx.UploadModes(1, reals));

  TDoubleVector out(8);
  EXPECT_FALSE(ctx.GetWavefront(out));
  EXPECT_EQ(ctx.LastError, "Download wavefront: Invalid wavefront output");
  const TDoubleVector wavefront = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(ctx.SetWavefront(wavefront));
  EXPECT_TRUE(ctx.GetWavefront(out));
  // The fake adds 0.5 to each value, which proves that the data went through the library and was
  // not simply kept by the wrapper.
  EXPECT_EQ(out, (TDoubleVector{1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}));

  double intra = 0, extra = 0;
  EXPECT_TRUE(ctx.EvaluateCurrent(intra, extra));
  EXPECT_EQ(intra, 1.5);
  EXPECT_EQ(extra, 2.5);
  EXPECT_TRUE(ctx.EvaluateTrial(3, 0.25, intra, extra));  // the fake echoes offset and mode
  EXPECT_EQ(intra, 0.25);
  EXPECT_EQ(extra, 3);
  EXPECT_TRUE(ctx.ApplyMode(1, 0.5));
  EXPECT_FALSE(ctx.ApplyMode(-1, 0.5));
  EXPECT_EQ(ctx.LastError, "Apply mode: Invalid mode offset");

  double contextMiB = -1, fftMiB = -1;
  EXPECT_TRUE(ctx.ContextMemory(contextMiB, fftMiB));
  EXPECT_EQ(contextMiB, 12.5);
  EXPECT_EQ(fftMiB, 2.0);
  ctx.LastError = "kept";
  EXPECT_TRUE(ctx.ContextMemory(contextMiB, fftMiB));
  EXPECT_EQ(ctx.LastError, "kept");  // not touched

  TRoddierCudaOptimizeOptions options{};
  // The caller leaves Size at 0; the library must still receive 80, so the wrapper fills it in on
  // a copy.
  options.Size = 0;
  options.Mode = 1;
  options.MaxPasses = 5;
  options.InitialStep = 10;
  options.MinStep = 0.5;
  TRoddierCudaOptimizeResult result;
  // Fills the record with a non-zero pattern, so the zeros expected in the reserved fields can
  // only come from clearing it before the call.
  std::memset(&result, 0xAB, sizeof result);
  ASSERT_TRUE(ctx.Optimize(options, result)) << ctx.LastError;
  TRoddierCudaOptimizeOptions seen{};
  CallLoaded<void>(FAKE_KESTREL_OK, "fake_last_options", &seen);
  EXPECT_EQ(seen.Size, 80);
  EXPECT_EQ(seen.MaxPasses, 5);
  EXPECT_EQ(seen.InitialStep, 10);
  EXPECT_EQ(options.Size, 0);  // the caller's record is not changed
  EXPECT_EQ(result.Size, 144);
  EXPECT_EQ(result.Completed, 1);
  EXPECT_EQ(result.Passes, 3);
  EXPECT_EQ(result.Evaluations, 17);
  EXPECT_EQ(result.FinalSSEExtra, 0.75);
  EXPECT_EQ(result.Reserved0[0], 0);  // zeroed before the call
  EXPECT_EQ(result.Reserved[7], 0);
  options.MaxPasses = 0;
  EXPECT_FALSE(ctx.Optimize(options, result));
  EXPECT_EQ(ctx.LastError, "Optimize wavefront: Invalid optimizer options");

  // A second CreateContext closes the first; the destructor closes the last.
  const int destroyed = CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_destroyed_contexts");
  ASSERT_TRUE(ctx.CreateContext(64, 4, 2, 3, 550));
  EXPECT_EQ(CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_destroyed_contexts"), destroyed + 1);
  {
    TRoddierCudaContext other;
    ASSERT_TRUE(other.CreateContext(64, 4, 2, 3, 550));
  }
  // Only the inner context has been closed since the last count; the outer one is still open.
  EXPECT_EQ(CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_destroyed_contexts"), destroyed + 2);
  ctx.Close();
  EXPECT_EQ(ctx.Handle, nullptr);
  EXPECT_EQ(CallLoaded<std::int32_t>(FAKE_KESTREL_OK, "fake_destroyed_contexts"), destroyed + 3);
}

}  // namespace

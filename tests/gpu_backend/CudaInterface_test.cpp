// The cuda_ frame on a real Vulkan device (lavapipe, chosen by index) and
// without any driver: bring-up codes, precision rules, memory, the driver
// probe through the built library, and what the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "GpuTestSupport.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_runtime.h"

namespace {

// Checks here work on strings: an empty one means success, and failure texts are joined so that
// one run reports several. Most device tests run a lambda in a fresh process, since the
// environment, the device and the last error are process-wide state. They set the variables first
// and then call the interface. The later tests load the built library with dlopen and inspect its
// exports, and those that run in the test process itself undo their settings.
std::string LastError(int32_t* code = nullptr) {
  char text[512];
  const int32_t c = cuda_get_last_error(nullptr, text, sizeof text);
  if (code) *code = c;
  return text;
}

// Code and text must both match exactly, and reading them does not depend on which call failed.
std::string ExpectError(int32_t code, const std::string& text) {
  int32_t got = 0;
  const std::string what = LastError(&got);
  return Expect(got == code && what == text,
                "expected " + std::to_string(code) + " \"" + text + "\", got " + std::to_string(got) + " \"" + what + "\"");
}

// Returns an empty string when the device comes up, otherwise the stored error text. Name and
// memory are handed out in both cases; memory starts at -7, so a value the call never wrote fails
// a test for more than zero.
std::string Available(std::string* name = nullptr, double* gib = nullptr) {
  char buffer[256] = {};
  double memory = -7;
  const int32_t r = cuda_is_available(buffer, sizeof buffer, &memory);
  if (name) *name = buffer;
  if (gib) *gib = memory;
  return r == 1 ? std::string() : LastError();
}

TEST(CudaInterface, LavapipeComesUpByIndex) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    std::string name;
    double gib = 0;
    std::string why = Available(&name, &gib);
    if (!why.empty()) return why;
    // The suffix " [Vulkan]" has nine characters. The length test comes first because substr would
    // throw if size() - 9 wrapped around on a shorter name.
    why += Expect(name.find("llvmpipe") == 0 && name.size() > 9 && name.substr(name.size() - 9) == " [Vulkan]",
                  "name " + name);
    why += Expect(gib > 0, "memory " + std::to_string(gib));
    return why + ExpectError(0, "");
  });
}

TEST(CudaInterface, LavapipeComesUpWithValidationRequested) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_VALIDATION", "1", 1);
    return Available();
  });
}

TEST(CudaInterface, LavapipeWithoutAnIndexIsRefused) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe(false);
    std::string why = Available();
    int32_t code = 0;
    LastError(&code);
    // Expect receives the old error text as its message before why is replaced by the result. Only
    // the start is compared, as rfind with position 0 matches nowhere else.
    why = Expect(code == -41 && why.rfind("No suitable Vulkan GPU; llvmpipe", 0) == 0, why);
    return why + Expect(cuda_get_precision_support() == 0, "support without a device");
  });
}

TEST(CudaInterface, BadDeviceIndexes) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    // Replaces the index UseLavapipe set. The later cases in this process show that the variable
    // is read again after a failed attempt.
    setenv("RODDIER_VULKAN_DEVICE", "7", 1);
    std::string why = Expect(!Available().empty(), "index 7 accepted");
    why += ExpectError(-40, "RODDIER_VULKAN_DEVICE index out of range");
    setenv("RODDIER_VULKAN_DEVICE", "first", 1);
    why += Expect(!Available().empty(), "index \"first\" accepted");
    why += ExpectError(-40, "RODDIER_VULKAN_DEVICE is not a device index: \"first\"");
    setenv("RODDIER_VULKAN_DEVICE", "", 1);  // empty: as if unset
    Available();
    int32_t code = 0;
    LastError(&code);
    // The same code as for a software device without an index, not the -40 of a malformed one.
    return why + Expect(code == -41, "empty variable gave " + std::to_string(code));
  });
}

TEST(CudaInterface, NoDriverFailsAndTheNextCallTriesAgain) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseNoDriver();
    const std::string noDriver = "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)";
    std::string why = Expect(Available() == noDriver, "first call");
    why += ExpectError(-40, noDriver);
    why += Expect(Available() == noDriver, "second call");
    why += Expect(cuda_get_precision_support() == 0, "support");
    why += Expect(cuda_get_precision() == 0, "precision");
    double freeMiB = 1, totalMiB = 1;
    why += Expect(cuda_get_memory_info(&freeMiB, &totalMiB) == 0, "memory info");
    // The same text as from cuda_is_available, but under this function's own code.
    why += ExpectError(-152, noDriver);
    // Both started at 1, so these values prove that the failing call wrote them.
    why += Expect(freeMiB == -1 && totalMiB == 0, "memory outputs");
    // cuda_set_precision leaves the error storage alone, also when it fails.
    cuda_get_memory_info(nullptr, nullptr);
    // The call with null pointers stored -150 just before; finding it unchanged after a refused
    // and an accepted request shows that neither touched the error.
    why += Expect(cuda_set_precision(0) == 0, "FP64 without a device");
    why += Expect(cuda_set_precision(1) == 1, "FP32 without a device");
    why += ExpectError(-150, "Invalid memory info pointers");
    // A missing driver is not remembered: once a driver is named, the same process must bring the
    // device up.
    UseLavapipe();
    return why + Available();
  });
}

TEST(CudaInterface, PrecisionRulesOnLavapipe) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    const int32_t support = cuda_get_precision_support();
    // An FP64 device reports 3 and one without it 2. The remaining checks assume FP64, so anything
    // else stops here.
    if (support != 3) return std::string("lavapipe support ") + std::to_string(support) + " (FP64 expected)";
    std::string why = Expect(cuda_get_precision() == 0, "default on an FP64 device");
    // The result is 1 for an accepted request and 0 for a refused one; the precision itself is 0
    // for FP64 and 1 for FP32.
    why += Expect(cuda_set_precision(2) == 0 && cuda_set_precision(-1) == 0, "2 and -1 accepted");
    why += Expect(cuda_set_precision(1) == 1 && cuda_get_precision() == 1, "request FP32");
    why += Expect(cuda_set_precision(0) == 1 && cuda_get_precision() == 0, "request FP64");
    setenv("RODDIER_GPU_PRECISION", "FP32NAIVE", 1);
    why += Expect(cuda_get_precision() == 1, "FP32NAIVE over a request of FP64");
    // With FP32 requested, a 0 from the next check can only come from the variable.
    cuda_set_precision(1);
    setenv("RODDIER_GPU_PRECISION", "fp64", 1);
    why += Expect(cuda_get_precision() == 0, "fp64 over a request of FP32");
    // Mixed case is ignored, so the earlier request for FP32 decides again.
    setenv("RODDIER_GPU_PRECISION", "Fp64", 1);
    why += Expect(cuda_get_precision() == 1, "Fp64 is not one of the names");
    setenv("RODDIER_GPU_PRECISION", "", 1);
    return why + Expect(cuda_get_precision() == 1, "empty variable");
  });
}

TEST(CudaInterface, NoFp64DevicePrefersFp32AndRefusesFp64) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_NO_FP64", "1", 1);
    std::string why = Expect(cuda_get_precision_support() == 2, "support");
    why += Expect(cuda_get_precision() == 1, "default");
    why += Expect(cuda_set_precision(0) == 0, "FP64 accepted");
    // -1 stands for no request. A refused value must not be stored, or it would steer later calls.
    why += Expect(rv::g_requested_precision.load() == -1, "request changed by a refused FP64");
    return why + Expect(cuda_set_precision(1) == 1 && cuda_get_precision() == 1, "FP32");
  });
}

TEST(CudaInterface, MemoryInfoOnLavapipe) {
  SKIP_WITHOUT_LAVAPIPE();
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    // Stores an error on purpose, so the final check shows that a successful call clears it.
    cuda_get_memory_info(nullptr, nullptr);
    double freeMiB = 0, totalMiB = 0;
    std::string why = Expect(cuda_get_memory_info(&freeMiB, &totalMiB) == 1, "memory info failed");
    // Free memory is reported as -1 even on success; only the total is a real figure here.
    why += Expect(freeMiB == -1, "free " + std::to_string(freeMiB));
    why += Expect(totalMiB > 0, "total " + std::to_string(totalMiB));
    return why + ExpectError(0, "");
  });
}

TEST(CudaInterface, EffectivePrecision) {
  struct TCase {
    const char* env;  // null: unset
    int requested;
    bool fp64;
    int expected;
  };
  // The variable wins over the request, and the request over the device default. FP64 by variable
  // gives 0 even without device support, and so does a stored request of 0: refusing it is the
  // work of cuda_set_precision, not of this function. An unknown name such as "fp16" falls through
  // to the next rule.
  const TCase cases[] = {
      {nullptr, -1, true, 0},   {nullptr, -1, false, 1},  {nullptr, 1, true, 1},   {nullptr, 0, false, 0},
      {"", 1, true, 1},         {"FP64", 1, false, 0},    {"fp32acc", 0, true, 1}, {"FP32ACC", -1, true, 1},
      {"fp32naive", -1, true, 1}, {"fp16", -1, false, 1}, {"Fp32", 0, true, 0},
  };
  rv::Device device;
  for (const TCase& c : cases) {
    if (c.env) setenv("RODDIER_GPU_PRECISION", c.env, 1);
    else unsetenv("RODDIER_GPU_PRECISION");
    // Stored directly, because cuda_set_precision could refuse the combination a row needs.
    rv::g_requested_precision.store(c.requested);
    device.fp64 = c.fp64;
    EXPECT_EQ(rv::effective_precision(device), c.expected)
        << (c.env ? c.env : "(unset)") << " " << c.requested << " " << c.fp64;
  }
  // This test shares its process with others, so the variable and the request go back to unset.
  unsetenv("RODDIER_GPU_PRECISION");
  rv::g_requested_precision.store(-1);
}

// The built library in a folder of its own with a fake probe beside it.
struct TLibraryCopy {
  std::filesystem::path dir;
  void* handle = nullptr;
  explicit TLibraryCopy(const std::string& probeBody) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/orvo_kestrel_XXXXXX";
    dir = mkdtemp(pattern);
    // A new file for each object makes dlopen load a separate instance with its own state; the
    // verdict of one probe cannot carry over to the next.
    std::filesystem::copy_file(ORVO_KESTREL_FILE, dir / "libvantor_kestrel.so");
    const std::filesystem::path probe = dir / "roddier_vulkan_probe";
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(probe) << "#!/bin/sh\n" << probeBody << "\n";
    chmod(probe.c_str(), 0755);
    // Kept mapped after dlclose: the library holds its probed device for the
    // process, and a leak checker must still see it reachable.
    handle = dlopen((dir / "libvantor_kestrel.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  ~TLibraryCopy() {
    if (handle) dlclose(handle);
    // Deleting the files is possible while the library is still mapped, as the system keeps the
    // mapped contents until the process ends.
    std::filesystem::remove_all(dir);
  }
  // F has to be the exact function pointer type of the export; the cast checks nothing.
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

TEST(CudaInterface, ProbeVerdictsThroughTheLibrary) {
  SKIP_WITHOUT_LAVAPIPE();
  UseLavapipe();
  {
    // The shell sends the signal to itself, so the probe ends by signal 11 rather than with an
    // exit code.
    TLibraryCopy lib("kill -SEGV $$");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto available = lib.Get<cuda_is_available_fn>("cuda_is_available");
    auto lastError = lib.Get<cuda_get_last_error_fn>("cuda_get_last_error");
    char text[512];
    for (int call = 0; call < 2; ++call) {  // the verdict is final
      EXPECT_EQ(available(text, sizeof text, nullptr), 0);
      EXPECT_EQ(lastError(nullptr, text, sizeof text), -40);
      EXPECT_STREQ(text, "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled");
    }
  }
  {
    // A probe that exits with 3 instead of dying from a signal does not keep the device from
    // coming up.
    TLibraryCopy lib("exit 3");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    char text[512];
    EXPECT_EQ(lib.Get<cuda_is_available_fn>("cuda_is_available")(text, sizeof text, nullptr), 1) << text;
  }
  // The variables were set in the test process itself and would otherwise reach the tests that
  // follow.
  ClearVulkanVariables();
  unsetenv("VK_DRIVER_FILES");
}

TEST(CudaInterface, BuiltLibraryWithItsOwnProbe) {
  SKIP_WITHOUT_LAVAPIPE();
  UseLavapipe();
  // Loaded from where it was built rather than from a copy, so no fake script takes the place of
  // the probe.
  void* handle = dlopen(ORVO_KESTREL_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);  // as above
  ASSERT_NE(handle, nullptr) << dlerror();
  auto available = reinterpret_cast<cuda_is_available_fn>(dlsym(handle, "cuda_is_available"));
  char text[512] = {};
  double gib = 0;
  EXPECT_EQ(available(text, sizeof text, &gib), 1);
  EXPECT_NE(std::string(text).find("[Vulkan]"), std::string::npos) << text;
  dlclose(handle);
  ClearVulkanVariables();
  unsetenv("VK_DRIVER_FILES");
}

// Needs ORVO_SOURCE_DIR in the environment. If the header cannot be opened, the set comes back
// empty, which the size check in the export test catches.
std::set<std::string> HeaderNames() {
  std::ifstream in(std::string(std::getenv("ORVO_SOURCE_DIR")) + "/gpu_backend/include/vantor_kestrel_abi.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Takes the word right before the first parenthesis after the macro, also across line breaks:
  // "VANTOR_KESTREL_API int32_t cuda_get_precision(" yields cuda_get_precision. A semicolon in
  // between ends the match.
  const std::regex declaration(R"(VANTOR_KESTREL_API[^;(]*?\b(\w+)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), declaration); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(CudaInterface, ExportsOnlyTheHeadersNames) {
  const std::set<std::string> header = HeaderNames();
  // Guards against a pattern that no longer fits the header.
  ASSERT_GT(header.size(), 30u);
  FILE* nm = popen((std::string("nm -D --defined-only ") + ORVO_KESTREL_FILE).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, nm)) {
    char address[64], type[8], name[900];
    // Each width is one less than its buffer, leaving room for the terminator. Lines without all
    // three fields are skipped.
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) exported.insert(name);
  }
  pclose(nm);
  // This direction finds exports the header does not declare. The reverse is checked only for the
  // names listed below, so another declared function that is not exported goes unreported here.
  for (const std::string& name : exported) EXPECT_TRUE(header.count(name)) << name << " is not in the header";
  for (const char* name : {"cuda_get_abi_version", "mp_get_abi_version", "roddier_sor_abi", "cuda_get_last_error", "cuda_self_test",
                           "mp_get_last_error", "cuda_get_precision_support", "cuda_set_precision",
                           "cuda_get_precision", "cuda_is_available", "cuda_get_memory_info"})
    EXPECT_TRUE(exported.count(name)) << name;
  // Vulkan is opened at run time, never linked.
  FILE* ldd = popen((std::string("readelf -d ") + ORVO_KESTREL_FILE).c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string needed;
  while (std::fgets(line, sizeof line, ldd)) needed += line;
  pclose(ldd);
  // The dynamic section names libraries linked at build time; one opened with dlopen does not
  // appear there.
  EXPECT_EQ(needed.find("vulkan"), std::string::npos) << needed;
}

}  // namespace

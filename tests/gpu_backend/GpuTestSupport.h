#pragma once
// Helpers of the GPU backend tests: lavapipe (Mesa's Vulkan device on the
// CPU) chosen explicitly, no driver at all, and fresh processes for the
// cases that depend on the one process-wide device.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string LavapipeDriverFile() {
  glob_t found{};
  std::string path;
  if (glob("/usr/share/vulkan/icd.d/lvp_icd*.json", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  globfree(&found);
  return path;
}

inline void ClearVulkanVariables() {
  for (const char* name : {"VK_ICD_FILENAMES", "VK_ADD_DRIVER_FILES", "RODDIER_VULKAN_DEVICE",
                           "RODDIER_VULKAN_VALIDATION", "RODDIER_VULKAN_NO_FP64", "RODDIER_GPU_PRECISION",
                           "RODDIER_VULKAN_FFT", "RODDIER_VULKAN_PROBE_CHILD"})
    unsetenv(name);
}

// Lavapipe scores 0, so it is only taken by index.
inline void UseLavapipe(bool byIndex = true) {
  ClearVulkanVariables();
  setenv("VK_DRIVER_FILES", LavapipeDriverFile().c_str(), 1);
  if (byIndex) setenv("RODDIER_VULKAN_DEVICE", "0", 1);
}

#ifdef ORVO_KESTREL_FILE
// The library keeps its Vulkan device for the life of the process. Tests that
// load it through the program's binding, which unloads it again, first pin it
// here, so that a leak checker still finds that device reachable.
inline void KeepBackendLibraryMapped() {
  static void* const handle = dlopen(ORVO_KESTREL_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  (void)handle;
}
#endif

inline void UseNoDriver() {
  ClearVulkanVariables();
  setenv("VK_DRIVER_FILES", "/nonexistent/no_vulkan_driver.json", 1);
}

#define SKIP_WITHOUT_LAVAPIPE()                                                           \
  do {                                                                                    \
    if (LavapipeDriverFile().empty()) GTEST_SKIP() << "lavapipe (mesa-vulkan-drivers) is not installed"; \
  } while (0)

// Runs body (returning "" on success, else what failed) in a fresh run of
// this test program, so that the process-wide device starts unmade.
#define EXPECT_IN_FRESH_PROCESS(...)                                 \
  do {                                                                 \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                    \
    EXPECT_EXIT(                                                       \
        {                                                              \
          const std::string why_ = (__VA_ARGS__)();                         \
          if (!why_.empty()) std::fprintf(stderr, "%s\n", why_.c_str()); \
          std::fflush(stderr);                                         \
          _exit(why_.empty() ? 0 : 1);                                 \
        },                                                             \
        ::testing::ExitedWithCode(0), "");                             \
  } while (0)

inline std::string Expect(bool ok, const std::string& what) { return ok ? std::string() : what + "\n"; }

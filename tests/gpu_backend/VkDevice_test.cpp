// Device rating and choice from tables of candidates, and the driver
// probe's verdicts with fake children.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vk_device.h"

namespace {

// Facts of a device that passes the rating. Tests spoil one part of a copy, so a refusal can be
// traced to that part. If rate_candidate gains a requirement, it has to be met here too, or the
// tests that build on this fail together.
rv::DeviceFacts GoodFacts(VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
  rv::DeviceFacts f;
  f.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  f.properties.deviceType = type;
  std::snprintf(f.properties.deviceName, sizeof f.properties.deviceName, "Test GPU");
  VkPhysicalDeviceLimits& l = f.properties.limits;
  l.maxComputeWorkGroupInvocations = 1024;
  l.maxComputeWorkGroupSize[0] = 1024;
  l.maxComputeWorkGroupSize[1] = 1024;
  l.maxPushConstantsSize = 128;
  l.maxComputeSharedMemorySize = 32768;
  f.shader_float64 = true;
  f.shader_int64 = true;
  f.buffer_device_address = true;
  f.queue_families = {{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 0, {}}};
  f.memory.memoryHeapCount = 2;
  f.memory.memoryHeaps[0] = {1ull << 30, 0};
  // Only this 8 GiB heap is device-local; the 1 GiB heap before it is not and must not count
  // towards the rating.
  f.memory.memoryHeaps[1] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  return f;
}

TEST(VkDevice, RatingGivesTheFirstFailingReason) {
  // Each case holds a function that alters good facts and the reason expected afterwards. The
  // lambdas capture nothing, which is what lets them convert to a plain function pointer.
  struct TCase {
    const char* what;
    void (*change)(rv::DeviceFacts&);
    const char* reason;
  };
  const TCase cases[] = {
      {"good", [](rv::DeviceFacts&) {}, ""},
      {"Vulkan 1.1", [](rv::DeviceFacts& f) { f.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0); },
       "Vulkan 1.2 is required"},
      {"no device addresses, no queue",
       [](rv::DeviceFacts& f) {
         // Two faults at once pin the order of the checks: device addresses are looked at before
         // the queue families, so the missing queue goes unreported.
         f.buffer_device_address = false;
         f.queue_families.clear();
       },
       "GPU without bufferDeviceAddress"},
      {"255 invocations", [](rv::DeviceFacts& f) { f.properties.limits.maxComputeWorkGroupInvocations = 255; },
       "insufficient compute limits"},
      {"y size 15", [](rv::DeviceFacts& f) { f.properties.limits.maxComputeWorkGroupSize[1] = 15; },
       "insufficient compute limits"},
      {"push 64", [](rv::DeviceFacts& f) { f.properties.limits.maxPushConstantsSize = 64; },
       "insufficient compute limits"},
      {"shared 16383", [](rv::DeviceFacts& f) { f.properties.limits.maxComputeSharedMemorySize = 16383; },
       "insufficient compute limits"},
      {"graphics only", [](rv::DeviceFacts& f) { f.queue_families = {{VK_QUEUE_GRAPHICS_BIT, 1, 0, {}}}; },
       "no compute queue"},
      {"compute family without queues",
       [](rv::DeviceFacts& f) { f.queue_families = {{VK_QUEUE_COMPUTE_BIT, 0, 0, {}}}; }, "no compute queue"},
  };
  for (const TCase& c : cases) {
    // Fresh facts for each case, so that one alteration does not carry over into the next.
    rv::DeviceFacts f = GoodFacts();
    c.change(f);
    EXPECT_EQ(rv::rate_candidate(f, false).reason, c.reason) << c.what;
  }
}

TEST(VkDevice, RatingScoresQueueAndHeap) {
  // The scores order the device types: discrete, integrated, virtual, other, CPU. The 0 of a CPU
  // device also matters to choose_candidate, which passes over it unless its index is given.
  const std::pair<VkPhysicalDeviceType, int> scores[] = {
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 3}, {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4},
      {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 2},    {VK_PHYSICAL_DEVICE_TYPE_CPU, 0},
      {VK_PHYSICAL_DEVICE_TYPE_OTHER, 1}};
  for (auto [type, score] : scores) EXPECT_EQ(rv::rate_candidate(GoodFacts(type), false).score, score);

  rv::DeviceFacts f = GoodFacts();
  // A compute family with graphics beats an earlier one without; a later one never displaces it.
  f.queue_families = {{VK_QUEUE_COMPUTE_BIT, 1, 0, {}},
                      {VK_QUEUE_GRAPHICS_BIT, 1, 0, {}},
                      {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1, 0, {}},
                      {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 4, 0, {}}};
  rv::Candidate c = rv::rate_candidate(f, false);
  // Family 0 computes without graphics, family 1 has no compute, and family 2 is the first with
  // both. Family 3 offers four queues to its one, yet the number of queues does not decide.
  EXPECT_EQ(c.queue_family, 2u);
  EXPECT_EQ(c.heap, 8ull << 30);
  EXPECT_TRUE(c.fp64);
  EXPECT_TRUE(c.int64);
  // The second argument turns FP64 off even though the device reports shaderFloat64.
  EXPECT_FALSE(rv::rate_candidate(f, true).fp64);
  // Without the flag no heap is device-local, and the rating gives 0 instead of falling back to
  // the largest heap.
  f.memory.memoryHeaps[1].flags = 0;
  EXPECT_EQ(rv::rate_candidate(f, false).heap, 0u);
}

// Builds a candidate directly, so the choice can be tested apart from the rating. The heap is
// given in GiB: 8 becomes 8 << 30 bytes. A reason text marks the device as rejected.
rv::Candidate Make(const char* name, int score, bool fp64, std::uint64_t heapGiB, const char* reason = "") {
  rv::Candidate c;
  c.name = name;
  c.score = score;
  c.fp64 = fp64;
  c.heap = heapGiB << 30;
  c.reason = reason;
  return c;
}

// The cases fix the order of the criteria: score first, then FP64, then heap size, then position
// in the list. A later criterion counts only on a tie, so a 24 GiB device without FP64 loses to an
// 8 GiB one with it at equal score.
TEST(VkDevice, ChoiceWithoutAnIndex) {
  struct TCase {
    const char* what;
    std::vector<rv::Candidate> list;
    std::size_t chosen;
  };
  const TCase cases[] = {
      {"highest score", {Make("igpu", 3, true, 16), Make("dgpu", 4, false, 8)}, 1},
      {"FP64 at equal score", {Make("a", 4, false, 24), Make("b", 4, true, 8)}, 1},
      {"larger heap", {Make("a", 4, true, 8), Make("b", 4, true, 12)}, 1},
      {"full tie keeps the first", {Make("a", 4, true, 8), Make("b", 4, true, 8)}, 0},
      {"rejected device skipped", {Make("a", 4, true, 8, "no compute queue"), Make("b", 1, false, 1)}, 1},
      {"CPU device skipped", {Make("llvmpipe", 0, true, 2), Make("virt", 2, false, 1)}, 1},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(rv::choose_candidate(c.list, nullptr), c.chosen) << c.what;
    EXPECT_EQ(rv::choose_candidate(c.list, ""), c.chosen) << c.what << " (empty variable)";
  }
}

// Passes only if choose_candidate throws rv::Error with this code and exactly this text. Returning
// normally is recorded as a failure. The ternaries are there because a null pointer must not be
// streamed as a string.
void ExpectRefused(const std::vector<rv::Candidate>& list, const char* forced, int code, const std::string& text) {
  try {
    rv::choose_candidate(list, forced);
    ADD_FAILURE() << "accepted " << (forced ? forced : "(unset)");
  } catch (const rv::Error& e) {
    EXPECT_EQ(e.code(), code) << (forced ? forced : "(unset)");
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Code -40 means that the variable's value is no usable index; -41 means that no device is
// suitable, or that the one named was rejected.
TEST(VkDevice, ChoiceRefusals) {
  const std::vector<rv::Candidate> cpuOnly = {Make("llvmpipe", 0, true, 2)};
  ExpectRefused(cpuOnly, nullptr, -41,
                "No suitable Vulkan GPU; llvmpipe: not a GPU (select it with RODDIER_VULKAN_DEVICE)");
  // Naming the index is what admits a CPU device; a score of 0 bars it only from the automatic
  // choice.
  EXPECT_EQ(rv::choose_candidate(cpuOnly, "0"), 0u);

  const std::vector<rv::Candidate> two = {Make("old", 4, true, 8, "Vulkan 1.2 is required"),
                                          Make("gpu", 3, false, 4)};
  EXPECT_EQ(rv::choose_candidate(two, "1"), 1u);
  // Leading blanks are accepted, but text after the number is not, as the "1x" case below shows.
  EXPECT_EQ(rv::choose_candidate(two, " 1"), 1u);
  ExpectRefused(two, "7", -40, "RODDIER_VULKAN_DEVICE index out of range");
  // Two devices have the indices 0 and 1, so 2 is the first one past the end.
  ExpectRefused(two, "2", -40, "RODDIER_VULKAN_DEVICE index out of range");
  ExpectRefused(two, "-1", -40, "RODDIER_VULKAN_DEVICE index out of range");
  // An explicit index does not override a rejection: the device's own reason comes back, with its
  // name in front.
  ExpectRefused(two, "0", -41, "old: Vulkan 1.2 is required");
  ExpectRefused(two, "gpu", -40, "RODDIER_VULKAN_DEVICE is not a device index: \"gpu\"");
  ExpectRefused(two, "1x", -40, "RODDIER_VULKAN_DEVICE is not a device index: \"1x\"");

  const std::vector<rv::Candidate> rejected = {Make("a", 4, true, 8, "no compute queue"),
                                               Make("b", 3, true, 8, "GPU without bufferDeviceAddress")};
  // With nothing to choose, the text lists the rejected devices and their reasons in list order.
  ExpectRefused(rejected, nullptr, -41,
                "No suitable Vulkan GPU; a: no compute queue; b: GPU without bufferDeviceAddress");
}

// A fake probe: a shell script in a folder of its own.
class ProbeTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvo_probe_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    const std::filesystem::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST_F(ProbeTest, VerdictsOfFakeChildren) {
  // The shell sends signal 11 to itself, so the child dies by a signal as a crashing driver would.
  // Only a crash or a hang gives verdict 0 here; the plain exit status 3 below still gives 1.
  const rv::ProbeVerdict crashed = rv::run_probe(Script("segv", "kill -SEGV $$"), "/lib.so", 600, 10);
  EXPECT_EQ(crashed.verdict, 0);
  EXPECT_EQ(crashed.message, "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled");

  const rv::ProbeVerdict status3 = rv::run_probe(Script("three", "exit 3"), "/lib.so", 600, 10);
  EXPECT_EQ(status3.verdict, 1);
  EXPECT_EQ(status3.message, "");

  // With exec the sleep replaces the shell under the same process id, so a signal sent to the
  // child reaches the sleep itself and leaves no orphan behind.
  const rv::ProbeVerdict hang = rv::run_probe(Script("hang", "exec sleep 60"), "/lib.so", 5, 10);
  EXPECT_EQ(hang.verdict, 0);
  EXPECT_EQ(hang.message, "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled");

  // A probe that cannot be started proves nothing against the driver, so the verdict stays 1.
  EXPECT_EQ(rv::run_probe((dir_ / "missing").string(), "/lib.so", 5, 10).verdict, 1);
}

TEST_F(ProbeTest, ChildGetsItsOwnEnvironmentAndTheLibraryPath) {
  // The parent holds 0 while the child must see 1. This shows that run_probe sets the variable for
  // the child alone and replaces an inherited value.
  setenv("RODDIER_VULKAN_PROBE_CHILD", "0", 1);
  const std::string seen = (dir_ / "seen.txt").string();
  // The script writes what it sees to a file: the child marker, its first argument and a variable
  // that should pass through unchanged. The extra echo shows that output from the child does not
  // alter the verdict.
  const std::string probe =
      Script("env", "echo \"$RODDIER_VULKAN_PROBE_CHILD $1 $ORVO_PROBE_MARK\" > " + seen + "; echo noise");
  setenv("ORVO_PROBE_MARK", "kept", 1);
  EXPECT_EQ(rv::run_probe(probe, "/some/libvantor_kestrel.so", 600, 10).verdict, 1);
  std::string line;
  std::getline(std::ifstream(seen), line);
  EXPECT_EQ(line, "1 /some/libvantor_kestrel.so kept");
  // Our own environment is left as it was.
  EXPECT_STREQ(std::getenv("RODDIER_VULKAN_PROBE_CHILD"), "0");
  // Both variables belong to the whole test process, so they are removed before other tests run.
  unsetenv("RODDIER_VULKAN_PROBE_CHILD");
  unsetenv("ORVO_PROBE_MARK");
}

// Beside the library in the build tree; in an installed tree (lib/ and
// libexec/OrvoRoddier/ of one prefix) in the program's helper folder.
TEST_F(ProbeTest, FoundBesideTheLibraryElseInTheInstalledHelperFolder) {
  // The steps build on each other: each adds or spoils one file and asks again, so their order
  // matters.
  std::filesystem::create_directories(dir_ / "lib");
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "libexec/OrvoRoddier");
  const std::string lib = (dir_ / "lib").string();
  Script("bin/roddier_vulkan_probe", "exit 0");  // beside the program is not searched
  EXPECT_EQ(rv::find_probe(lib), "");
  Script("libexec/OrvoRoddier/roddier_vulkan_probe", "exit 0");
  // The path is compared as text, so the "/../" must stay in it unresolved.
  EXPECT_EQ(rv::find_probe(lib), lib + "/../libexec/OrvoRoddier/roddier_vulkan_probe");
  Script("lib/roddier_vulkan_probe", "exit 0");
  // Both places now hold a probe, and the one beside the library wins.
  EXPECT_EQ(rv::find_probe(lib), lib + "/roddier_vulkan_probe");
  chmod((dir_ / "lib/roddier_vulkan_probe").c_str(), 0644);  // not executable: skipped
  EXPECT_EQ(rv::find_probe(lib), lib + "/../libexec/OrvoRoddier/roddier_vulkan_probe");
}

}  // namespace

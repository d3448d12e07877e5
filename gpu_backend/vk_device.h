#pragma once
// Bring-up of the one process-wide Vulkan compute device: opening the
// Vulkan loader at run time, the once-per-process driver probe in a child
// process, rating and choosing the physical device, and the device itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vk_runtime.h"

namespace rv {

// Probe verdicts: 0 Vulkan disabled, 1 continue.
struct ProbeVerdict {
  int verdict = 1;
  std::string message;
};

// The probe in the library's folder, else where the install puts it
// ("../libexec/OrvoRoddier" of that folder); empty when neither is an
// executable file.
std::string find_probe(const std::string& libraryFolder);

// Starts the probe with [probe, library] and an environment of its own
// (this process's plus RODDIER_VULKAN_PROBE_CHILD=1), output to /dev/null,
// and polls it every pollMs up to polls times; a hang is killed.
ProbeVerdict run_probe(const std::string& probe, const std::string& library, int polls = 600, int pollMs = 50);

// Opens Vulkan once (the library stays open); false with a message when
// there is none or the probe disabled it.
bool load_loader(std::string& message);

// What bring-up learns of one physical device.
struct DeviceFacts {
  VkPhysicalDeviceProperties properties{};
  bool shader_float64 = false;
  bool shader_int64 = false;
  bool buffer_device_address = false;
  std::vector<VkQueueFamilyProperties> queue_families;
  VkPhysicalDeviceMemoryProperties memory{};
};

struct Candidate {
  VkPhysicalDevice handle = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  std::string name;
  std::string reason;  // empty: usable
  int score = 0;
  bool fp64 = false;
  bool int64 = false;
  std::uint32_t queue_family = 0;
  std::uint64_t heap = 0;  // largest device-local heap, bytes
};

// The first failing test gives the reason; noFp64 hides shaderFloat64.
Candidate rate_candidate(const DeviceFacts& facts, bool noFp64);

// The index of the device to use. forced: RODDIER_VULKAN_DEVICE (null or
// empty: choose by score). Raises -40 or -41.
std::size_t choose_candidate(const std::vector<Candidate>& candidates, const char* forced);

// The device, brought up on first use; a failed bring-up is released and
// the next call starts again.
Device& device();

void init_device(Device& device);
void destroy_device(Device* device);

}  // namespace rv

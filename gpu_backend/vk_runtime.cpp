#include "vk_runtime.h"

#include <cstdio>
#include <cstdlib>

namespace rv {

const char* vk_result_name(VkResult result) {
  switch (static_cast<std::int64_t>(result)) {
    case 0: return "VK_SUCCESS";
    case 1: return "VK_NOT_READY";
    case 2: return "VK_TIMEOUT";
    case 5: return "VK_INCOMPLETE";
    case -1: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case -2: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case -3: return "VK_ERROR_INITIALIZATION_FAILED";
    case -4: return "VK_ERROR_DEVICE_LOST";
    case -5: return "VK_ERROR_MEMORY_MAP_FAILED";
    case -6: return "VK_ERROR_LAYER_NOT_PRESENT";
    case -7: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case -8: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case -9: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case -10: return "VK_ERROR_TOO_MANY_OBJECTS";
    case -11: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case -12: return "VK_ERROR_FRAGMENTED_POOL";
    case -13: return "VK_ERROR_UNKNOWN";
    case -1000069000: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case -1000072003: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case -1000161000: return "VK_ERROR_FRAGMENTATION";
    case -1000257000: return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    default: return "unknown VkResult";
  }
}

void throw_vk(VkResult result, const std::string& label) {
  char text[512];
  std::snprintf(text, sizeof text, "%s: %s (%d)", label.c_str(), vk_result_name(result), static_cast<int>(result));
  // 64-bit arithmetic: |INT_MIN| does not fit an int.
  const std::int64_t magnitude = std::llabs(static_cast<long long>(result));
  throw Error(static_cast<std::int32_t>(3000 + magnitude), text);
}

void memory_info(Device& device, double& freeMiB, double& totalMiB) {
  freeMiB = -1;
  totalMiB = 0;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  if (device.budget) props.pNext = &budget;
  device.vki.vkGetPhysicalDeviceMemoryProperties2(device.physical, &props);
  const VkPhysicalDeviceMemoryProperties& memory = props.memoryProperties;
  int heap = -1;
  for (std::uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    if (!(memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (heap < 0 || memory.memoryHeaps[i].size > memory.memoryHeaps[heap].size) heap = static_cast<int>(i);
  }
  if (heap < 0) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  totalMiB = static_cast<double>(memory.memoryHeaps[heap].size) / kMiB;
  if (device.budget) {
    const VkDeviceSize limit = budget.heapBudget[heap];
    const VkDeviceSize used = budget.heapUsage[heap];
    freeMiB = limit > used ? static_cast<double>(limit - used) / kMiB : 0.0;
  }
}

}  // namespace rv

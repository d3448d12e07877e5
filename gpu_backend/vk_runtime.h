#pragma once
// The runtime layer between the contexts and Vulkan: the error type that
// carries a code, Vulkan result texts, the process-wide device record and
// the memory query. Vulkan is never linked: every entry point is resolved
// at run time into the tables below.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rv {

class Error : public std::runtime_error {
 public:
  Error(std::int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// "VK_ERROR_DEVICE_LOST" and its kin; "unknown VkResult" for the rest.
const char* vk_result_name(VkResult result);
// Raises Error 3000 + |result| with "label: NAME (value)".
[[noreturn]] void throw_vk(VkResult result, const std::string& label);

// Instance functions, resolved through vkGetInstanceProcAddr.
#define RV_INSTANCE_FUNCTIONS(X)             \
  X(vkDestroyInstance)                       \
  X(vkEnumeratePhysicalDevices)              \
  X(vkGetPhysicalDeviceProperties)           \
  X(vkGetPhysicalDeviceFeatures2)            \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)     \
  X(vkCreateDevice)                          \
  X(vkGetDeviceProcAddr)                     \
  X(vkEnumerateDeviceExtensionProperties)    \
  X(vkGetPhysicalDeviceMemoryProperties2)

// Device functions, resolved through vkGetDeviceProcAddr in this order.
#define RV_DEVICE_FUNCTIONS(X)     \
  X(vkDestroyDevice)               \
  X(vkGetDeviceQueue)              \
  X(vkDeviceWaitIdle)              \
  X(vkCreateBuffer)                \
  X(vkDestroyBuffer)               \
  X(vkGetBufferMemoryRequirements) \
  X(vkAllocateMemory)              \
  X(vkFreeMemory)                  \
  X(vkBindBufferMemory)            \
  X(vkMapMemory)                   \
  X(vkUnmapMemory)                 \
  X(vkGetBufferDeviceAddress)      \
  X(vkCreateShaderModule)          \
  X(vkDestroyShaderModule)         \
  X(vkCreatePipelineLayout)        \
  X(vkDestroyPipelineLayout)       \
  X(vkCreateComputePipelines)      \
  X(vkDestroyPipeline)             \
  X(vkCreateCommandPool)           \
  X(vkDestroyCommandPool)          \
  X(vkAllocateCommandBuffers)      \
  X(vkBeginCommandBuffer)          \
  X(vkEndCommandBuffer)            \
  X(vkResetCommandBuffer)          \
  X(vkCmdBindPipeline)             \
  X(vkCmdPushConstants)            \
  X(vkCmdDispatch)                 \
  X(vkCmdPipelineBarrier)          \
  X(vkCmdCopyBuffer)               \
  X(vkCmdFillBuffer)               \
  X(vkCreateFence)                 \
  X(vkDestroyFence)                \
  X(vkResetFences)                 \
  X(vkWaitForFences)               \
  X(vkQueueSubmit)

#define RV_DECLARE_FUNCTION(name) PFN_##name name = nullptr;
struct InstanceFunctions {
  RV_INSTANCE_FUNCTIONS(RV_DECLARE_FUNCTION)
};
struct DeviceFunctions {
  RV_DEVICE_FUNCTIONS(RV_DECLARE_FUNCTION)
};
#undef RV_DECLARE_FUNCTION

// The process-wide compute device (rv::device).
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::string name;
  double memory_gib = 0;
  std::uint32_t shared_memory_limit = 0;
  std::uint32_t thread_limit = 0;
  std::uint32_t group_limit = 0;
  bool fp64 = false;
  bool budget = false;
  InstanceFunctions vki;
  DeviceFunctions vkd;
  std::mutex submit_mutex;
  std::mutex pipeline_mutex;
  std::map<std::uint64_t, VkPipeline> pipelines;
};

// Free and total MiB of the largest device-local heap; free stays -1 when
// the device does not report its budget, both stay -1 and 0 without a
// device-local heap.
void memory_info(Device& device, double& freeMiB, double& totalMiB);

}  // namespace rv

#pragma once
// The runtime layer between the contexts and Vulkan: the error type that
// carries a code, Vulkan result texts, the process-wide device record and
// the memory query. Vulkan is never linked: every entry point is resolved
// at run time into the tables below.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstddef>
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

// The compute kernels, in the order of both kernel tables.
enum class Kernel : std::uint32_t {
  make_trial,
  apply_mode,
  fill_pupil,
  fft_rows_shared,
  fft_stockham,
  transpose,
  resample,
  sse_partial,
  reduce,
  sor_sweep,
  sor_stats,
  sor_center,
  mp_fill,
  mp_sample,
  mp_axis,
  mp_gather,
  mp_grad,
  mp_modes,
};
constexpr std::size_t kKernelCount = 18;

// One embedded SPIR-V module (null words: not in this build).
struct ShaderModule {
  const std::uint32_t* words;
  std::size_t bytes;
  const char* name;
};
extern const ShaderModule kShaders[kKernelCount];    // FP64
extern const ShaderModule kShaders32[kKernelCount];  // FP32, names end in "_fp32"

// The pipeline cache key: kernel, +128 for FP32, specialisation values
// shifted by 8 and 32 bits.
std::uint64_t pipeline_key(Kernel kernel, bool fp32, std::uint32_t a, std::uint32_t b);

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

  // Built on first use and kept until the device is released; only
  // fft_rows_shared takes specialisation values (threads per row, n).
  VkPipeline pipeline(Kernel kernel, bool fp32, std::uint32_t a, std::uint32_t b);
};

// A compute pipeline of one module on the device's layout, not cached
// (Device::pipeline caches the embedded kernels).
VkPipeline build_pipeline(Device& device, const ShaderModule& shader, const VkSpecializationInfo* specialisation);

enum class MemKind : int { device = 0, upload = 1, readback = 2 };

// Zero record = no buffer.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t size = 0;     // after rounding up to 16 bytes
  std::uint64_t address = 0;  // device address
  void* mapped = nullptr;     // staging kinds only
};

Buffer create_buffer(Device& device, std::uint64_t size, MemKind kind, const std::string& label);
void destroy_buffer(Device& device, Buffer& buffer);

// Records work into one command buffer and submits it synchronously;
// transfers go through staging buffers of at most 16 MiB per direction.
class Stream {
 public:
  Stream(Device& device, bool fp32);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Device& device() const { return device_; }
  bool fp32() const { return fp32_; }

  void begin();
  void barrier();
  void fill_zero(const Buffer& buffer);
  void copy(const Buffer& source, std::uint64_t sourceOffset, const Buffer& target, std::uint64_t targetOffset,
            std::uint64_t bytes);
  void dispatch_raw(Kernel kernel, const void* push, std::uint32_t pushSize, std::uint32_t groupsX,
                    std::uint32_t groupsY, std::uint32_t a = 0, std::uint32_t b = 0);
  // dispatch_raw with a pipeline already at hand.
  void dispatch_pipeline(VkPipeline pipeline, const void* push, std::uint32_t pushSize, std::uint32_t groupsX,
                         std::uint32_t groupsY);
  void submit_and_wait(const std::string& label);

  // Complete submissions of their own: only while no recording is open.
  void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const std::string& label);
  void download(void* destination, const Buffer& buffer, std::uint64_t bytes, const std::string& label);

  std::uint64_t submissions() const { return submissions_; }

 private:
  void leading_barrier();

  Device& device_;
  bool fp32_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  Buffer upload_staging_;
  Buffer readback_staging_;
  std::uint64_t submissions_ = 0;
};

constexpr std::uint64_t kStagingChunk = 16u * 1024u * 1024u;

// Free and total MiB of the largest device-local heap; free stays -1 when
// the device does not report its budget, both stay -1 and 0 without a
// device-local heap.
void memory_info(Device& device, double& freeMiB, double& totalMiB);

}  // namespace rv

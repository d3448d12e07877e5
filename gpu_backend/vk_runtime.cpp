/*
 * Provides what the compute code needs from Vulkan: cached pipelines, buffers with their own
 * memory and device address, and a Stream that owns one command buffer and fence. Work runs as
 * begin, recorded commands with barriers between dependent ones, then submit_and_wait, which
 * blocks until the GPU has finished. upload and download run that whole cycle themselves, chunk by
 * chunk through staging buffers. Streams may share a Device, whose pipeline cache and queue each
 * have a mutex; a Stream has no lock, so one thread at a time may use it.
 */
#include "vk_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rv {

// Matching on numbers lets a code be named even when the Vulkan headers in use lack its
// enumerator. The strings are literals, so the caller frees nothing.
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

// Always throws. The error code is 3000 plus the magnitude of the result: VK_ERROR_DEVICE_LOST
// (-4) becomes 3004. The sign is lost there, so 2 and -2 both give 3002 and the text tells them
// apart. A long label is cut to fit the buffer.
void throw_vk(VkResult result, const std::string& label) {
  char text[512];
  std::snprintf(text, sizeof text, "%s: %s (%d)", label.c_str(), vk_result_name(result), static_cast<int>(result));
  // 64-bit arithmetic: |INT_MIN| does not fit an int.
  const std::int64_t magnitude = std::llabs(static_cast<long long>(result));
  throw Error(static_cast<std::int32_t>(3000 + magnitude), text);
}

// Reports on the largest device-local heap, the first one on a tie. freeMiB stays -1 when the
// budget is not available or no such heap exists; totalMiB is 0 in the latter case.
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
    // The sizes are unsigned: usage above the budget would wrap to a huge number, so it counts as
    // nothing free.
    freeMiB = limit > used ? static_cast<double>(limit - used) / kMiB : 0.0;
  }
}

}  // namespace rv

namespace rv {

// Packs the kernel number into bits 0 to 6, the precision into bit 7, a from bit 8 and b from bit
// 32. Keys stay distinct while the kernel number is below 128 and a below 2^24. Kernel 3 in FP32
// with a = 256 and b = 512 gives 3 + 128 + 65536 + (512 << 32).
std::uint64_t pipeline_key(Kernel kernel, bool fp32, std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint64_t>(kernel) + (fp32 ? 128u : 0u) + (static_cast<std::uint64_t>(a) << 8) +
         (static_cast<std::uint64_t>(b) << 32);
}

VkPipeline build_pipeline(Device& d, const ShaderModule& shader, const VkSpecializationInfo* specialisation) {
  VkShaderModuleCreateInfo moduleInfo{};
  moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  moduleInfo.codeSize = shader.bytes;
  moduleInfo.pCode = shader.words;
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult r = d.vkd.vkCreateShaderModule(d.device, &moduleInfo, nullptr, &module);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateShaderModule");
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = specialisation;
  info.layout = d.pipeline_layout;
  VkPipeline made = VK_NULL_HANDLE;
  r = d.vkd.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &info, nullptr, &made);
  // The module is needed only while the pipeline is being created; destroying it before the result
  // check covers success and failure alike.
  d.vkd.vkDestroyShaderModule(d.device, module, nullptr);
  if (r != VK_SUCCESS) {
    char label[128];
    std::snprintf(label, sizeof label, "Create pipeline %s", shader.name);
    throw_vk(r, label);
  }
  return made;
}

VkPipeline Device::pipeline(Kernel kernel, bool fp32, std::uint32_t a, std::uint32_t b) {
  if (!fp32 && !fp64) throw Error(-54, "GPU without FP64 shader support (shaderFloat64): use FP32");
  // Held during the build as well, so two threads asking for the same key cannot both build it.
  // The cache keeps the pipeline for later hits, so callers must not destroy it.
  std::lock_guard<std::mutex> hold(pipeline_mutex);
  const std::uint64_t key = pipeline_key(kernel, fp32, a, b);
  if (auto hit = pipelines.find(key); hit != pipelines.end()) return hit->second;

  // Both shader tables are indexed by the Kernel value, so their rows must follow the order of the
  // enum.
  const ShaderModule& row = (fp32 ? kShaders32 : kShaders)[static_cast<std::size_t>(kernel)];
  if (!row.words) throw Error(-1, std::string("Kernel ") + row.name + " is not in this library");
  const std::uint32_t values[2] = {a, b};
  // Each entry is constant id, byte offset, size: constant 0 reads a from bytes 0 to 3, constant 1
  // reads b from bytes 4 to 7.
  const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
  VkSpecializationInfo specialisation{};
  specialisation.mapEntryCount = 2;
  specialisation.pMapEntries = entries;
  specialisation.dataSize = sizeof values;
  specialisation.pData = values;
  const VkPipeline made =
      build_pipeline(*this, row, kernel == Kernel::fft_rows_shared ? &specialisation : nullptr);
  pipelines.emplace(key, made);
  return made;
}

namespace {

// First pass: required and preferred flags; second: required only.
std::uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                               VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred, bool& found) {
  // The lowest matching index wins within a pass. With required = 0 the second pass accepts the
  // first type whose bit is set in allowed, so a device buffer may land outside device-local
  // memory rather than fail.
  for (int pass = 0; pass < 2; ++pass) {
    const VkMemoryPropertyFlags wanted = pass == 0 ? (required | preferred) : required;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
        found = true;
        return i;
      }
    }
  }
  found = false;
  return 0;
}

}  // namespace

Buffer create_buffer(Device& d, std::uint64_t size, MemKind kind, const std::string& label) {
  Buffer b;
  // Rounds up to a multiple of 16 and at least 16, since Vulkan does not accept an empty buffer: 0
  // becomes 16, 17 becomes 32.
  b.size = std::max<std::uint64_t>(16, (size + 15) / 16 * 16);
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = b.size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = d.vkd.vkCreateBuffer(d.device, &info, nullptr, &b.buffer);
  if (r != VK_SUCCESS) throw_vk(r, label);
  try {
    VkMemoryRequirements needs{};
    d.vkd.vkGetBufferMemoryRequirements(d.device, b.buffer, &needs);
    VkMemoryPropertyFlags required = 0, preferred = 0;
    switch (kind) {
      case MemKind::device: preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT; break;
      // Host-coherent memory is required because upload and download use plain memcpy with no
      // flush or invalidate calls.
      case MemKind::upload: required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT; break;
      case MemKind::readback:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    }
    bool found = false;
    const std::uint32_t type = find_memory_type(d.memory_properties, needs.memoryTypeBits, required, preferred, found);
    // The same code throw_vk gives VK_ERROR_OUT_OF_DEVICE_MEMORY: 3000 + 2.
    if (!found) throw Error(3002, label + ": no suitable memory type");
    VkMemoryAllocateFlagsInfo flags{};
    flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    // Vulkan demands this flag on memory bound to a buffer whose device address is taken.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &flags;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    r = d.vkd.vkAllocateMemory(d.device, &allocate, nullptr, &b.memory);
    if (r != VK_SUCCESS) {
      b.memory = VK_NULL_HANDLE;
      throw_vk(r, label);
    }
    r = d.vkd.vkBindBufferMemory(d.device, b.buffer, b.memory, 0);
    if (r != VK_SUCCESS) throw_vk(r, label);
    // Host-visible buffers stay mapped until destroy_buffer; device buffers keep a null mapped
    // pointer.
    if (kind != MemKind::device) {
      r = d.vkd.vkMapMemory(d.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
      if (r != VK_SUCCESS) {
        b.mapped = nullptr;
        throw_vk(r, label);
      }
    }
    VkBufferDeviceAddressInfo address{};
    address.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address.buffer = b.buffer;
    b.address = d.vkd.vkGetBufferDeviceAddress(d.device, &address);
  } catch (...) {
    destroy_buffer(d, b);
    throw;
  }
  return b;
}

// Copes with a half-built buffer, as create_buffer's catch block needs, by testing each handle.
// The reset at the end keeps a later call, such as the one in ~Stream, from freeing the same
// handles again. The GPU must have finished with the buffer.
void destroy_buffer(Device& d, Buffer& b) {
  if (b.mapped) d.vkd.vkUnmapMemory(d.device, b.memory);
  if (b.buffer) d.vkd.vkDestroyBuffer(d.device, b.buffer, nullptr);
  if (b.memory) d.vkd.vkFreeMemory(d.device, b.memory, nullptr);
  b = Buffer{};
}

Stream::Stream(Device& device, bool fp32) : device_(device), fp32_(fp32) {
  const DeviceFunctions& vk = device_.vkd;
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag begin could not reset the command buffer on its own.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device_.queue_family;
  VkResult r = vk.vkCreateCommandPool(device_.device, &pool, nullptr, &pool_);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateCommandPool");
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = pool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  r = vk.vkAllocateCommandBuffers(device_.device, &allocate, &commands_);
  if (r == VK_SUCCESS) {
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = vk.vkCreateFence(device_.device, &fence, nullptr, &fence_);
  }
  if (r != VK_SUCCESS) {
    // The destructor does not run when a constructor throws, so the pool is released here; the
    // command buffer goes with it.
    vk.vkDestroyCommandPool(device_.device, pool_, nullptr);
    throw_vk(r, "Create command stream");
  }
}

Stream::~Stream() {
  const DeviceFunctions& vk = device_.vkd;
  destroy_buffer(device_, upload_staging_);
  destroy_buffer(device_, readback_staging_);
  if (fence_) vk.vkDestroyFence(device_.device, fence_, nullptr);
  if (pool_) vk.vkDestroyCommandPool(device_.device, pool_, nullptr);
}

// Makes writes from earlier submissions on the queue, other streams' included, visible to the
// compute and transfer work recorded next.
void Stream::leading_barrier() {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  device_.vkd.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                                   &barrier, 0, nullptr, 0, nullptr);
}

// Discards anything recorded before. The recording is good for one submission, so each
// submit_and_wait needs a begin of its own.
void Stream::begin() {
  const DeviceFunctions& vk = device_.vkd;
  VkResult r = vk.vkResetCommandBuffer(commands_, 0);
  if (r != VK_SUCCESS) throw_vk(r, "vkResetCommandBuffer");
  VkCommandBufferBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  r = vk.vkBeginCommandBuffer(commands_, &info);
  if (r != VK_SUCCESS) throw_vk(r, "vkBeginCommandBuffer");
  leading_barrier();
}

// Commands in one recording may overlap on the GPU; this makes later ones wait for earlier shader
// and transfer writes. It names no buffer and so covers them all.
void Stream::barrier() {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT |
                          VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  device_.vkd.vkCmdPipelineBarrier(commands_, stages, stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Records no barrier: call barrier() before a command that uses the zeros.
void Stream::fill_zero(const Buffer& buffer) {
  device_.vkd.vkCmdFillBuffer(commands_, buffer.buffer, 0, VK_WHOLE_SIZE, 0);
}

void Stream::copy(const Buffer& source, std::uint64_t sourceOffset, const Buffer& target, std::uint64_t targetOffset,
                  std::uint64_t bytes) {
  // Vulkan forbids a zero-sized copy region. Offsets are not checked here; upload and download
  // compare against the buffer size first.
  if (bytes == 0) return;
  const VkBufferCopy region{sourceOffset, targetOffset, bytes};
  device_.vkd.vkCmdCopyBuffer(commands_, source.buffer, target.buffer, 1, &region);
}

// The pipeline is looked up while recording, so the first use of a combination pays for its build
// and may throw.
void Stream::dispatch_raw(Kernel kernel, const void* push, std::uint32_t pushSize, std::uint32_t groupsX,
                          std::uint32_t groupsY, std::uint32_t a, std::uint32_t b) {
  dispatch_pipeline(device_.pipeline(kernel, fp32_, a, b), push, pushSize, groupsX, groupsY);
}

void Stream::dispatch_pipeline(VkPipeline pipeline, const void* push, std::uint32_t pushSize, std::uint32_t groupsX,
                               std::uint32_t groupsY) {
  const DeviceFunctions& vk = device_.vkd;
  vk.vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // Vulkan rejects an empty push range. The bytes are copied into the recording, so push may point
  // to a local variable.
  if (pushSize) vk.vkCmdPushConstants(commands_, device_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pushSize, push);
  vk.vkCmdDispatch(commands_, groupsX, groupsY, 1);
}

void Stream::submit_and_wait(const std::string& label) {
  const DeviceFunctions& vk = device_.vkd;
  // The fence alone does not make GPU writes visible to the CPU; this barrier does, and download's
  // memcpy relies on it.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vk.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  VkResult r = vk.vkEndCommandBuffer(commands_);
  if (r != VK_SUCCESS) throw_vk(r, label);
  // The fence is still signalled from the previous wait, and a submission needs it unsignalled.
  r = vk.vkResetFences(device_.device, 1, &fence_);
  if (r != VK_SUCCESS) throw_vk(r, label);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands_;
  {
    // All contexts share the one queue.
    std::lock_guard<std::mutex> hold(device_.submit_mutex);
    // Vulkan requires callers to serialise access to a queue. The lock ends before the wait, so
    // other streams can submit while this one blocks.
    r = vk.vkQueueSubmit(device_.queue, 1, &submit, fence_);
  }
  if (r != VK_SUCCESS) throw_vk(r, label);
  ++submissions_;
  r = vk.vkWaitForFences(device_.device, 1, &fence_, VK_TRUE, UINT64_MAX);
  if (r != VK_SUCCESS) throw_vk(r, label);
}

// Starts its own recordings, so it must not be called between begin and submit_and_wait: the open
// recording would be lost. Data of two and a half chunks takes three submissions, the last one
// half full.
void Stream::upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const std::string& label) {
  if (bytes == 0) return;
  if (bytes > buffer.size) throw Error(-1, label + ": upload exceeds buffer size");
  const std::uint64_t chunk = std::min(bytes, kStagingChunk);
  // The staging buffer is kept between calls and replaced when a larger chunk is needed. The old
  // one is idle by then, since each submission was waited for.
  if (!upload_staging_.buffer || upload_staging_.size < chunk) {
    destroy_buffer(device_, upload_staging_);
    upload_staging_ = create_buffer(device_, chunk, MemKind::upload, label);
  }
  const auto* from = static_cast<const unsigned char*>(data);
  for (std::uint64_t offset = 0; offset < bytes; offset += chunk) {
    const std::uint64_t n = std::min(chunk, bytes - offset);
    // Overwriting the staging memory is allowed because the previous chunk's copy has completed;
    // the submission below then makes these bytes visible to the GPU.
    std::memcpy(upload_staging_.mapped, from + offset, n);
    begin();
    copy(upload_staging_, 0, buffer, offset, n);
    submit_and_wait(label);
  }
}

// Like upload, this replaces any open recording. If a later chunk fails, the destination already
// holds the earlier ones.
void Stream::download(void* destination, const Buffer& buffer, std::uint64_t bytes, const std::string& label) {
  if (bytes == 0) return;
  if (bytes > buffer.size) throw Error(-1, label + ": download exceeds buffer size");
  const std::uint64_t chunk = std::min(bytes, kStagingChunk);
  if (!readback_staging_.buffer || readback_staging_.size < chunk) {
    destroy_buffer(device_, readback_staging_);
    readback_staging_ = create_buffer(device_, chunk, MemKind::readback, label);
  }
  auto* to = static_cast<unsigned char*>(destination);
  for (std::uint64_t offset = 0; offset < bytes; offset += chunk) {
    const std::uint64_t n = std::min(chunk, bytes - offset);
    begin();
    copy(buffer, offset, readback_staging_, 0, n);
    submit_and_wait(label);
    // Must follow the wait, as the staging memory holds this chunk only once the copy has
    // finished.
    std::memcpy(to + offset, readback_staging_.mapped, n);
  }
}

}  // namespace rv

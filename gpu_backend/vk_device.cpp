/*
 * Brings up the one Vulkan device that the process shares and hands it out through device(). On
 * the way a child process may try the driver first, then the loader is opened, the instance
 * created, and each physical device turned into plain facts that are rated and compared without
 * further driver calls. init_device fills the Device step by step; if a step throws,
 * destroy_device takes down what exists and a later call starts again. The loader entry point and
 * the probe verdict are kept across such failures.
 */
#include "vk_device.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "environment.h"

extern char** environ;

namespace rv {
namespace {

constexpr std::uint32_t kVulkan12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr const char* kProbeChild = "RODDIER_VULKAN_PROBE_CHILD";

// Guards the entry point and the probe state below. device() takes this lock while holding
// g_init_mutex, so code under it must not call device().
std::mutex g_loader_mutex;
// Set last in load_loader and then kept; resolve_instance calls it unchecked, so load_loader must
// have succeeded before.
PFN_vkGetInstanceProcAddr g_gipa = nullptr;
// Negative until decided; 0 makes load_loader refuse for the rest of the process.
int g_probe_verdict = -1;
std::string g_probe_message;

std::mutex g_init_mutex;
Device* g_device = nullptr;

bool is_executable_file(const std::string& path) {
  // Directories also carry the execute bit, hence the test for a regular file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// This library's own file (the program when linked in statically).
bool own_path(std::string& path) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&load_loader), &info) || !info.dli_fname || !*info.dli_fname) return false;
  path = info.dli_fname;
  return true;
}

// "/opt/x/lib.so" gives "/opt/x" and a bare name gives "."; "/lib.so" gives an empty string, which
// still works because the callers append a path that starts with a slash.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Once per process; the verdict stays.
void probe_driver(const std::string& libraryPath) {
  // Called with g_loader_mutex held, which is what makes the check and the write one step.
  if (g_probe_verdict >= 0) return;
  if (read_environment().probe_child) {  // we are the probe: it must not probe again
    g_probe_verdict = 1;
    return;
  }
  // Without a probe program the driver is tried directly: a missing helper does not disable
  // Vulkan.
  const std::string probe = find_probe(folder_of(libraryPath));
  if (probe.empty()) {
    g_probe_verdict = 1;
    return;
  }
  const ProbeVerdict v = run_probe(probe, libraryPath);
  g_probe_verdict = v.verdict;
  g_probe_message = v.message;
}

// A null instance is valid only for the global functions, such as vkCreateInstance. Unknown names
// come back null, so the callers test the result.
template <class F>
F resolve_instance(VkInstance instance, const char* name) {
  return reinterpret_cast<F>(g_gipa(instance, name));
}

// The loader hides drivers that are not fully conformant, such as MoltenVK, unless the portability
// flag is set, and the flag requires its extension to be enabled too.
VkResult create_instance(PFN_vkCreateInstance create, bool portability, bool validation, VkInstance& instance) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "OrvoRoddier";
  app.pEngineName = "roddier_vulkan";
  app.apiVersion = kVulkan12;
  const char* extension = VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME;
  const char* layer = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  if (portability) {
    info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &extension;
  }
  if (validation) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &layer;
  }
  return create(&info, nullptr, &instance);
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// For a device below 1.2 just the properties are filled; rate_candidate makes the same version
// test first and so does not reach the rest.
DeviceFacts query_facts(const InstanceFunctions& vki, VkPhysicalDevice physical) {
  DeviceFacts facts;
  vki.vkGetPhysicalDeviceProperties(physical, &facts.properties);
  if (facts.properties.apiVersion < kVulkan12) return facts;  // the 1.2 structures are not to be queried
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &features12;
  vki.vkGetPhysicalDeviceFeatures2(physical, &features);
  facts.shader_float64 = features.features.shaderFloat64 == VK_TRUE;
  facts.shader_int64 = features.features.shaderInt64 == VK_TRUE;
  facts.buffer_device_address = features12.bufferDeviceAddress == VK_TRUE;
  std::uint32_t count = 0;
  vki.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  facts.queue_families.resize(count);
  vki.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, facts.queue_families.data());
  facts.queue_families.resize(count);
  vki.vkGetPhysicalDeviceMemoryProperties(physical, &facts.memory);
  return facts;
}

std::uint64_t largest_device_local_heap(const VkPhysicalDeviceMemoryProperties& memory) {
  std::uint64_t best = 0;
  for (std::uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
    if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) best = std::max<std::uint64_t>(best, memory.memoryHeaps[i].size);
  return best;
}

// RODDIER_VULKAN_DEVICE as a decimal index; false when it is not one.
bool parse_index(const char* text, long long& value) {
  // strtoll sets errno on overflow but never clears it, so an old error would spoil a good index.
  // "1 " passes, while "1x", "" and a number too long for long long fail; "-1" parses and is left
  // to the caller's range test.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0' && errno == 0;
}

}  // namespace

std::string find_probe(const std::string& libraryFolder) {
  // The build tree keeps the probe beside the library, an installed tree in
  // the program's helper folder.
  for (const char* relative : {"/roddier_vulkan_probe", "/" ORVO_LIB_TO_PROBE "/roddier_vulkan_probe"}) {
    const std::string path = libraryFolder + relative;
    if (is_executable_file(path)) return path;
  }
  return {};
}

// Starts the probe and polls for its end, waiting roughly polls times pollMs milliseconds before
// killing it. Only a death by signal or a timeout sets verdict 0 here; a failed spawn, a failed
// wait or an ordinary exit, whatever its code, returns ProbeVerdict's default.
ProbeVerdict run_probe(const std::string& probe, const std::string& library, int polls, int pollMs) {
  // The child gets an environment of its own: changing ours would race
  // with every other thread that reads it.
  const std::string marker = std::string(kProbeChild) + "=1";
  // The equals sign keeps variables whose names merely begin the same. An inherited marker is
  // dropped so that the child finds exactly one.
  const std::string prefix = std::string(kProbeChild) + "=";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(library.c_str()), nullptr};

  ProbeVerdict result;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return result;
  // Driver chatter from the child must not mix into the program's own output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;

  for (int poll = 0; poll < polls; ++poll) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) return result;
    if (done == pid) {
      if (WIFSIGNALED(status)) {
        result.verdict = 0;
        result.message = "Vulkan/Metal probe crashed (signal " + std::to_string(WTERMSIG(status)) +
                         " in the Metal driver), Vulkan disabled";
      }
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  ::kill(pid, SIGKILL);
  // The blocking wait reaps the killed child, which would otherwise remain as a zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.verdict = 0;
  result.message = "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled";
  return result;
}

// The probe must run before this process touches the driver, since a crash there would take the
// whole program down. Success is kept in g_gipa; a missing loader is searched for again on the
// next call, but a probe verdict of 0 is final.
bool load_loader(std::string& message) {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  if (g_gipa) return true;
  std::string self;
  std::string tried;
  void* handle = nullptr;
  if (own_path(self)) {
    probe_driver(self);
    if (g_probe_verdict == 0) {
      message = g_probe_message;
      return false;
    }
    // A loader placed beside this library wins over the system's.
    tried = folder_of(self) + "/libvulkan.so.1";
    handle = ::dlopen(tried.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  for (const char* name : {"libvulkan.so.1", "libvulkan.so"}) {
    if (handle) break;
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  }
  if (!handle) {
    message = "Vulkan implementation not found (libvulkan.so.1 / libvulkan.so; tried " + tried + ")";
    return false;
  }
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(handle, "vkGetInstanceProcAddr"));
  if (!gipa) {
    // Kept open: other loaders may be tried on the next call.
    message = "vkGetInstanceProcAddr not exported by the Vulkan loader";
    return false;
  }
  g_gipa = gipa;
  return true;
}

// A non-empty reason marks the device unusable, and fields after the failed test keep their
// defaults. Missing FP64 is no reason for refusal, only a lower rank in choose_candidate.
Candidate rate_candidate(const DeviceFacts& facts, bool noFp64) {
  Candidate c;
  c.properties = facts.properties;
  c.name = facts.properties.deviceName;
  if (facts.properties.apiVersion < kVulkan12) {
    c.reason = "Vulkan 1.2 is required";
    return c;
  }
  c.fp64 = facts.shader_float64 && !noFp64;
  c.int64 = facts.shader_int64;
  if (!facts.buffer_device_address) {
    c.reason = "GPU without bufferDeviceAddress";
    return c;
  }
  const VkPhysicalDeviceLimits& l = facts.properties.limits;
  if (l.maxComputeWorkGroupInvocations < 256 || l.maxComputeWorkGroupSize[0] < 256 ||
      l.maxComputeWorkGroupSize[1] < 16 || l.maxPushConstantsSize < 128 || l.maxComputeSharedMemorySize < 16384) {
    c.reason = "insufficient compute limits";
    return c;
  }
  bool taken = false;
  // Takes the first compute family, then moves once to the first that also has graphics. Families
  // of compute, compute with graphics, compute with graphics yield index 1.
  for (std::uint32_t i = 0; i < facts.queue_families.size(); ++i) {
    const VkQueueFamilyProperties& q = facts.queue_families[i];
    if (!(q.queueFlags & VK_QUEUE_COMPUTE_BIT) || q.queueCount < 1) continue;
    const bool graphics = (q.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
    const bool takenGraphics =
        taken && (facts.queue_families[c.queue_family].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
    if (!taken || (graphics && !takenGraphics)) {
      c.queue_family = i;
      taken = true;
    }
  }
  if (!taken) {
    c.reason = "no compute queue";
    return c;
  }
  c.heap = largest_device_local_heap(facts.memory);
  // Discrete beats integrated, then virtual, then unknown types; a CPU implementation scores 0 and
  // is skipped unless chosen by index.
  switch (facts.properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: c.score = 3; break;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: c.score = 4; break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: c.score = 2; break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: c.score = 0; break;
    default: c.score = 1; break;
  }
  return c;
}

// A forced index skips the ranking, so a score of 0 is accepted, but a device with a reason is
// still refused. The index follows the order of vkEnumeratePhysicalDevices, because init_device
// adds candidates in that order.
std::size_t choose_candidate(const std::vector<Candidate>& candidates, const char* forced) {
  if (forced && *forced) {
    long long index = 0;
    if (!parse_index(forced, index))
      throw Error(-40, std::string("RODDIER_VULKAN_DEVICE is not a device index: \"") + forced + "\"");
    if (index < 0 || index >= static_cast<long long>(candidates.size()))
      throw Error(-40, "RODDIER_VULKAN_DEVICE index out of range");
    const Candidate& c = candidates[static_cast<std::size_t>(index)];
    if (!c.reason.empty()) throw Error(-41, c.name + ": " + c.reason);
    return static_cast<std::size_t>(index);
  }
  std::size_t best = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.reason.empty() || c.score <= 0) continue;
    if (best == candidates.size()) {
      best = i;
      continue;
    }
    const Candidate& b = candidates[best];
    // Score decides first, then FP64, then heap size; a full tie keeps the earlier device. Of two
    // discrete GPUs, one with FP64 and 8 GiB beats one without FP64 and 24 GiB.
    if (c.score != b.score) {
      if (c.score > b.score) best = i;
    } else if (c.fp64 != b.fp64) {
      if (c.fp64) best = i;
    } else if (c.heap > b.heap) {
      best = i;
    }
  }
  if (best < candidates.size()) return best;
  std::string text = "No suitable Vulkan GPU";
  for (const Candidate& c : candidates) {
    // A usable device of score 0 (a CPU implementation) is only taken by index.
    const std::string reason = c.reason.empty() ? "not a GPU (select it with RODDIER_VULKAN_DEVICE)" : c.reason;
    text += "; " + c.name + ": " + reason;
  }
  throw Error(-41, text);
}

// Fills d in the order of creation and throws at the first failure, leaving the clean-up to
// device(). A failed create call resets its handle to null, since destroy_device takes any
// non-null handle for a live object.
void init_device(Device& d) {
  std::string message;
  if (!load_loader(message)) throw Error(-40, message);
  auto createInstance = resolve_instance<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance");
  auto enumerateVersion =
      resolve_instance<PFN_vkEnumerateInstanceVersion>(VK_NULL_HANDLE, "vkEnumerateInstanceVersion");
  auto enumerateExtensions = resolve_instance<PFN_vkEnumerateInstanceExtensionProperties>(
      VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
  if (!createInstance) throw Error(-40, "Vulkan loader is unusable");
  std::uint32_t version = 0;
  // A Vulkan 1.0 loader does not have vkEnumerateInstanceVersion, so a null pointer here already
  // means too old.
  if (!enumerateVersion || enumerateVersion(&version) != VK_SUCCESS || version < kVulkan12)
    throw Error(-41, "Vulkan 1.2 loader/runtime is required");

  std::vector<VkExtensionProperties> extensions;
  if (enumerateExtensions) {
    std::uint32_t count = 0;
    if (enumerateExtensions(nullptr, &count, nullptr) == VK_SUCCESS) {
      extensions.resize(count);
      // Only negative results are errors; VK_INCOMPLETE is positive and leaves a usable shorter
      // list, whose count the second resize applies.
      if (enumerateExtensions(nullptr, &count, extensions.data()) < 0) count = 0;
      extensions.resize(count);
    }
  }
  const bool portability = has_extension(extensions, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
  const EnvironmentSettings environment = read_environment();
  const bool validation = environment.validation;
  VkResult r = create_instance(createInstance, portability, validation, d.instance);
  if (r == VK_ERROR_LAYER_NOT_PRESENT && validation) r = create_instance(createInstance, portability, false, d.instance);
  if (r == VK_ERROR_INCOMPATIBLE_DRIVER) {
    d.instance = VK_NULL_HANDLE;
    throw Error(-40, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
  }
  if (r != VK_SUCCESS) {
    d.instance = VK_NULL_HANDLE;
    throw_vk(r, "vkCreateInstance");
  }
  // vkDestroyInstance first, so that a half-resolved table can still release the instance.
#define RV_RESOLVE_INSTANCE(name)                                                      \
  d.vki.name = resolve_instance<PFN_##name>(d.instance, #name);                        \
  if (!d.vki.name) throw Error(-40, "Missing Vulkan instance function " #name);
  RV_INSTANCE_FUNCTIONS(RV_RESOLVE_INSTANCE)
#undef RV_RESOLVE_INSTANCE

  std::uint32_t count = 0;
  r = d.vki.vkEnumeratePhysicalDevices(d.instance, &count, nullptr);
  if (r < 0) throw_vk(r, "vkEnumeratePhysicalDevices");
  std::vector<VkPhysicalDevice> physical(count);
  if (count) {
    r = d.vki.vkEnumeratePhysicalDevices(d.instance, &count, physical.data());
    if (r < 0) throw_vk(r, "vkEnumeratePhysicalDevices");
    physical.resize(count);
  }
  if (physical.empty()) throw Error(-40, "No Vulkan device");

  const bool noFp64 = environment.no_fp64;
  std::vector<Candidate> candidates;
  for (VkPhysicalDevice p : physical) {
    candidates.push_back(rate_candidate(query_facts(d.vki, p), noFp64));
    candidates.back().handle = p;
  }
  const Candidate& chosen = candidates[choose_candidate(candidates, environment.device.c_str())];

  d.physical = chosen.handle;
  d.properties = chosen.properties;
  d.name = chosen.name;
  d.fp64 = chosen.fp64;
  d.queue_family = chosen.queue_family;
  d.memory_gib = static_cast<double>(chosen.heap) / (1024.0 * 1024.0 * 1024.0);
  const VkPhysicalDeviceLimits& limits = chosen.properties.limits;
  d.shared_memory_limit = limits.maxComputeSharedMemorySize;
  // rate_candidate demands at least 256 for both limits, so this comes to exactly 256.
  d.thread_limit = std::min({limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0], 256u});
  d.group_limit = std::min(limits.maxComputeWorkGroupCount[0], 65535u);
  d.vki.vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory_properties);

  std::vector<VkExtensionProperties> deviceExtensions;
  count = 0;
  if (d.vki.vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &count, nullptr) == VK_SUCCESS) {
    deviceExtensions.resize(count);
    if (d.vki.vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &count, deviceExtensions.data()) < 0)
      count = 0;
    deviceExtensions.resize(count);
  }
  std::vector<const char*> enabled;
  // Vulkan requires this extension to be enabled wherever a device lists it.
  if (has_extension(deviceExtensions, "VK_KHR_portability_subset")) enabled.push_back("VK_KHR_portability_subset");
  d.budget = has_extension(deviceExtensions, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = d.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  features12.bufferDeviceAddress = VK_TRUE;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &features12;
  // Asking for a feature the device lacks makes vkCreateDevice fail, so these two follow the
  // rating; bufferDeviceAddress can be set outright because rate_candidate refuses devices without
  // it.
  features.features.shaderFloat64 = d.fp64 ? VK_TRUE : VK_FALSE;
  features.features.shaderInt64 = chosen.int64 ? VK_TRUE : VK_FALSE;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
  info.ppEnabledExtensionNames = enabled.empty() ? nullptr : enabled.data();
  r = d.vki.vkCreateDevice(d.physical, &info, nullptr, &d.device);
  if (r != VK_SUCCESS) {
    d.device = VK_NULL_HANDLE;
    throw_vk(r, "vkCreateDevice");
  }
#define RV_RESOLVE_DEVICE(name)                                                                 \
  d.vkd.name = reinterpret_cast<PFN_##name>(d.vki.vkGetDeviceProcAddr(d.device, #name));        \
  if (!d.vkd.name) throw Error(-40, "Missing Vulkan device function " #name);
  RV_DEVICE_FUNCTIONS(RV_RESOLVE_DEVICE)
#undef RV_RESOLVE_DEVICE

  d.vkd.vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);
  // The range is 128 bytes, the least push constant size rate_candidate accepts, so no push struct
  // may grow beyond it. The layout has no descriptor sets: buffers reach the shaders as addresses
  // inside the push constants.
  VkPushConstantRange range{};
  range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  range.offset = 0;
  range.size = 128;
  VkPipelineLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &range;
  r = d.vkd.vkCreatePipelineLayout(d.device, &layout, nullptr, &d.pipeline_layout);
  if (r != VK_SUCCESS) {
    d.pipeline_layout = VK_NULL_HANDLE;
    throw_vk(r, "vkCreatePipelineLayout");
  }
}

// Accepts a Device at any stage of bring-up and deletes it as well. Children go before parents:
// pipelines and layout, then the device, then the instance, after waiting for running work to end.
void destroy_device(Device* d) {
  if (!d) return;
  if (d->device) {
    // The table may be half resolved when bring-up failed on its way.
    if (d->vkd.vkDeviceWaitIdle) d->vkd.vkDeviceWaitIdle(d->device);
    if (d->vkd.vkDestroyPipeline)
      for (auto& [key, pipeline] : d->pipelines) d->vkd.vkDestroyPipeline(d->device, pipeline, nullptr);
    d->pipelines.clear();
    if (d->pipeline_layout && d->vkd.vkDestroyPipelineLayout)
      d->vkd.vkDestroyPipelineLayout(d->device, d->pipeline_layout, nullptr);
    // A live device needs its destroy function even when the table never got that far;
    // vkGetDeviceProcAddr is present by then, since init_device completes the instance table
    // before it creates the device.
    auto destroy = d->vkd.vkDestroyDevice
                       ? d->vkd.vkDestroyDevice
                       : reinterpret_cast<PFN_vkDestroyDevice>(d->vki.vkGetDeviceProcAddr(d->device, "vkDestroyDevice"));
    if (destroy) destroy(d->device, nullptr);
  }
  if (d->instance) {
    auto destroy = d->vki.vkDestroyInstance
                       ? d->vki.vkDestroyInstance
                       : resolve_instance<PFN_vkDestroyInstance>(d->instance, "vkDestroyInstance");
    if (destroy) destroy(d->instance, nullptr);
  }
  delete d;
}

// The lock is held through the whole bring-up, so concurrent first calls wait and then share one
// Device. g_device is set only after success; after a failure it stays null and the next call
// tries again.
Device& device() {
  std::lock_guard<std::mutex> hold(g_init_mutex);
  if (g_device) return *g_device;
  std::unique_ptr<Device> fresh(new Device);
  try {
    init_device(*fresh);
  } catch (...) {
    // destroy_device deletes the object itself, so the unique_ptr must let go first or it would be
    // freed twice.
    destroy_device(fresh.release());
    throw;
  }
  g_device = fresh.release();
  return *g_device;
}

}  // namespace rv

/*
 * Runs an SOR solve through two functions looked up by name in the loaded GPU library. TryCudaSOR
 * asks the backend whether the GPU may be used, takes the solver pointer from a cache guarded by
 * one mutex, and makes the call after that mutex is released. Refusals and standard exceptions end
 * as false with a message, so the caller can turn to the CPU.
 */
#include "RoddierCudaSOR.h"

#include <exception>
#include <mutex>

#include "RoddierCudaBackend.h"
#include "vantor_kestrel_abi.h"

namespace {

// The binding belongs to one load of the library: the handle alone could
// come back with the same value after an unload and a new load.
std::mutex g_sorLock;
TLibHandle g_boundHandle = nullptr;
std::uint64_t g_boundGeneration = 0;
roddier_sor_solve_fn g_solve = nullptr;

// The caller must hold g_sorLock; locking it again here would be undefined, as std::mutex is not
// recursive.
void ResetSorExtension() {
  g_boundHandle = nullptr;
  g_boundGeneration = 0;
  g_solve = nullptr;
}

bool BindSorExtension(TLibHandle handle, std::string& message, roddier_sor_solve_fn& solve) {
  std::lock_guard<std::mutex> hold(g_sorLock);
  message.clear();
  solve = nullptr;
  if (!handle) {
    message = "No GPU library is loaded.";
    ResetSorExtension();
    return false;
  }
  const std::uint64_t generation = RoddierGpuLibraryGeneration();
  // With generation 1 cached and a reload giving generation 2 at the same handle, 1 != 2 forces a
  // new lookup.
  if (handle == g_boundHandle && generation == g_boundGeneration && g_solve) {
    solve = g_solve;
    return true;
  }
  // Dropped before the lookup, so a failure below leaves nothing cached and the next call tries
  // again.
  ResetSorExtension();
  auto abi = OrvoGetProc<roddier_sor_abi_fn>(handle, "roddier_sor_abi");
  auto entry = OrvoGetProc<roddier_sor_solve_fn>(handle, "roddier_sor_solve");
  if (!abi || !entry) {
    message = "GPU library has no SOR extension";
    return false;
  }
  if (abi() != VANTOR_SOR_ABI_VERSION) {  // a plain version query, called unmasked
    message = "Unsupported SOR extension ABI";
    return false;
  }
  g_boundHandle = handle;
  g_boundGeneration = generation;
  g_solve = entry;
  solve = entry;
  return true;
}

}  // namespace

bool TryCudaSOR(std::int32_t width, std::int32_t height, const double* source, const std::uint8_t* mask,
                std::int32_t maxIterations, std::int32_t checkInterval, double scale, double omega, double tolerance,
                double* output, std::int32_t& iterations, double& relativeChange, std::string& message) {
  iterations = 0;
  relativeChange = 0;
  message.clear();
  try {
    if (!RoddierGpuUsable(message)) return false;
    roddier_sor_solve_fn solve = nullptr;
    if (!BindSorExtension(RoddierGpuLibraryHandle(), message, solve)) return false;

    char buffer[1024] = {};
    // Locals take the library's results, so the caller's counters stay 0 unless the status is 1.
    std::int32_t sweeps = 0;
    double change = 0;
    std::int32_t status;
    {
      // The inner block restores the exception mask before the message is built.
      TRoddierGpuFpuScope fpu;
      status = solve(width, height, source, mask, maxIterations, checkInterval, scale, omega, tolerance, output,
                     &sweeps, &change, buffer, static_cast<std::int32_t>(sizeof buffer));
    }
    buffer[sizeof buffer - 1] = '\0';  // whatever the library wrote, at most 1023 characters count
    message = buffer;
    if (status != 1) return false;
    iterations = sweeps;
    relativeChange = change;
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

std::string GpuSORBackendName() { return RoddierGpuBackendName(); }

std::string GpuSORPrecisionName() { return RoddierGpuPrecisionName(); }

// Clears the cached pointers only; it does not unload the library.
void RoddierCudaSORFinalize() {
  std::lock_guard<std::mutex> hold(g_sorLock);
  ResetSorExtension();
}

// Exercises the Vulkan driver once in a child process on behalf of the
// backend library (argument: the library's path). A driver that crashes
// kills only this process, one that hangs only delays it; the library
// reads the verdict from how this process ends.
#include <dlfcn.h>

#include "vantor_kestrel_abi.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 1;
  auto available = reinterpret_cast<cuda_is_available_fn>(dlsym(library, "cuda_is_available"));
  if (!available) return 1;
  char name[256] = {};
  double memoryGiB = 0;
  return available(name, sizeof name, &memoryGiB) ? 0 : 1;
}

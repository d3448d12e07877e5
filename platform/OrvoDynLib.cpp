/*
 * Thin wrappers over the dlopen family that report failure by null or false, with the loader's
 * text handed out on loading only.
 */
#include "OrvoDynLib.h"

#include <dlfcn.h>

TLibHandle OrvoLoadLibrary(const std::string& path, std::string* error) {
  dlerror();  // the loader's error text is per thread; start clean
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && error) {
    // dlerror clears its text on return, so one call is kept.
    const char* text = dlerror();
    *error = text ? text : "unknown loader error";
  }
  return handle;
}

void* OrvoGetProcAddress(TLibHandle handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

bool OrvoUnloadLibrary(TLibHandle handle) {
  if (!handle) return false;
  return dlclose(handle) == 0;
}

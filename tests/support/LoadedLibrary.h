#pragma once
// Looks into a shared library that the code under test has loaded, without
// loading it a second time (RTLD_NOLOAD): is it mapped, and what do its
// test-only exports say.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

inline bool LibraryIsMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Calls Name in the already loaded library at Path.
template <class R, class... A>
R CallLoaded(const std::string& path, const char* name, A... args) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) throw std::runtime_error(path + " is not loaded");
  auto fn = reinterpret_cast<R (*)(A...)>(dlsym(h, name));
  if (!fn) {
    dlclose(h);
    throw std::runtime_error(std::string(name) + " not in " + path);
  }
  if constexpr (std::is_void_v<R>) {
    fn(args...);
    dlclose(h);
  } else {
    R r = fn(args...);
    dlclose(h);
    return r;
  }
}

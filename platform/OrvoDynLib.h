#pragma once
// Loading shared libraries at run time and binding their functions by name
// (the program never links the optional libraries it uses).
#include <string>

using TLibHandle = void*;  // nullptr = nothing loaded

// Loads a library by path or soname; nullptr on failure with the loader's
// text in *error (when given).
TLibHandle OrvoLoadLibrary(const std::string& path, std::string* error = nullptr);

// The address of an exported symbol, nullptr when the handle is null or the
// symbol is missing.
void* OrvoGetProcAddress(TLibHandle handle, const char* name);

template <class F>
F OrvoGetProc(TLibHandle handle, const char* name) {
  return reinterpret_cast<F>(OrvoGetProcAddress(handle, name));
}

// Drops one reference; a null handle is ignored. True when it succeeded.
bool OrvoUnloadLibrary(TLibHandle handle);

#pragma once
// The readers of the fuzz targets take paths: each input is written to a
// file of this process's own temporary folder first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "OrvoPlatform.h"

inline std::string FuzzFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvo-fuzz-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(FuzzFolder(), ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return folder;
}

// Writes the input to FuzzFolder() + Name and returns that path.
inline std::string FuzzFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzFolder() + name;
  if (!OrvoWriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  return path;
}

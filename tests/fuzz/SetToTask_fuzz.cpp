// A multi-plane set turned into its task file and the task back into a set:
// the conversion succeeds with a task file the task reader takes (or refuses
// with its own error), or fails with a reason. Two image files lie beside
// the set so that its image sections can name existing files.
#include <cstdlib>

#include "DiffractionTask.h"
#include "FuzzInput.h"
#include "OrvoIniFile.h"
#include "RoddierSetFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool images = [] {
    FuzzFile("a.fits", reinterpret_cast<const std::uint8_t*>("a"), 1);
    FuzzFile("b.fits", reinterpret_cast<const std::uint8_t*>("b"), 1);
    return true;
  }();
  (void)images;
  TOrvoIniFile set;
  set.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string folder = FuzzFolder();
  const std::string taskFile = folder + "set.mpd";
  std::string error;
  if (!RoddierSetToTask(set, folder, taskFile, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  TDiffractionTaskData task;
  try {
    task = LoadDiffractionTask(taskFile);
  } catch (const EOrvoError&) {
    return 0;
  }
  if (task.Planes.size() < 2) std::abort();
  TOrvoIniFile back;
  RoddierSetFromTask(taskFile, back, folder);
  if (back.ReadInteger("Images", "Count", 0) != static_cast<int>(task.Planes.size())) std::abort();
  return 0;
}

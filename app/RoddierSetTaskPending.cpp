// Seam of the set file: the multi-plane task file is not part of the program
// yet. Until it is, the "task" made from a multi-plane set is a copy of the
// set with absolute image paths, and saving copies the set's multi-plane
// sections and images back from it, so that such a set survives being
// opened and saved (also under another name). The module that brings the
// task file replaces these two routines.
#include <cstdio>

#include "OrvoText.h"
#include "RoddierSetFile.h"

namespace {
constexpr std::string_view kCarriedSections[] = {"MultiPlaneOptions", "MultiPlaneMeasurement"};
}  // namespace

bool RoddierSetToTask(const TOrvoIniFile& setIni, std::string_view setFolder, const std::string& taskFile,
                      std::string& error) {
  error.clear();
  try {
    std::remove(taskFile.c_str());
    TOrvoIniFile copy;
    for (std::string_view section : kCarriedSections) copy.CopySectionFrom(setIni, section);
    std::vector<std::string> paths, extras;
    for (int n : RoddierSetImageNumbers(setIni)) {
      const std::string section = "Image" + IntToStr(n);
      const std::string file = Trim(setIni.ReadString(section, "File", ""));
      if (file.empty()) continue;
      paths.push_back(RoddierSetResolvePath(setFolder, file));
      std::vector<std::string> parts;
      for (std::string_view key : RoddierSetPlaneKeys)
        if (setIni.ValueExists(section, key))
          parts.push_back(std::string(key) + "=" + setIni.ReadString(section, key, ""));
      extras.push_back(JoinStrings(parts, ";"));
    }
    RoddierSetWriteImages(copy, {}, paths, extras);
    copy.SaveToFile(taskFile);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void RoddierSetFromTask(const std::string& taskFile, TOrvoIniFile& setIni, std::string_view setFolder) {
  const TOrvoIniFile copy(taskFile);
  setIni.WriteString("Set", "Method", "multiplane");
  for (std::string_view section : kCarriedSections) {
    setIni.EraseSection(section);
    setIni.CopySectionFrom(copy, section);
  }
  std::vector<std::string> paths, extras;
  for (int n : RoddierSetImageNumbers(copy)) {
    const std::string section = "Image" + IntToStr(n);
    const std::string file = Trim(copy.ReadString(section, "File", ""));
    if (file.empty()) continue;
    paths.push_back(file);
    std::vector<std::string> parts;
    for (std::string_view key : RoddierSetPlaneKeys)
      if (copy.ValueExists(section, key)) parts.push_back(std::string(key) + "=" + copy.ReadString(section, key, ""));
    extras.push_back(JoinStrings(parts, ";"));
  }
  RoddierSetWriteImages(setIni, setFolder, paths, extras);
}

/*
 * Merges in two passes from the old INI into the new one. The first copies whole sections that are
 * neither owned, numbered image sections nor already present. The second indexes the old image
 * sections by the file they name and fills gaps in the new image sections from the matching one.
 * Matching goes by file because an image's number may change between the two versions. Values
 * already in the new INI are not overwritten.
 */
#include "OrvoIniKeep.h"

#include <algorithm>
#include <set>

#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {
// Trimmed, joined to the base folder when relative, made absolute; letter
// case kept (the caller decides how to compare).
std::string NormaliseImagePath(std::string_view file, std::string_view baseDir) {
  std::string path = Trim(file);
  // An empty name must not be joined to the base folder, which would make it a path; callers skip
  // sections whose path is empty.
  if (path.empty()) return path;
  if (path[0] != '/' && !baseDir.empty()) path = OrvoIncludeTrailingSlash(baseDir) + path;
  return OrvoExpandFileName(path);
}

struct TOldImage {
  std::string Exact;
  std::string Lower;
  std::string Section;
};
}  // namespace

bool OrvoSectionMatches(std::string_view section, std::string_view pattern) {
  // The empty test comes first because back() needs at least one character.
  if (pattern.empty() || pattern.back() != '#') return SameText(section, pattern);
  const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
  // Demands at least one character after the prefix, since all_of is true for an empty range.
  if (section.size() <= prefix.size() || !SameText(section.substr(0, prefix.size()), prefix)) return false;
  return std::all_of(section.begin() + static_cast<std::ptrdiff_t>(prefix.size()), section.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void OrvoKeepForeignKeys(const TOrvoIniFile* oldIni, TOrvoIniFile* newIni,
                         const std::vector<std::string>& ownSections, std::string_view imagePrefix,
                         const std::vector<std::string>& ownImageKeys, std::string_view baseDir) {
  if (!oldIni || !newIni) return;
  const std::string imagePattern = std::string(imagePrefix) + "#";
  const std::vector<std::string> oldSections = oldIni->ReadSections();

  for (const std::string& section : oldSections) {
    const bool own = std::any_of(ownSections.begin(), ownSections.end(),
                                 [&](const std::string& p) { return OrvoSectionMatches(section, p); });
    // Image sections are left to the second pass: copied by name, "Image3" could bring back an
    // image the new set no longer has.
    if (own || OrvoSectionMatches(section, imagePattern) || newIni->SectionExists(section)) continue;
    newIni->CopySectionFrom(*oldIni, section);
  }

  std::vector<TOldImage> index;
  for (const std::string& section : oldSections) {
    if (!OrvoSectionMatches(section, imagePattern)) continue;
    const std::string exact = NormaliseImagePath(oldIni->ReadString(section, "File", ""), baseDir);
    if (exact.empty()) continue;
    // The first old section naming a file wins, later ones with the same path are ignored.
    if (std::any_of(index.begin(), index.end(), [&](const TOldImage& i) { return i.Exact == exact; })) continue;
    index.push_back(TOldImage{exact, LowerCase(exact), section});
  }
  // Lower-cased paths that stand for several different files of the old set.
  std::set<std::string> ambiguous;
  for (size_t i = 0; i < index.size(); ++i)
    for (size_t j = i + 1; j < index.size(); ++j)
      if (index[i].Lower == index[j].Lower) ambiguous.insert(index[i].Lower);

  // The names are a copy, so adding keys to newIni inside the loop does not disturb it.
  for (const std::string& section : newIni->ReadSections()) {
    if (!OrvoSectionMatches(section, imagePattern)) continue;
    const std::string exact = NormaliseImagePath(newIni->ReadString(section, "File", ""), baseDir);
    if (exact.empty()) continue;
    const std::string lower = LowerCase(exact);
    // If the old set holds "/d/A.tif" and "/d/a.tif", a new "/d/A.tif" takes keys from the former
    // only, and "/d/A.TIF" finds no match. With just one of them in the old set, any letter case
    // matches.
    const bool byExact = ambiguous.count(lower) > 0;
    auto it = std::find_if(index.begin(), index.end(), [&](const TOldImage& i) {
      return byExact ? i.Exact == exact : i.Lower == lower;
    });
    if (it == index.end()) continue;
    for (const std::string& key : oldIni->ReadSection(it->Section)) {
      if (newIni->ValueExists(section, key)) continue;
      // An owned key absent from the new section stays absent, so the old value does not return.
      if (std::any_of(ownImageKeys.begin(), ownImageKeys.end(),
                      [&](const std::string& own) { return SameText(own, key); }))
        continue;
      // The old section's name may differ from the new one ("Image3" -> "Image1").
      newIni->CopyKeyFrom(*oldIni, it->Section, key, section);
    }
  }
}

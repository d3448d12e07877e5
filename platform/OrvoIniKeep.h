#pragma once
// Carries the content of other programs over from the old version of a shared
// INI file (a set file) into the freshly built new version before that is
// written: whole sections the writer does not own, and in numbered image
// sections ("Image1", "Image2", ...) the keys it does not own, matched by the
// image file the section names in its "File" key.
#include <string>
#include <string_view>
#include <vector>

#include "OrvoIniFile.h"

// Case-insensitive name match; a pattern ending in "#" stands for its text
// followed by one or more decimal digits and nothing else ("Plane#" matches
// "Plane1" and "plane12", not "Plane", "Plane1a" or "Planes").
bool OrvoSectionMatches(std::string_view section, std::string_view pattern);

// Changes NewIni in memory; nothing happens when either is null.
// - A section of OldIni that matches none of OwnSections, is no image section
//   and is missing in NewIni is copied whole.
// - An image section of NewIni receives the keys of the old image section
//   naming the same file (the first one when several do) that it lacks and
//   that are none of OwnImageKeys. Paths are compared trimmed, made absolute
//   against BaseDir and lower-cased; only where the old file holds image
//   paths that differ in letter case alone (different files here) are those
//   compared exactly.
void OrvoKeepForeignKeys(const TOrvoIniFile* oldIni, TOrvoIniFile* newIni,
                         const std::vector<std::string>& ownSections, std::string_view imagePrefix,
                         const std::vector<std::string>& ownImageKeys, std::string_view baseDir);

// File lists of the suite calibration interface: summary and INI storage.
#include <filesystem>

#include "FrameCalibration.h"
#include "OrvoCalibrationSuite.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace fs = std::filesystem;

// Carries the user's lists of calibration files between the dialog-style form, with one dark file
// in its own field, and INI keys, and sums them up in a short text. OrvoCalibAll and
// OrvoCalibSplit join and part that single dark, and the INI functions therefore number darks from
// 2. Writing and reading must agree on key names, first numbers and base folder for the lists to
// come back unchanged. The casts between the two kind enums rest on this check of their values.
static_assert(static_cast<int>(ockDark) == cfkDark && static_cast<int>(ockFlat) == cfkFlat &&
                  static_cast<int>(ockFlatDark) == cfkFlatDark && static_cast<int>(ockBias) == cfkBias &&
                  kOrvoCalibKindCount == kCalibrationFrameKindCount,
              "the suite's kinds are the program's frame kinds");

namespace {

// Dark1 is left to the caller (the dark file of its own field).
int FirstKeyNumber(TOrvoCalibKind kind) { return kind == ockDark ? 2 : 1; }

// Works on the path text without following links: folder /a/b and file /a/c/x.fit give ../c/x.fit.
// If no relative form exists, the full path is stored instead.
std::string RelativeToFolder(const std::string& folder, const std::string& path) {
  const std::string base = OrvoIncludeTrailingSlash(OrvoExpandFileName(folder));
  const std::string full = OrvoExpandFileName(path);
  if (full.empty()) return path;
  const std::string relative = fs::path(full).lexically_relative(base).string();
  return relative.empty() ? full : relative;
}

// Backslashes become slashes first, so that the test for a leading slash also sees values written
// with them. An absolute value ignores the base folder.
std::string PathFromValue(const std::string& value, const std::string& baseFolder) {
  std::string path = StringReplaceAll(Trim(value), "\\", "/");
  if (path.empty()) return {};
  if (!baseFolder.empty() && path.front() != '/') path = OrvoIncludeTrailingSlash(baseFolder) + path;
  return OrvoExpandFileName(path);
}

}  // namespace

std::string OrvoCalibKindName(TOrvoCalibKind kind) {
  return CalibrationFrameKindName(static_cast<TCalibrationFrameKind>(kind));
}

std::string OrvoCalibKindKey(TOrvoCalibKind kind) {
  return CalibrationFrameKindKey(static_cast<TCalibrationFrameKind>(kind));
}

TOrvoCalibFiles OrvoCalibAll(const std::string& darkFile, const TOrvoCalibFiles& files) {
  TOrvoCalibFiles all = files;
  if (!Trim(darkFile).empty()) {
    TStringArray& darks = all.Files[ockDark];
    darks.insert(darks.begin(), darkFile);
  }
  return all;
}

// The split is done on the copy in rest, so files keeps its first dark. With no darks, darkFile
// comes back empty rather than keeping an old value.
void OrvoCalibSplit(const TOrvoCalibFiles& files, std::string& darkFile, TOrvoCalibFiles& rest) {
  rest = files;
  darkFile.clear();
  TStringArray& darks = rest.Files[ockDark];
  if (darks.empty()) return;
  darkFile = darks.front();
  darks.erase(darks.begin());
}

int OrvoCalibCount(const TOrvoCalibFiles& files) {
  std::size_t n = 0;
  for (const TStringArray& list : files.Files) n += list.size();
  return static_cast<int>(n);
}

bool OrvoCalibSame(const TOrvoCalibFiles& a, const TOrvoCalibFiles& b) { return a.Files == b.Files; }

std::string OrvoCalibSummary(const std::string& darkFile, const TOrvoCalibFiles& files) {
  const TOrvoCalibFiles all = OrvoCalibAll(darkFile, files);
  const int total = OrvoCalibCount(all);
  if (total == 0) return "not chosen";
  // Only a lone dark is shown by its file name; a lone flat reads "flat 1 file(s)".
  if (total == 1 && all.Files[ockDark].size() == 1) return ExtractFileName(all.Files[ockDark][0]);
  std::vector<std::string> pieces;
  for (TOrvoCalibKind kind : kOrvoCalibKinds)
    if (!all.Files[kind].empty())
      pieces.push_back(LowerCase(OrvoCalibKindKey(kind)) + " " +
                       IntToStr(static_cast<long long>(all.Files[kind].size())));
  std::string text = JoinStrings(pieces, ", ");
  // The lowercased key has no space. Each kind adds at most one piece, so replacing a single match
  // is enough.
  const std::size_t at = text.find("flatdark");
  if (at != std::string::npos) text.replace(at, 8, "flat dark");
  return text + " file(s)";
}

void WriteOrvoCalibIni(TOrvoIniFile& ini, const std::string& section, const std::string& baseFolder,
                       const TOrvoCalibFiles& files) {
  for (TOrvoCalibKind kind : kOrvoCalibKinds) {
    const TStringArray& list = files.Files[kind];
    const std::string kindKey = OrvoCalibKindKey(kind);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string key = kindKey + IntToStr(static_cast<long long>(i) + FirstKeyNumber(kind));
      ini.WriteString(section, key, baseFolder.empty() ? list[i] : RelativeToFolder(baseFolder, list[i]));
    }
    // A shorter list leaves no keys of the files it no longer holds: a later
    // read, or a longer list written later, would bring them back.
    const long long next = static_cast<long long>(list.size()) + FirstKeyNumber(kind);
    for (const std::string& key : ini.ReadSection(section)) {
      // The length test guarantees at least one character after the prefix, which the digits[0]
      // test below needs.
      if (key.size() <= kindKey.size() || !SameText(std::string_view(key).substr(0, kindKey.size()), kindKey)) continue;
      const std::string digits = key.substr(kindKey.size());
      long long n = 0;
      // Only the numbers a read looks for: decimal, without a leading zero.
      if (digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      // With two darks the keys written are Dark2 and Dark3, next is 4, and Dark4 upwards goes. An
      // empty dark list gives next = 2, so the caller's Dark1 survives.
      if (TryStrToInt64(digits, n) && n >= next) ini.DeleteKey(section, key);
    }
  }
}

void ReadOrvoCalibIni(const TOrvoIniFile& ini, const std::string& section, const std::string& baseFolder,
                      TOrvoCalibFiles& files) {
  files = TOrvoCalibFiles{};
  for (TOrvoCalibKind kind : kOrvoCalibKinds)
    for (int n = FirstKeyNumber(kind); n < 10000; ++n) {
      // Numbers must run without a gap, since the first empty value ends the kind and later keys
      // are not looked at. The bound stops the search after number 9999.
      const std::string value = ini.ReadString(section, OrvoCalibKindKey(kind) + IntToStr(n), "");
      if (value.empty()) break;
      files.Files[kind].push_back(PathFromValue(value, baseFolder));
    }
}

double OrvoFileExposures(const std::string& fileName) { return OrvoImageExposures(fileName); }

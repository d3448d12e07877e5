/*
 * Keeps the process-wide calibration settings, their master caches and the INI file that stores
 * them. Two copies of the settings live in one state behind one mutex: those in effect, and the
 * user's own, whose lists survive while an opened set imposes others. The setters that take whole
 * settings compare the new lists with those in effect and drop both caches when they differ, so
 * masters do not outlive the lists they came from. Loading goes through the ordinary setter, and
 * saving works on a snapshot taken under the lock, so the settings file is read and written
 * outside it.
 */
#include "FrameCalibration.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "FrameCalibrationState.h"
#include "OrvoError.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

extern char** environ;

namespace {

const char* const kSection = "FrameCalibration";
const char* const kFileName = "FrameCalibration.ini";

TFrameCalibrationState gState;

// Assigning fresh sets drops the planes and also resets Valid and Signature. The caller must hold
// CalibrationLock.
void ClearMasterSets() {
  gState.MonoMasters = TMasterSet{};
  gState.ColourMasters = TMasterSet{};
}

std::string ShowLineBreaks(const std::string& text) {
  return StringReplaceAll(StringReplaceAll(text, "\r", "\\r"), "\n", "\\n");
}

// Entry indexes 1..Count that the section holds for Prefix, ascending; a key
// counts only in its canonical form (Prefix + decimal index). Looking at the
// keys present keeps a huge count from turning into a huge loop.
std::vector<int> EntryIndexes(const TOrvoIniFile& ini, const std::string& prefix, int count) {
  // The set sorts by number, so entry 10 follows entry 2, and merges keys that differ only in
  // letter case.
  std::set<int> found;
  for (const std::string& key : ini.ReadSection(kSection)) {
    if (key.size() <= prefix.size() || !StartsText(prefix, key)) continue;
    const std::string rest = key.substr(prefix.size());
    int index = 0;
    // For the prefix "Flat" the key "FlatDark1" leaves "Dark1", which is no number, so flat darks
    // stay out of the flat list. "Dark01" leaves "01", which is not the text of 1, and is skipped
    // too.
    if (!TryStrToInt(rest, index) || IntToStr(index) != rest) continue;
    if (index >= 1 && index <= count) found.insert(index);
  }
  return {found.begin(), found.end()};
}

}  // namespace

// The mutex is not recursive: a caller that holds it must not call the getters, setters or the
// save function here, which lock it themselves.
std::mutex& CalibrationLock() {
  static std::mutex lock;
  return lock;
}

// Takes no lock itself; the reference may be used only while the caller holds CalibrationLock.
TFrameCalibrationState& CalibrationStateLocked() { return gState; }

std::string CalibrationFrameKindName(TCalibrationFrameKind kind) {
  switch (kind) {
    case cfkDark:
      return "Dark";
    case cfkFlat:
      return "Flat";
    case cfkFlatDark:
      return "Flat dark";
    case cfkBias:
      return "Bias (offset)";
  }
  return "";
}

// These texts are part of the file format: changing one would orphan the lists already stored
// under it.
std::string CalibrationFrameKindKey(TCalibrationFrameKind kind) {
  switch (kind) {
    case cfkDark:
      return "Dark";
    case cfkFlat:
      return "Flat";
    case cfkFlatDark:
      return "FlatDark";
    case cfkBias:
      return "Bias";
  }
  return "";
}

void FrameCalibrationInit() {
  std::lock_guard<std::mutex> guard(CalibrationLock());
  gState = TFrameCalibrationState{};
}

void FrameCalibrationDone() { FrameCalibrationInit(); }

TFrameCalibrationSettings GetFrameCalibration() {
  std::lock_guard<std::mutex> guard(CalibrationLock());
  return gState.CurrentSettings;
}

void SetFrameCalibration(const TFrameCalibrationSettings& settings) {
  std::lock_guard<std::mutex> guard(CalibrationLock());
  if (!SameFrameCalibrationFiles(settings, gState.CurrentSettings)) ClearMasterSets();
  gState.CurrentSettings = settings;
  gState.UserSettings = settings;
  gState.SetSettingsActive = false;
}

// UserSettings is only read here, which lets a later call without set files bring the user's lists
// back. With useSetFiles false, the lists passed in are ignored.
void SetFrameCalibrationOfSet(const TFrameCalibrationSettings& settings, bool useSetFiles) {
  std::lock_guard<std::mutex> guard(CalibrationLock());
  TFrameCalibrationSettings next = settings;
  if (!useSetFiles) next.Files = gState.UserSettings.Files;
  if (!SameFrameCalibrationFiles(next, gState.CurrentSettings)) ClearMasterSets();
  gState.CurrentSettings = std::move(next);
  gState.SetSettingsActive = useSetFiles;
}

void SetFrameCalibrationEnabled(bool value) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(CalibrationLock());
    changed = gState.CurrentSettings.Enabled != value;
    gState.CurrentSettings.Enabled = value;
  }
  // The lock is released by now because SaveFrameCalibrationSettings takes it again; saving inside
  // the block would lock the same mutex twice.
  if (!changed) return;
  try {
    SaveFrameCalibrationSettings();
  } catch (...) {
    // The switch stays in effect for this session.
  }
}

bool HasCalibrationFiles(const TFrameCalibrationSettings& settings) {
  return !settings.Files[cfkDark].empty() || !settings.Files[cfkFlat].empty() || !settings.Files[cfkBias].empty();
}

bool FrameCalibrationAvailable() {
  std::lock_guard<std::mutex> guard(CalibrationLock());
  return HasCalibrationFiles(gState.CurrentSettings);
}

bool SameFrameCalibrationFiles(const TFrameCalibrationSettings& a, const TFrameCalibrationSettings& b) {
  return a.Files == b.Files;
}

std::string FrameCalibrationSettingsFile() {
  const std::string path = OrvoProgramDataDir("") + kFileName;
  const std::vector<std::string> older = {OrvoAppConfigDir() + kFileName, OrvoLegacyConfigDir("Vendral") + kFileName};
  OrvoTakeOverFile(path, older);
  return path;
}

bool CalibrationTestEnvironment() {
  // Each entry reads NAME=value, so a match at its start tests the name.
  for (char** entry = environ; entry && *entry; ++entry)
    if (StartsText("RODDIER_TEST_", *entry)) return true;
  return false;
}

void LoadFrameCalibrationSettings() {
  if (CalibrationTestEnvironment()) return;
  try {
    const std::string path = FrameCalibrationSettingsFile();
    if (!OrvoFileExists(path)) return;
    const TOrvoIniFile ini(path);
    // Filled completely before SetFrameCalibration sees it, so an exception midway cannot put half
    // a configuration into effect.
    TFrameCalibrationSettings settings;
    settings.Enabled = ini.ReadBool(kSection, "Enabled", false);
    for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
      const std::string prefix = CalibrationFrameKindKey(kind);
      const int count = ini.ReadInteger(kSection, prefix + "Count", 0);
      for (int index : EntryIndexes(ini, prefix, count)) {
        std::string entry = ini.ReadString(kSection, prefix + IntToStr(index), "");
        // Blank entries and gaps close up: with DarkCount=3 and only Dark1 and Dark3 present, the
        // list gets two files in that order.
        if (!entry.empty()) settings.Files[kind].push_back(std::move(entry));
      }
    }
    SetFrameCalibration(settings);
  } catch (...) {
    // A damaged or unreadable file leaves the settings as they were.
  }
}

void SaveFrameCalibrationSettings() {
  if (CalibrationTestEnvironment()) return;
  TFrameCalibrationSettings settings;
  {
    // One snapshot: the switch and the lists of the same moment.
    std::lock_guard<std::mutex> guard(CalibrationLock());
    settings = gState.CurrentSettings;
    if (gState.SetSettingsActive) settings.Files = gState.UserSettings.Files;
  }
  // An INI value ends at the line end: such a path would come back as two
  // broken lines, so nothing is written.
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds)
    for (const std::string& file : settings.Files[kind])
      if (file.find_first_of("\r\n") != std::string::npos)
        throw EOrvoError("The " + LowerCase(CalibrationFrameKindName(kind)) + " file \"" + ShowLineBreaks(file) +
                         "\" has a line break in its path and cannot be stored in " + kFileName + ".");

  // The program data folder, created by FrameCalibrationSettingsFile.
  const std::string path = FrameCalibrationSettingsFile();
  TOrvoIniFile ini(path);
  // Removes the numbered keys of a longer earlier list: going from three darks to one would
  // otherwise leave Dark2 and Dark3 in the section.
  ini.EraseSection(kSection);
  ini.WriteBool(kSection, "Enabled", settings.Enabled);
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    const std::string prefix = CalibrationFrameKindKey(kind);
    const auto& files = settings.Files[kind];
    ini.WriteInteger(kSection, prefix + "Count", static_cast<long long>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) ini.WriteString(kSection, prefix + IntToStr(i + 1), files[i]);
  }
  // Written beside the file and renamed over it, so an interrupted write
  // cannot leave a truncated settings file.
  const std::string temp = path + ".tmp";
  ini.SaveToFile(temp);
  std::string error;
  if (!OrvoCommitFile(temp, path, error)) throw EOrvoError(error);
}

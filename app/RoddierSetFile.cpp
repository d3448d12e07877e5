/*
 * Translates between a set's ini sections and what each method works with: an image pair, a list
 * of frame lines, a multi-plane task file or lists of calibration frames. The methods share the
 * numbered ImageN sections, which are rewritten in one place, RoddierSetWriteImages. Paths below
 * the set's folder are stored relative to it and resolved against it on reading. The write
 * functions change only the ini in memory; RoddierSetCommit then puts it on disk by way of a
 * temporary file. Most failures come back as false with a message, but RoddierSetFromTask throws
 * when its task file is gone.
 */
#include "RoddierSetFile.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "DiffractionTask.h"
#include "LargerAnalysisSetKeys.h"
#include "OrvoIniKeep.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierCalibration.h"

// The order must match TRoddierSetMethod, because RoddierSetMethodOf casts the index found here
// straight to the enum. Entries are lower case since the word from the file is lowered before
// comparing.
const std::array<std::string_view, 4> RoddierSetMethodKeys = {"pair", "multiframe", "fullframe", "multiplane"};
// The position of a key is the index passed to TRoddierSetCalibFiles::List, so both have to change
// together.
const std::array<std::string_view, 4> RoddierSetCalibKeys = {"Dark", "Flat", "FlatDark", "Bias"};
// These keys have the same names in a set's ImageN and a task's PlaneN sections and are copied as
// text in both directions.
const std::array<std::string_view, 6> RoddierSetPlaneKeys = {"Use",    "PositionMm",      "PositionSource",
                                                             "Weight", "PositionSigmaMm", "WavelengthNm"};
// Copied as text between set and task. Obstruction and autocollimation are not listed because they
// need converting or normalising on the way.
const std::array<std::string_view, 5> RoddierSetInstrumentKeys = {"ApertureMm", "FocalLengthMm", "PixelSizeUm",
                                                                  "Binning", "WavelengthNm"};

namespace {

constexpr std::string_view kImages = "Images";
constexpr std::string_view kCalibration = "Calibration";

std::string ImageSection(int n) { return "Image" + IntToStr(n); }

}  // namespace

// An index outside 0 to 2 falls to Bias, so callers must stay within the range of
// RoddierSetCalibKeys.
std::vector<std::string>& TRoddierSetCalibFiles::List(int index) {
  switch (index) {
    case 0: return Dark;
    case 1: return Flat;
    case 2: return FlatDark;
    default: return Bias;
  }
}

const std::vector<std::string>& TRoddierSetCalibFiles::List(int index) const {
  // Casting const away is harmless here: the other overload only selects a member, and the
  // reference becomes const again on return.
  return const_cast<TRoddierSetCalibFiles*>(this)->List(index);
}

// ---------------------------------------------------------------------------
// Numbers and paths

std::string RoddierSetFloat(double value) { return FloatToStr(value); }

// Accepts a decimal comma as well as a point, so "0,5" reads as 0.5. A comma is never a thousands
// separator: "1,234" is read as 1.234.
bool RoddierSetTryFloat(std::string_view text, double& value) {
  std::string s = Trim(text);
  std::replace(s.begin(), s.end(), ',', '.');
  return TryStrToFloat(s, value, false);
}

// Text that is not a number comes back trimmed rather than replaced by 0, so what the user typed
// is not lost.
std::string RoddierSetNumberText(std::string_view text) {
  double value = 0;
  return RoddierSetTryFloat(text, value) ? RoddierSetFloat(value) : Trim(text);
}

// Checks the instrument keys that are present, one at a time, and stops at the first that fails.
// Absent keys are not an error.
bool RoddierSetCheckInstrument(const TOrvoIniFile& ini, std::string& error) {
  error.clear();
  struct TKey {
    const char* Key;
    double TRoddierInstrument::*Field;
  };
  static const TKey keys[] = {
      {"ApertureMm", &TRoddierInstrument::ApertureMm},     {"FocalLengthMm", &TRoddierInstrument::FocalLengthMm},
      {"PixelSizeUm", &TRoddierInstrument::PixelSizeUm},   {"Binning", &TRoddierInstrument::Binning},
      {"WavelengthNm", &TRoddierInstrument::WavelengthNm}, {"DefocusMm", &TRoddierInstrument::DefocusMm},
  };
  for (const TKey& k : keys) {
    if (!ini.ValueExists("Instrument", k.Key)) continue;
    const std::string text = Trim(ini.ReadString("Instrument", k.Key, ""));
    double value = 0.0;
    // An empty DefocusMm is allowed and keeps the value 0. The field pointer identifies that key,
    // so the exception does not extend to the others.
    if (!(text.empty() && k.Field == &TRoddierInstrument::DefocusMm) && !RoddierSetTryFloat(text, value))
      value = std::numeric_limits<double>::quiet_NaN();  // unreadable: fails as NaN
    // A valid instrument with this one field from the set: the message is
    // that of the field.
    TRoddierInstrument instrument{200.0, 1000.0, 5.0, 1.0, 550.0, 0.0};
    instrument.*k.Field = value;
    if (!ValidateInstrument(instrument, error)) return false;
  }
  return true;
}

// Checks only the sections of the set's own method; leftovers of another method are ignored. An
// unknown method word passes with an empty report, as there is no section to check it against, and
// a pair has no keys checked here.
bool RoddierSetCheckAnalysisKeys(const TOrvoIniFile& ini, TSetKeyReport& report) {
  report = TSetKeyReport{};
  TRoddierSetMethod method = smPair;
  if (!RoddierSetMethodOf(ini, method)) return true;
  switch (method) {
    case smMultiFrame: {
      TMultiFrameOptions options = DefaultMultiFrameOptions();
      ReadMultiFrameSetOptions(ini.ReadSectionLines("MultiFrame"), options, report);
      break;
    }
    case smFullFrame: {
      // Two stages feed the same report: the first collects the key texts, the second converts the
      // detection texts to options. The values themselves are discarded, since only the report
      // matters here.
      TFullFrameDetectionTexts texts;
      int preselect = -1, model = -1;
      ReadFullFrameSetKeys(ini.ReadSectionLines("FullFrame"), texts, preselect, model, report);
      FullFrameDetectionOptionsFrom(texts, report);
      break;
    }
    case smMultiPlane: CheckDiffractionTaskOptions(ini, "MultiPlaneOptions", report); break;
    case smPair: break;
  }
  return report.Ok();
}

// An empty or absolute path is returned exactly as stored. With the folder "/data/set",
// "img/a.fit" is expanded from "/data/set/img/a.fit"; without a folder, the stored path is
// expanded on its own.
std::string RoddierSetResolvePath(std::string_view setFolder, std::string_view storedPath) {
  if (storedPath.empty() || storedPath[0] == '/') return std::string(storedPath);
  if (setFolder.empty()) return OrvoExpandFileName(storedPath);
  return OrvoExpandFileName(OrvoIncludeTrailingSlash(setFolder) + std::string(storedPath));
}

// Shortens only paths that lie below the set's folder; others come back as given, not in expanded
// form. With the folder "/data/set", "/data/set/img/a.fit" becomes "img/a.fit".
std::string RoddierSetRelativePath(std::string_view setFolder, std::string_view path) {
  if (setFolder.empty() || path.empty()) return std::string(path);
  const std::string absolutePath = OrvoExpandFileName(path);
  // The trailing slash keeps a sibling from matching: "/data/set2/a.fit" does not begin with
  // "/data/set/".
  const std::string folder = OrvoIncludeTrailingSlash(OrvoExpandFileName(setFolder));
  if (absolutePath.size() > folder.size() && absolutePath.compare(0, folder.size(), folder) == 0)
    return absolutePath.substr(folder.size());
  return std::string(path);
}

// ---------------------------------------------------------------------------
// Method and images

bool RoddierSetMethodOf(const TOrvoIniFile& ini, TRoddierSetMethod& method) {
  // A missing key and a blank value both mean a pair. An unknown word also sets smPair but returns
  // false, so the caller can tell the two cases apart.
  std::string word = LowerCase(Trim(ini.ReadString("Set", "Method", "pair")));
  if (word.empty()) word = "pair";
  for (size_t i = 0; i < RoddierSetMethodKeys.size(); ++i)
    if (word == RoddierSetMethodKeys[i]) {
      method = static_cast<TRoddierSetMethod>(i);
      return true;
    }
  method = smPair;
  return false;
}

std::vector<int> RoddierSetImageNumbers(const TOrvoIniFile& ini) { return IniSectionNumbers(ini, kImages, "Image"); }

// Images with a stated side are placed first, and those without one then fill the gaps in file
// order. With a (no side), b (intra) and c (no side), b becomes INTRA, a becomes EXTRA and c is
// left out. A second image for a side already taken is ignored, as is one with an unrecognised
// side. Existence is checked last, so the paths may be filled in even when the result is false.
bool RoddierSetReadPair(const TOrvoIniFile& ini, std::string_view setFolder, std::string& intraPath,
                        std::string& extraPath, std::string& error) {
  intraPath.clear();
  extraPath.clear();
  error.clear();
  // Held back until the loop ends, because a later image may still claim a side explicitly.
  std::vector<std::string> unsided;
  for (int n : RoddierSetImageNumbers(ini)) {
    const std::string section = ImageSection(n);
    const std::string file = Trim(ini.ReadString(section, "File", ""));
    if (file.empty()) continue;
    const std::string path = RoddierSetResolvePath(setFolder, file);
    const std::string side = LowerCase(Trim(ini.ReadString(section, "Side", "")));
    if (side == "intra") {
      if (intraPath.empty()) intraPath = path;
    } else if (side == "extra") {
      if (extraPath.empty()) extraPath = path;
    } else if (side.empty()) {
      unsided.push_back(path);
    }
  }
  for (const std::string& path : unsided) {
    if (intraPath.empty())
      intraPath = path;
    else if (extraPath.empty())
      extraPath = path;
  }
  if (intraPath.empty())
    error = "the set has no INTRA image";
  else if (extraPath.empty())
    error = "the set has no EXTRA image";
  else if (!OrvoFileExists(intraPath))
    error = "INTRA image not found: " + intraPath;
  else if (!OrvoFileExists(extraPath))
    error = "EXTRA image not found: " + extraPath;
  return error.empty();
}

void RoddierSetWritePair(TOrvoIniFile& ini, std::string_view setFolder, const std::string& intraPath,
                         const std::string& extraPath) {
  RoddierSetWriteImages(ini, setFolder, {intraPath, extraPath}, {"Side=intra", "Side=extra"});
}

// Produces one INTRA or EXTRA line per image, followed by the lines that qualify it. An image with
// Side=intra, DefocusMm=2 and PairId=1 gives "INTRA path", "DEFOCUS 2", "PAIR 1". Unlike the pair
// reader, it rejects an image without a valid side. After an early failure, lines still holds the
// images read up to then.
bool RoddierSetReadFrames(const TOrvoIniFile& ini, std::string_view setFolder, std::vector<std::string>& lines,
                          std::string& error) {
  lines.clear();
  error.clear();
  bool haveIntra = false, haveExtra = false;
  for (int n : RoddierSetImageNumbers(ini)) {
    const std::string section = ImageSection(n);
    const std::string file = Trim(ini.ReadString(section, "File", ""));
    if (file.empty()) continue;
    const std::string path = RoddierSetResolvePath(setFolder, file);
    if (!OrvoFileExists(path)) {
      error = "image not found: " + path;
      return false;
    }
    const std::string side = LowerCase(Trim(ini.ReadString(section, "Side", "")));
    if (side == "intra") {
      lines.push_back("INTRA " + path);
      haveIntra = true;
    } else if (side == "extra") {
      lines.push_back("EXTRA " + path);
      haveExtra = true;
    } else {
      error = "Image" + IntToStr(n) + ": Side must be intra or extra";
      return false;
    }
    double value = 0;
    const std::string defocus = Trim(ini.ReadString(section, "DefocusMm", ""));
    // A zero or unreadable defocus gives no line, the same as an absent key. Negative values pass,
    // whereas the disc diameter below must be positive.
    if (!defocus.empty() && RoddierSetTryFloat(defocus, value) && value != 0)
      lines.push_back("DEFOCUS " + RoddierSetFloat(value));
    const int pair = ini.ReadInteger(section, "PairId", 0);
    if (pair > 0) lines.push_back("PAIR " + IntToStr(pair));
    const std::string disc = Trim(ini.ReadString(section, "DiskDiameterPx", ""));
    if (!disc.empty() && RoddierSetTryFloat(disc, value) && value > 0) lines.push_back("DISC " + RoddierSetFloat(value));
    // A disabled image stays in the list with a marker, so it still counts as the set's INTRA or
    // EXTRA image.
    if (!ini.ReadBool(section, "Enabled", true)) lines.push_back("DISABLED");
  }
  if (!haveIntra)
    error = "the set has no INTRA image";
  else if (!haveExtra)
    error = "the set has no EXTRA image";
  return error.empty();
}

// The inverse of RoddierSetReadFrames: "INTRA /d/a.fit" followed by "PAIR 1" becomes the path
// "/d/a.fit" with the extra "Side=intra;PairId=1". Both lists grow together, so equal indices
// belong to the same image. Lines with other keywords are dropped.
void RoddierSetFrameImages(const std::vector<std::string>& lines, std::vector<std::string>& paths,
                           std::vector<std::string>& extras) {
  paths.clear();
  extras.clear();
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ');
    const std::string keyword = UpperCase(line.substr(0, blank));
    // Only the first blank separates the keyword, so a path may contain blanks. A bare keyword
    // such as DISABLED has no blank and gets an empty argument.
    const std::string argument = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
    if (keyword == "INTRA" || keyword == "EXTRA") {
      paths.push_back(argument);
      extras.push_back("Side=" + LowerCase(keyword));
      continue;
    }
    // A qualifying line before the first image has nothing to attach to, and extras.back() would
    // be undefined on an empty list.
    if (paths.empty()) continue;
    if (keyword == "DEFOCUS")
      extras.back() += ";DefocusMm=" + argument;
    else if (keyword == "PAIR")
      extras.back() += ";PairId=" + argument;
    else if (keyword == "DISC")
      extras.back() += ";DiskDiameterPx=" + argument;
    else if (keyword == "DISABLED")
      extras.back() += ";Enabled=0";
  }
}

void RoddierSetWriteImages(TOrvoIniFile& ini, std::string_view setFolder, const std::vector<std::string>& paths,
                           const std::vector<std::string>& extras) {
  // The old images are enumerated before Count changes, and erased so that a shorter new list
  // leaves no surplus sections behind.
  for (int n : RoddierSetImageNumbers(ini)) ini.EraseSection(ImageSection(n));
  ini.WriteInteger(kImages, "Count", static_cast<long long>(paths.size()));
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string section = ImageSection(static_cast<int>(i) + 1);
    // Also clears a section of this number that the enumeration above did not report, so no old
    // key mixes with the new ones.
    ini.EraseSection(section);
    ini.WriteString(section, "File", RoddierSetRelativePath(setFolder, paths[i]));
    // extras may be shorter than paths; the remaining images then get only their File key.
    if (i >= extras.size()) continue;
    for (const std::string& part : SplitString(extras[i], ';')) {
      // The first equals sign splits the part, so a value may contain more of them, but not a
      // semicolon, which separates parts. A part without a key name is skipped.
      const size_t equals = part.find('=');
      if (equals == std::string::npos || equals == 0) continue;
      ini.WriteString(section, part.substr(0, equals), part.substr(equals + 1));
    }
  }
}

// ---------------------------------------------------------------------------
// Multi-plane task

namespace {

constexpr std::string_view kTaskInstrument = "Instrument";
constexpr std::string_view kTaskOptions = "Options";

void CopySectionKeys(const TOrvoIniFile& from, std::string_view fromSection, TOrvoIniFile& to,
                     std::string_view toSection) {
  for (const TIniKeyValue& kv : from.ReadSectionValues(fromSection)) to.WriteString(toSection, kv.Key, kv.Value);
}

// The task's Remove flag from the set's Keep box, unless the set's own
// multi-plane options already decide it.
void CopyRemoveFlag(const TOrvoIniFile& set, TOrvoIniFile& task, std::string_view keepKey, std::string_view removeKey,
                    bool keepDefault) {
  // Without a Keep key no flag is written, which leaves the choice to whoever reads the task. The
  // flag is inverted: KeepComa=1 gives RemoveComa=0.
  if (!set.ValueExists("Display", keepKey) || set.ValueExists("MultiPlaneOptions", removeKey)) return;
  task.WriteString(kTaskOptions, removeKey, set.ReadBool("Display", keepKey, keepDefault) ? "0" : "1");
}

}  // namespace

// Builds the task in memory and saves it only after every image has been found, so a failure on
// the way writes no partial task. Exceptions are turned into the error text.
bool RoddierSetToTask(const TOrvoIniFile& setIni, std::string_view setFolder, const std::string& taskFile,
                      std::string& error) {
  error.clear();
  try {
    // Removes an earlier task first, so that a failed conversion does not leave the old one to be
    // mistaken for the new.
    if (OrvoFileExists(taskFile)) std::remove(taskFile.c_str());
    TOrvoIniFile task;
    task.WriteInteger("Task", "Format", 1);
    task.WriteString("Task", "Kind", "OrvoRoddier multi-plane diffraction (from a set)");
    for (std::string_view key : RoddierSetInstrumentKeys)
      if (setIni.ValueExists("Instrument", key))
        task.WriteString(kTaskInstrument, key, setIni.ReadString("Instrument", key, ""));
    if (!task.ValueExists(kTaskInstrument, "Binning")) task.WriteString(kTaskInstrument, "Binning", "1");
    double percent = 0.0;
    // The set stores obstruction as a percentage, the task as a fraction: 30 becomes 0.3. Missing
    // or unreadable text counts as no obstruction.
    if (!RoddierSetTryFloat(setIni.ReadString("Instrument", "ObstructionPct", "0"), percent)) percent = 0.0;
    task.WriteString(kTaskInstrument, "Obstruction", RoddierSetFloat(percent / 100.0));
    CopySectionKeys(setIni, "MultiPlaneMeasurement", task, "Measurement");
    CopySectionKeys(setIni, "MultiPlaneOptions", task, kTaskOptions);
    // Comes after the options are copied, so that the instrument's setting wins over an
    // Autocollimation key among them.
    if (setIni.ValueExists("Instrument", "Autocollimation"))
      task.WriteString(kTaskOptions, "Autocollimation", setIni.ReadBool("Instrument", "Autocollimation", false) ? "1" : "0");
    // The solver's order is only a fallback; an Order among the multi-plane options takes
    // precedence.
    if (!task.ValueExists(kTaskOptions, "Order") && setIni.ValueExists("Solver", "ZernikeOrder"))
      task.WriteString(kTaskOptions, "Order", setIni.ReadString("Solver", "ZernikeOrder", ""));
    CopyRemoveFlag(setIni, task, "KeepTilt", "RemoveTilt", false);
    CopyRemoveFlag(setIni, task, "KeepDefocus", "RemoveDefocus", false);
    CopyRemoveFlag(setIni, task, "KeepComa", "RemoveComa", true);
    CopyRemoveFlag(setIni, task, "KeepAstigmatism", "RemoveAstigmatism", true);
    CopyRemoveFlag(setIni, task, "KeepSpherical", "RemoveSpherical", true);
    task.WriteInteger("Planes", "Count", 0);  // its place before the plane sections
    int planes = 0;
    for (int n : RoddierSetImageNumbers(setIni)) {
      const std::string image = ImageSection(n);
      const std::string file = Trim(setIni.ReadString(image, "File", ""));
      if (file.empty()) continue;
      const std::string path = RoddierSetResolvePath(setFolder, file);
      if (!OrvoFileExists(path)) {
        error = "image not found: " + path;
        return false;
      }
      // Planes are numbered without gaps even where images are skipped: if Image2 has no file,
      // Image1 and Image3 become Plane1 and Plane2.
      const std::string plane = "Plane" + IntToStr(++planes);
      // The resolved path is written because the task file need not lie in the set's folder, and a
      // relative path would be looked up from the wrong place.
      task.WriteString(plane, "File", path);
      for (std::string_view key : RoddierSetPlaneKeys)
        if (setIni.ValueExists(image, key)) task.WriteString(plane, key, setIni.ReadString(image, key, ""));
      if (!setIni.ValueExists(image, "Use")) task.WriteString(plane, "Use", "1");
    }
    // Planes with Use=0 count towards the two as well, since only the presence of a file is
    // considered.
    if (planes < 2) {
      error = "a multi-plane set needs at least two images";
      return false;
    }
    task.WriteInteger("Planes", "Count", planes);
    task.SaveToFile(taskFile);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Carries a task back into an existing set. Instrument keys absent from the task keep the set's
// values, while the multi-plane options, the measurement and the images are replaced as a whole.
void RoddierSetFromTask(const std::string& taskFile, TOrvoIniFile& setIni, std::string_view setFolder) {
  // A task file that has gone (a cleaned temporary folder) would save a set
  // without its images.
  if (!OrvoFileExists(taskFile)) throw EOrvoError("Task file not found: " + taskFile);
  const TOrvoIniFile task(taskFile);
  setIni.WriteString("Set", "Method", "multiplane");
  for (std::string_view key : RoddierSetInstrumentKeys)
    if (task.ValueExists(kTaskInstrument, key))
      setIni.WriteString("Instrument", key, task.ReadString(kTaskInstrument, key, ""));
  double obstruction = 0.0;
  // Back from fraction to percentage: 0.3 becomes 30. An absent key counts as 0 and is written,
  // whereas unreadable text leaves the set's percentage alone.
  if (RoddierSetTryFloat(task.ReadString(kTaskInstrument, "Obstruction", "0"), obstruction))
    setIni.WriteString("Instrument", "ObstructionPct", RoddierSetFloat(obstruction * 100.0));
  if (task.ValueExists(kTaskOptions, "Autocollimation"))
    setIni.WriteString("Instrument", "Autocollimation", task.ReadBool(kTaskOptions, "Autocollimation", false) ? "1" : "0");
  // Erased before copying, so that a key no longer in the task does not survive in the set.
  setIni.EraseSection("MultiPlaneOptions");
  setIni.EraseSection("MultiPlaneMeasurement");
  // Remove flags copied here take precedence over the Display section's Keep keys the next time
  // RoddierSetToTask runs.
  CopySectionKeys(task, kTaskOptions, setIni, "MultiPlaneOptions");
  CopySectionKeys(task, "Measurement", setIni, "MultiPlaneMeasurement");
  const std::string taskFolder = ExtractFilePath(OrvoExpandFileName(taskFile));
  std::vector<std::string> paths, extras;
  for (int n : IniSectionNumbers(task, "Planes", "Plane")) {
    const std::string plane = "Plane" + IntToStr(n);
    const std::string file = Trim(task.ReadString(plane, "File", ""));
    if (file.empty()) continue;
    // Two folders are involved: the path is resolved against the task's folder here, and
    // RoddierSetWriteImages then makes it relative to the set's folder.
    paths.push_back(RoddierSetResolvePath(taskFolder, file));
    std::vector<std::string> parts;
    for (std::string_view key : RoddierSetPlaneKeys)
      if (task.ValueExists(plane, key)) parts.push_back(std::string(key) + "=" + task.ReadString(plane, key, ""));
    extras.push_back(JoinStrings(parts, ";"));
  }
  RoddierSetWriteImages(setIni, setFolder, paths, extras);
}

// ---------------------------------------------------------------------------
// Calibration frames

void RoddierSetWriteCalibration(TOrvoIniFile& ini, std::string_view setFolder, const TRoddierSetCalibFiles& files) {
  // Starting from an empty section prevents a longer earlier list from leaving extra numbered keys
  // that would be read back.
  ini.EraseSection(kCalibration);
  long long total = 0;
  for (int k = 0; k < static_cast<int>(RoddierSetCalibKeys.size()); ++k) {
    const std::vector<std::string>& list = files.List(k);
    // Each kind is numbered from 1 without gaps, as in Dark1, Dark2, Flat1, which the reader
    // depends on.
    for (size_t i = 0; i < list.size(); ++i)
      ini.WriteString(kCalibration, std::string(RoddierSetCalibKeys[k]) + IntToStr(static_cast<long long>(i) + 1),
                      RoddierSetRelativePath(setFolder, list[i]));
    total += static_cast<long long>(list.size());
  }
  // Written even when the total is 0, so the section exists and a set saved without frames differs
  // from one with no calibration section.
  ini.WriteInteger(kCalibration, "Frames", total);
}

// False means only that the section is absent; a section without frames gives true and empty
// lists. Files are not checked for existence here.
bool RoddierSetReadCalibration(const TOrvoIniFile& ini, std::string_view setFolder, TRoddierSetCalibFiles& files) {
  files = TRoddierSetCalibFiles();
  if (!ini.SectionExists(kCalibration)) return false;
  for (int k = 0; k < static_cast<int>(RoddierSetCalibKeys.size()); ++k) {
    std::vector<std::string>& list = files.List(k);
    for (int i = 1; i <= kRoddierSetMaxCalibFiles; ++i) {
      const std::string value = Trim(ini.ReadString(kCalibration, std::string(RoddierSetCalibKeys[k]) + IntToStr(i), ""));
      // The first gap ends the list of that kind: with Dark1 and Dark3 only Dark1 is read.
      if (value.empty()) break;
      list.push_back(RoddierSetResolvePath(setFolder, value));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

const std::array<std::string_view, 13> RoddierSetOwnSections = {
    "Set", "Instrument", "Registration", "Solver", "Display", "MultiFrame", "FullFrame",
    "Images", "Calibration", "Options", "Task", "Planes", "Plane#"};
// Combines the per-image keys of the frame methods with those of the multi-plane method, because
// all of them use the same ImageN sections.
const std::array<std::string_view, 11> RoddierSetOwnImageKeys = {
    "Side", "DefocusMm", "PairId", "DiskDiameterPx", "Enabled", "Use",
    "PositionMm", "PositionSource", "Weight", "PositionSigmaMm", "WavelengthNm"};

// Writes the complete ini to a neighbouring ".tmp" file first and hands it over to the target only
// at the end, so an error while merging or writing leaves the existing set as it was. Afterwards
// ini still carries the temporary file name.
bool RoddierSetCommit(TOrvoIniFile& ini, const std::string& path, std::string& error) {
  error.clear();
  try {
    const std::string target = OrvoExpandFileName(path);
    const std::string temp = target + ".tmp";
    std::remove(temp.c_str());
    ini.SetFileName(temp);
    if (OrvoFileExists(target)) {
      // The old set is read while the target is still in place, so its foreign keys can be merged
      // into ini before anything is written.
      const TOrvoIniFile old(target);
      OrvoKeepForeignKeys(&old, &ini, {RoddierSetOwnSections.begin(), RoddierSetOwnSections.end()}, "Image",
                          {RoddierSetOwnImageKeys.begin(), RoddierSetOwnImageKeys.end()}, ExtractFilePath(target));
    }
    ini.UpdateFile();
    return OrvoCommitFile(temp, target, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

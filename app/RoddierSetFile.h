#pragma once
// Measurement set files (".roddierset"): one INI file that holds a whole
// measurement task. These are the file routines without the window: method,
// image and frame sections, calibration lists, numbers and paths. The suite's
// other programs share the files; what they wrote survives a rewrite
// (OrvoKeepForeignKeys, done by the window's save).
//
// Numbers are written in the general format with 15 significant digits and
// "." whatever the locale; "," is accepted when reading. Paths inside the
// set's folder are stored relative to it.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoIniFile.h"
#include "OrvoSetKeys.h"

enum TRoddierSetMethod { smPair, smMultiFrame, smFullFrame, smMultiPlane };

// "pair", "multiframe", "fullframe", "multiplane", indexed by the method.
extern const std::array<std::string_view, 4> RoddierSetMethodKeys;
// "Dark", "Flat", "FlatDark", "Bias": the four lists of TRoddierSetCalibFiles.
extern const std::array<std::string_view, 4> RoddierSetCalibKeys;
// The keys of a multi-plane image section that belong to its plane.
extern const std::array<std::string_view, 6> RoddierSetPlaneKeys;
// The instrument keys a multi-plane task shares with the set.
extern const std::array<std::string_view, 5> RoddierSetInstrumentKeys;

// The calibration-frame lists of a set, in the order of RoddierSetCalibKeys.
struct TRoddierSetCalibFiles {
  std::vector<std::string> Dark;
  std::vector<std::string> Flat;
  std::vector<std::string> FlatDark;
  std::vector<std::string> Bias;

  std::vector<std::string>& List(int index);
  const std::vector<std::string>& List(int index) const;
};

// At most this many keys of one calibration list are read.
constexpr int kRoddierSetMaxCalibFiles = 9999;

// General format, 15 significant digits, ".".
std::string RoddierSetFloat(double value);
// Trimmed, "," taken as ".", then parsed; false when the text is no number.
bool RoddierSetTryFloat(std::string_view text, double& value);
// What a number field of the window stores: RoddierSetFloat of the text when
// it reads as a number, else the trimmed text as typed.
std::string RoddierSetNumberText(std::string_view text);

// A stored path that is not empty and not absolute, joined to the set's
// folder and made absolute; any other unchanged.
std::string RoddierSetResolvePath(std::string_view setFolder, std::string_view storedPath);
// The rest of the path behind the set's folder when the path (made absolute)
// lies inside it (letter case counts); else the path as given.
std::string RoddierSetRelativePath(std::string_view setFolder, std::string_view path);

// [Set] "Method", trimmed and lower-cased, empty or missing meaning "pair".
// False (and smPair) for any other word.
bool RoddierSetMethodOf(const TOrvoIniFile& ini, TRoddierSetMethod& method);

// The instrument numbers of [Instrument] ("ApertureMm", "FocalLengthMm",
// "PixelSizeUm", "Binning", "WavelengthNm", "DefocusMm") that the set holds:
// each must read as a number that ValidateInstrument accepts for its field
// (an empty "DefocusMm" means derived from the disc). False with the
// message of the first field that fails; missing keys are not checked.
bool RoddierSetCheckInstrument(const TOrvoIniFile& ini, std::string& error);

// The keys of the larger analysis a set holds, by its method: [MultiFrame]
// options, [FullFrame] detection settings, [MultiPlaneOptions] numbers. A
// pair set, or an unknown method, has none. False when a key is refused;
// Report lists the refused keys and the values taken to a limit.
bool RoddierSetCheckAnalysisKeys(const TOrvoIniFile& ini, TSetKeyReport& report);

// The image sections: [Images] "Count" and "Image<n>" (IniSectionNumbers).
std::vector<int> RoddierSetImageNumbers(const TOrvoIniFile& ini);

// The INTRA and EXTRA image of a pair set: sided sections first, unsided
// ones fill what is missing, INTRA first; both files must exist.
bool RoddierSetReadPair(const TOrvoIniFile& ini, std::string_view setFolder, std::string& intraPath,
                        std::string& extraPath, std::string& error);
void RoddierSetWritePair(TOrvoIniFile& ini, std::string_view setFolder, const std::string& intraPath,
                         const std::string& extraPath);

// The frame lines of a multi-frame set ("INTRA " / "EXTRA " + path, then
// "DEFOCUS ", "PAIR ", "DISC ", "DISABLED" for that frame). Lines is
// cleared first.
bool RoddierSetReadFrames(const TOrvoIniFile& ini, std::string_view setFolder, std::vector<std::string>& lines,
                          std::string& error);
// The image paths and extra texts ("Side=intra;DefocusMm=-1.5;...") that
// frame lines stand for; unknown keywords, and descriptions before the
// first frame, are ignored.
void RoddierSetFrameImages(const std::vector<std::string>& lines, std::vector<std::string>& paths,
                           std::vector<std::string>& extras);

// Replaces the image sections: those of the old count are erased, then one
// section per path with "File" (relative when inside the folder) and the
// key=value parts of its extra text (separated by ";").
void RoddierSetWriteImages(TOrvoIniFile& ini, std::string_view setFolder, const std::vector<std::string>& paths,
                           const std::vector<std::string>& extras);

// The multi-plane task file made from a set (an old file at TaskFile is
// deleted first): the instrument keys the two share, the obstruction as a
// fraction, [MultiPlaneMeasurement] and [MultiPlaneOptions] as the task's
// [Measurement] and [Options] (with autocollimation, the Zernike order and
// the Remove flags from the set's own keys where the options lack them),
// and one plane per image with its absolute path. False with "image not
// found: " + path, "a multi-plane set needs at least two images" or what
// writing raised.
//
// RoddierSetFromTask copies a task file's content into a set being written:
// method, instrument keys, the two multi-plane sections anew and the planes
// as image sections relative to the set's folder. Raises "Task file not
// found: " + path when the task file is missing, so that a set is never
// saved without its images.
bool RoddierSetToTask(const TOrvoIniFile& setIni, std::string_view setFolder, const std::string& taskFile,
                      std::string& error);
void RoddierSetFromTask(const std::string& taskFile, TOrvoIniFile& setIni, std::string_view setFolder);

// [Calibration] written anew: "Dark1".., "Flat1".., "FlatDark1".., "Bias1"..
// and "Frames", the number of all files.
void RoddierSetWriteCalibration(TOrvoIniFile& ini, std::string_view setFolder, const TRoddierSetCalibFiles& files);
// Empties the lists; true when [Calibration] exists, and then each list is
// read from key 1 upwards until a missing or empty value.
bool RoddierSetReadCalibration(const TOrvoIniFile& ini, std::string_view setFolder, TRoddierSetCalibFiles& files);

// The sections and image keys a set file's writer owns; every other section,
// and every other key of an image section, belongs to another program.
extern const std::array<std::string_view, 13> RoddierSetOwnSections;
extern const std::array<std::string_view, 11> RoddierSetOwnImageKeys;

// Writes a freshly built set to Path: the foreign content of an existing
// file at Path is carried over, the text goes to Path + ".tmp" (an old one
// is deleted first) and one rename puts it in place, so that the target is
// never half-written. False with Error ("cannot write " + the temporary
// path, "cannot replace " + Path, or what reading the old file raised).
bool RoddierSetCommit(TOrvoIniFile& ini, const std::string& path, std::string& error);

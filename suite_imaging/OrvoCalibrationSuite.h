#pragma once
// The suite's calibration interface for images of the suite loader: file
// lists of dark, flat, flat-dark and bias frames with their summary and INI
// storage, master frames of mono or colour images cached against the listed
// files, and the calibration of one image plane with them. The numeric steps
// (medians, flat gain, dark scale) are those of the program's own frame
// calibration (OrvoCalibration.h). No locks: one masters record belongs to
// one thread at a time.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvoImageLoad.h"
#include "OrvoIniFile.h"
#include "OrvoTypes.h"

// Same order as TCalibrationFrameKind; every loop over the kinds runs in it.
enum TOrvoCalibKind : int { ockDark, ockFlat, ockFlatDark, ockBias };
constexpr int kOrvoCalibKindCount = 4;
constexpr std::array<TOrvoCalibKind, kOrvoCalibKindCount> kOrvoCalibKinds = {ockDark, ockFlat, ockFlatDark, ockBias};

// The paths chosen for each kind, in the user's order. No operation below
// changes the lists it is given.
struct TOrvoCalibFiles {
  std::array<TStringArray, kOrvoCalibKindCount> Files;
};

// "Dark", "Flat", "Flat dark", "Bias (offset)".
std::string OrvoCalibKindName(TOrvoCalibKind kind);
// "Dark", "Flat", "FlatDark", "Bias": INI keys and signatures.
std::string OrvoCalibKindKey(TOrvoCalibKind kind);

// A copy of Files with DarkFile first in the dark list, unless it is blank
// after trimming (inserted untrimmed).
TOrvoCalibFiles OrvoCalibAll(const std::string& darkFile, const TOrvoCalibFiles& files);
// The inverse: DarkFile is the first dark path (empty when there is none),
// Rest the lists without it.
void OrvoCalibSplit(const TOrvoCalibFiles& files, std::string& darkFile, TOrvoCalibFiles& rest);
// Paths of all four lists together.
int OrvoCalibCount(const TOrvoCalibFiles& files);
// Same lengths and, position by position, the same path (exact comparison:
// file names are case-sensitive here).
bool OrvoCalibSame(const TOrvoCalibFiles& a, const TOrvoCalibFiles& b);
// "not chosen"; the file name of a single dark; else e.g.
// "dark 3, flat 5, flat dark 2, bias 10 file(s)".
std::string OrvoCalibSummary(const std::string& darkFile, const TOrvoCalibFiles& files);

// Writes the lists as keys of Section: Dark2, Dark3, ... (Dark1 is the
// caller's own), Flat1, ..., FlatDark1, ..., Bias1, .... With a base folder
// the values are relative to it (parent-folder steps for paths outside it).
// Only writes keys: the section is not erased and the file not saved, so
// keys the lists do not cover stay as they were. A shorter list therefore
// leaves its old higher-numbered keys behind, and the next read brings those
// files back unless the caller erased the section first. The suite's
// programs share this contract.
void WriteOrvoCalibIni(TOrvoIniFile& ini, const std::string& section, const std::string& baseFolder,
                       const TOrvoCalibFiles& files);
// Reads the lists back (Files emptied first); each kind ends at its first
// missing or empty key. Relative values are resolved against the base folder;
// every path is made absolute.
void ReadOrvoCalibIni(const TOrvoIniFile& ini, const std::string& section, const std::string& baseFolder,
                      TOrvoCalibFiles& files);
// Exposure of a calibration file in seconds (OrvoImageExposures); 0 when none.
double OrvoFileExposures(const std::string& fileName);

// ---- Masters ------------------------------------------------------------------

// The frames of one kind while its master is built.
using TRawArray = std::vector<TOrvoRawImage>;

// Owned by the caller, who passes the same record to every call so that the
// cache works; discarding it frees the masters.
struct TOrvoCalibMasters {
  bool Valid = false;     // at least one master was built
  std::string Message;    // after a build: empty on success, else the error text
  std::string Signature;  // the lists and the identities of their files
  bool HasDark = false;
  bool HasBias = false;
  bool HasFlat = false;
  TOrvoRawImage Dark;  // combined darks, bias included
  TOrvoRawImage Bias;
  TOrvoRawImage Flat;         // gain planes about 1, Saturation 0
  double DarkExposure = 0.0;  // mean of the dark files' exposures above 0, else 0
  double BiasExposure = 0.0;
  std::int32_t UncorrectedFlatPixels = 0;  // gain values replaced by 1
  std::string Description;                 // one line, see DescribeOrvoCalib
};

// Per-pixel combination of same-size planes: a copy of one ("1 file"), the
// mean of two ("2 files, mean"), else the median of the values in single
// precision ("N files, median"). No frames: an empty image and note.
TDoubleImage CombineCalibrationFrames(const std::vector<TDoubleImage>& frames, std::string& note);
// Builds the masters of Files unless Masters were built from the same lists
// of unchanged files (nothing is read then); returns the masters' message.
// A failed build is cached as well: the same lists give the same message
// again without reading, until the lists or a file change.
std::string BuildOrvoCalibMasters(const TOrvoCalibFiles& files, TOrvoCalibMasters& masters);
// The dark plane to subtract (the thermal part scaled to Exposure when a
// bias is known) and the gain plane to divide by, for a channel; empty where
// there is no master. UnscaledDark: a dark without a bias.
void OrvoCalibPlanes(const TOrvoCalibMasters& masters, TOrvoChannel channel, TDoubleImage& dark, TDoubleImage& gain,
                     bool& unscaledDark, double exposure);
// Divides pixels below 99.5 % of Saturation by the gain (any pixel when
// Saturation <= 0; NaN pixels stay). Nothing for an empty gain; a gain of
// another size raises EOrvoError.
void ApplyOrvoFlat(TDoubleImage& image, const TDoubleImage& gain, double saturation);
// Calibrates one plane in place (that of a mono image, or the plane
// SelectOrvoChannel gave for Channel). With a dark the result keeps the dark's
// median level as a pedestal and is never below 0; pixels at or above 99.5 %
// of Saturation and NaN pixels stay. False with Message when the masters are
// not valid or do not fit the image; raises nothing.
bool ApplyOrvoCalibration(TDoubleImage& image, const TOrvoCalibMasters& masters, bool imageIsColour,
                          TOrvoChannel channel, double saturation, double exposure, std::string& message);
// Image = (Image - Dark) / Gain; an empty dark or gain is skipped. Raises
// EOrvoError for a plane of another size.
void ApplyCalibrationPlane(TDoubleImage& image, const TDoubleImage& dark, const TDoubleImage& gain);
// Builds masters of Files in a fresh record and describes them line by
// line; "ERROR: " + the message when the build fails.
std::string DescribeOrvoCalib(const TOrvoCalibFiles& files);

// Calibration frames read by master builds since the program started (for
// tests of the cache).
std::int64_t OrvoCalibFramesLoaded();

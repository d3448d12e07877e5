#pragma once
// Photometric calibration with dark, flat, flat-dark and bias frames: the
// settings (in effect, the user's own, and those an opened set imposes), their
// file "FrameCalibration.ini", the master frames built from those files
// (one cache for mono and one for colour images), and their application to
// loaded images. One process-wide lock guards settings and caches.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FitsSimple.h"
#include "ImageTypes.h"

enum TCalibrationFrameKind : int { cfkDark, cfkFlat, cfkFlatDark, cfkBias };
constexpr int kCalibrationFrameKindCount = 4;
constexpr std::array<TCalibrationFrameKind, kCalibrationFrameKindCount> kCalibrationFrameKinds = {cfkDark, cfkFlat,
                                                                                                  cfkFlatDark, cfkBias};

struct TFrameCalibrationSettings {
  bool Enabled = false;
  // File paths of each kind, in the user's order; indexed by the kind.
  std::array<std::vector<std::string>, kCalibrationFrameKindCount> Files;
};

// "Dark", "Flat", "Flat dark", "Bias (offset)".
std::string CalibrationFrameKindName(TCalibrationFrameKind kind);
// Key prefix in the settings file: "Dark", "Flat", "FlatDark", "Bias".
std::string CalibrationFrameKindKey(TCalibrationFrameKind kind);

// Resets the module to its start state (calibration off, no lists, no cached
// masters); called at program start and by tests.
void FrameCalibrationInit();
// Frees the settings and the cached masters at program end.
void FrameCalibrationDone();

// A copy of the settings in effect.
TFrameCalibrationSettings GetFrameCalibration();
// The user's new settings: in effect and the user's own; a set's lists stop
// being in effect. Empties the master caches when the lists change. Does not
// save.
void SetFrameCalibration(const TFrameCalibrationSettings& settings);
// What an opened set asks for: with UseSetFiles its lists are in effect
// (never saved), else only its Enabled and the user's lists. The user's
// settings stay as they are; nothing is saved.
void SetFrameCalibrationOfSet(const TFrameCalibrationSettings& settings, bool useSetFiles);
// Switches calibration on or off and saves when that changed; a failure to
// save is swallowed.
void SetFrameCalibrationEnabled(bool value);

// At least one dark, flat or bias file (flat darks alone do not count).
bool HasCalibrationFiles(const TFrameCalibrationSettings& settings);
// HasCalibrationFiles of the settings in effect; Enabled is not looked at.
bool FrameCalibrationAvailable();
// Same lists of all four kinds, entry by entry, case-sensitive.
bool SameFrameCalibrationFiles(const TFrameCalibrationSettings& a, const TFrameCalibrationSettings& b);

// "FrameCalibration.ini" in the program data folder; an older copy from the
// application's configuration folder or the legacy "Vendral" folder is taken
// over while the file is missing.
std::string FrameCalibrationSettingsFile();
// Reads the settings file into the settings in effect and the user's own; a
// missing or unreadable file changes nothing and reports nothing.
void LoadFrameCalibrationSettings();
// Writes Enabled in effect and the user's lists (never a set's). Raises
// EOrvoError when the file cannot be written, or when a path holds a line
// break (an INI value cannot carry one).
void SaveFrameCalibrationSettings();
// True when any environment variable's name begins with "RODDIER_TEST_" (in
// any letter case): the settings file is then neither read nor written.
bool CalibrationTestEnvironment();

// ---- Master frames -----------------------------------------------------------

// One image per colour plane: one for mono, R, G, B for colour.
using TPlanes = std::vector<TDoubleImage>;
// One value per plane.
using TLevelArray = std::vector<double>;

struct TMasterSet {
  bool Valid = false;
  std::string Signature;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  TPlanes Dark;  // thermal part (dark - bias) when there is a bias
  TPlanes Bias;
  TPlanes Gain;
  std::array<std::int32_t, kCalibrationFrameKindCount> FileCounts{};
  std::array<std::string, kCalibrationFrameKindCount> KindNotes;  // "1 file", "2 files, mean", ...
  double DarkExposure = 0.0;                                      // seconds, of the first dark file
  double BiasExposure = 0.0;
  TLevelArray FlatLevels;  // per plane: mean of the flats' median levels after the offset
  std::int32_t LowGainPixels = 0;
  std::string Notes;  // warnings, each ending in "; "
};

// Memory for the samples of one band of a median of three or more files.
constexpr std::int64_t kMedianBandBytes = 1610612736;  // 1.5 GiB

// Band plan of the median of Files frames of Planes x Width x Height pixels
// (32-bit samples): Bands bands of RowsPerBand rows (the last may be shorter).
void MedianBandPlan(int planes, int files, int width, int height, std::int64_t budgetBytes, int& bands,
                    int& rowsPerBand);

// One calibration file (FITS, PNG or TIFF) as one plane or three; Exposure
// from the FITS header, 0 for raster files.
TPlanes LoadCalibrationFile(const std::string& path, bool colour, const TFitsColorOptions& options, double& exposure);
// A PNG or TIFF file as three planes of channel / 257.
TFitsRGBImage LoadColorRasterFrame(const std::string& path);
// One file with Offset subtracted (when given) and, with Normalise, each
// plane divided by its median level (returned in Levels).
TPlanes LoadPreparedFrame(const std::string& path, TCalibrationFrameKind kind, bool colour,
                          const TFitsColorOptions& options, const TPlanes& offset, bool normalise, double& exposure,
                          TLevelArray& levels);
// All files of Kind combined: one as it is, two by their mean, more by the
// per-pixel median in row bands of at most BudgetBytes of samples.
TPlanes CombineFrameKind(const TFrameCalibrationSettings& settings, TCalibrationFrameKind kind, bool colour,
                         const TFitsColorOptions& options, const TPlanes& offset, bool normalise, std::string& note,
                         double& exposure, TLevelArray& levels, std::int64_t budgetBytes = kMedianBandBytes);
// Builds the masters of Settings into Masters, or keeps them when the
// signature is unchanged (no file is read then).
void BuildMasterSet(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options,
                    TMasterSet& masters);
// Cache key: colour options and, per kind, every path with its modification
// time (to the nanosecond) and size.
std::string MasterSignature(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options);

// Steps.
std::string FileListSignature(const std::vector<std::string>& files);
void SubtractPlanes(TPlanes& a, const TPlanes& b);
std::string PlaneSizeText(const TPlanes& planes);
bool SamePlaneSize(const TPlanes& a, const TPlanes& b);
void AddLevels(TLevelArray& sums, const TLevelArray& levels);

// ---- Calibrating images -------------------------------------------------------

// Calibrates Image in place when Apply is set, the image is not empty and
// calibration files are chosen; returns the note ("calibrated: ...") or empty.
// Raises EOrvoError "Frame calibration: ..." and leaves the image unchanged
// when the masters cannot be built or do not fit.
std::string CalibrateMonoImage(TDoubleImage& image, double imageExposure, bool apply);
// The same for a colour image with colour masters loaded with Options.
std::string CalibrateColorImage(TFitsRGBImage& image, const TFitsColorOptions& options, double imageExposure,
                                bool apply);
// The mono masters of Settings described line by line; built privately
// (every file read, no cache, no lock). Never raises: "ERROR: ..." instead.
std::string DescribeCalibrationFrames(const TFrameCalibrationSettings& settings);

// Steps.
std::string CalibratePlanes(TPlanes& planes, bool colour, const TFitsColorOptions& options, double imageExposure);
double DarkScaleForImage(const TMasterSet& masters, double imageExposure);
std::string CalibrationNoteText(const TMasterSet& masters, double scale, double imageExposure);
void AddNotePart(std::string& note, const std::string& part);
std::string DarkExposureNote(const TMasterSet& masters, double imageExposure);

#pragma once
// One multi-plane reconstruction as a task: the instrument, the camera's
// noise data, the solver options and the image files with their axial
// positions; its INI file (".mpd"); the solver's planes and first pupil made
// from it; and the reconstruction run from it. Images are used as they come
// (no photometric calibration here): either preloaded by the caller or read
// through the caller's loader.
//
// Numbers in the task file are written with 15 significant digits and "."
// and read with "." only, whatever the locale.
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "DiffractionData.h"
#include "ImageTypes.h"
#include "OrvoError.h"
#include "OrvoSetKeys.h"
#include "RoddierCore.h"

class TOrvoIniFile;

// A task file that is missing, of an unknown format or cannot be committed,
// and an image a task cannot have.
class EDiffractionTaskError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

struct TDiffractionTaskPlane {
  std::string File;  // absolute after loading a task file
  bool Use = true;
  bool HasPosition = false;
  double PositionMm = std::numeric_limits<double>::quiet_NaN();
  TPlanePositionSource PositionSource = ppsUnknown;
  double PositionSigmaMm = 0.0;  // 0 = fixed
  double Weight = 1.0;
  double WavelengthNm = 0.0;  // 0 = the instrument wavelength
};

using TDiffractionTaskPlaneArray = std::vector<TDiffractionTaskPlane>;

struct TDiffractionTaskData {
  TDiffractionTaskPlaneArray Planes;
  double ApertureMm = 200.0;
  double FocalLengthMm = 1000.0;
  double PixelSizeUm = 3.76;
  double Binning = 1.0;  // not > 0 counts as 1
  double WavelengthNm = 550.0;
  double Obstruction = 0.0;  // fraction of the aperture
  double GainElectronsPerADU = 0.0;  // 0 = unknown
  double ReadNoiseElectrons = 0.0;   // 0 = the noise of the image background
  double SaturationADU = 0.0;        // 0 = no limit
  bool VarianceAuto = true;  // the window's automatic noise-model choice
  TDiffractionOptions Options = DefaultDiffractionOptions();
};

// Reads FileName into Image (true, non-empty) or leaves Image empty and
// returns false; Info describes the file or the error.
using TDiffractionImageLoader =
    std::function<bool(const std::string& fileName, TDoubleImage& image, std::string& info)>;

TDiffractionTaskData DefaultDiffractionTask();
void AddTaskPlane(TDiffractionTaskData& task, const std::string& file);

// "unknown", "explicit", "focuser", "legacy", "disc"; reading compares
// without regard to case and gives ppsExplicit for any other word.
std::string PositionSourceKey(TPlanePositionSource source);
TPlanePositionSource PositionSourceFromKey(std::string_view word);

// Writes the whole task file anew (no other content survives): to Path +
// ".tmp" first, then one rename over Path, so that a failed save leaves an
// old file as it was. Raises on any file error.
void SaveDiffractionTask(const TDiffractionTaskData& task, const std::string& path);
// Raises "Task file not found: " + Path, or "Unknown multi-plane task format
// %d in %s" for a [Task] Format other than 1 (0 when missing). A number key
// of [Options] that is no number or beyond its range raises "Task file " +
// Path + ": " and the keys (CheckDiffractionTaskOptions); other malformed
// values take their defaults.
TDiffractionTaskData LoadDiffractionTask(const std::string& path);

// The number keys of a task's options in Section of Ini ("Options" of a task
// file, "MultiPlaneOptions" of a set) against their ranges: refused by name
// (OrvoSetKeys.h), an "Order" outside 2..20 taken to the nearer end with a
// warning, as the window and the solver have always clamped it.
void CheckDiffractionTaskOptions(const TOrvoIniFile& ini, std::string_view section, TSetKeyReport& report);

// One plane per task plane (disabled ones too, without an image) and a
// coarse circular pupil (16 samples) that carries the instrument's data.
// Images of enabled planes: the preloaded image of the same index when it
// is not empty, else the loader's. Raises "No image loader for " + file,
// "Cannot load " + file, or the pupil's message; the outputs change only on
// success.
void BuildTaskPlanes(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                     const TDiffractionImageLoader& loader, TMeasurementPlaneArray& planes, TPupilModel& pupil);

// BuildTaskPlanes, then the reconstruction with the task's options: its
// wavefront result, and its report in Diagnostics. Every exception, the
// stop request's included, passes to the caller. Touches no GUI; progress
// reaches the caller only through the solver's progress callback.
TWavefrontResult RunDiffractionTask(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                                    const TDiffractionImageLoader& loader, TDiffractionDiagnostics& diagnostics);

// General format, 15 significant digits, "." (3.76 -> "3.76", 200 -> "200").
std::string FormatTaskFloat(double value);
// Trimmed and read with "." only; Default for an empty text or no number.
double ParseTaskFloat(std::string_view text, double defaultValue);

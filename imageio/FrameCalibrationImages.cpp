// Applying the master frames to loaded images, and describing the masters
// for the calibration frames dialog.
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "FrameCalibration.h"
#include "FrameCalibrationState.h"
#include "OrvoCalibration.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// Each note ends in "; ", so joined notes need only their last two characters cut: "a; b; "
// becomes "a; b".
std::string WithoutLastSeparator(const std::string& notes) {
  return notes.size() >= 2 ? notes.substr(0, notes.size() - 2) : std::string();
}

// Lets a missing master kind pass as an empty image. The static object keeps the returned
// reference valid after the call.
const TDoubleImage& PlaneOrEmpty(const TPlanes& planes, std::size_t p) {
  static const TDoubleImage empty;
  return p < planes.size() ? planes[p] : empty;
}

}  // namespace

// Without a bias, Dark still contains the bias signal, and scaling would stretch that along with
// the thermal part, so the factor stays 1.
double DarkScaleForImage(const TMasterSet& masters, double imageExposure) {
  if (masters.Dark.empty() || masters.Bias.empty()) return 1.0;
  return DarkScaleFactor(masters.DarkExposure, masters.BiasExposure, imageExposure);
}

// The leading space belongs to the part, so "calibrated:" can be put directly in front: two parts
// give " bias (1 file), dark (1 file)".
void AddNotePart(std::string& note, const std::string& part) {
  if (!note.empty()) note += ",";
  note += " " + part;
}

std::string CalibrationNoteText(const TMasterSet& masters, double scale, double imageExposure) {
  std::string parts;
  if (!masters.Bias.empty()) AddNotePart(parts, "bias (" + masters.KindNotes[cfkBias] + ")");
  if (!masters.Dark.empty()) {
    if (scale != 1.0)
      AddNotePart(parts, Format("dark (%s, thermal part scaled x%.4g from %.4g s to %.4g s)",
                                masters.KindNotes[cfkDark], scale, masters.DarkExposure, imageExposure));
    else
      AddNotePart(parts, "dark (" + masters.KindNotes[cfkDark] + ")");
  }
  if (!masters.Gain.empty()) {
    if (!masters.KindNotes[cfkFlatDark].empty())
      AddNotePart(parts,
                  "flat (" + masters.KindNotes[cfkFlat] + " - flat dark " + masters.KindNotes[cfkFlatDark] + ")");
    else
      AddNotePart(parts, "flat (" + masters.KindNotes[cfkFlat] + ")");
  }
  return "calibrated:" + parts;
}

// The tolerance is 2 percent of the image exposure: for a 60 s image that is 1.2 s, so a 61 s dark
// passes and a 62 s dark is reported. An exposure of 0 counts as unknown and gives no warning. The
// text ends in "; " so that masters.Notes can follow it.
std::string DarkExposureNote(const TMasterSet& masters, double imageExposure) {
  if (!masters.Dark.empty() && masters.Bias.empty() && masters.DarkExposure > 0.0 && imageExposure > 0.0 &&
      std::abs(masters.DarkExposure - imageExposure) > 0.02 * imageExposure)
    return Format("dark exposure %.4g s differs from the image exposure %.4g s (add a bias to scale the dark); ",
                  masters.DarkExposure, imageExposure);
  return "";
}

// Works in three stages: bring the masters up to date, check that they fit, then change pixels.
// The errors raised here come before the first change, and both callers rely on that when they
// hand the planes back after an exception.
std::string CalibratePlanes(TPlanes& planes, bool colour, const TFitsColorOptions& options, double imageExposure) {
  // Held to the last pixel: settings and masters cannot change half-way.
  std::lock_guard<std::mutex> guard(CalibrationLock());
  TFrameCalibrationState& state = CalibrationStateLocked();
  const TFrameCalibrationSettings settings = state.CurrentSettings;
  // Tested again under the lock, since the lists may have been emptied after the caller's own test
  // released it.
  if (!HasCalibrationFiles(settings)) return "";

  TMasterSet& masters = colour ? state.ColourMasters : state.MonoMasters;
  try {
    BuildMasterSet(settings, colour, options, masters);
  } catch (const std::exception& e) {
    // A failed build may leave the set partly filled; clearing it makes the next call start
    // afresh.
    masters = TMasterSet{};
    throw EOrvoError(std::string("Frame calibration: ") + e.what());
  }

  // A kind without files has no planes, so the largest count is that of the masters present: with
  // only a colour flat, 0, 0 and 3 give 3.
  const std::size_t planeCount = std::max({masters.Dark.size(), masters.Bias.size(), masters.Gain.size()});
  bool fits = planes.size() == planeCount;
  for (std::size_t p = 0; fits && p < planes.size(); ++p) fits = planes[p].SameSize(masters.Width, masters.Height);
  if (!fits) {
    const int w = planes.empty() ? 0 : planes[0].Width();
    const int h = planes.empty() ? 0 : planes[0].Height();
    throw EOrvoError(
        Format("Frame calibration: the calibration frames have %d x %d px, the image %d x %d px (the same camera, "
               "binning and region are needed).",
               masters.Width, masters.Height, w, h));
  }

  const double scale = DarkScaleForImage(masters, imageExposure);
  for (std::size_t p = 0; p < planes.size(); ++p)
    ApplyCalibrationPlaneScaled(planes[p], PlaneOrEmpty(masters.Bias, p), PlaneOrEmpty(masters.Dark, p),
                                PlaneOrEmpty(masters.Gain, p), scale);

  std::string note = CalibrationNoteText(masters, scale, imageExposure);
  const std::string warnings = DarkExposureNote(masters, imageExposure) + masters.Notes;
  if (!warnings.empty()) note += " (WARNING: " + WithoutLastSeparator(warnings) + ")";
  return note;
}

// The availability test takes and releases the lock by itself, so it must finish before
// CalibratePlanes locks, and no caller may hold the lock here. The image is handed over by move
// and must be put back on both paths, or the caller would lose it.
std::string CalibrateMonoImage(TDoubleImage& image, double imageExposure, bool apply) {
  if (!apply || image.Empty() || !FrameCalibrationAvailable()) return "";
  TPlanes planes;
  planes.push_back(std::move(image));
  std::string note;
  try {
    note = CalibratePlanes(planes, false, DefaultFitsColorOptions(), imageExposure);
  } catch (...) {
    image = std::move(planes[0]);  // unchanged: every check precedes the first pixel
    throw;
  }
  image = std::move(planes[0]);
  return note;
}

std::string CalibrateColorImage(TFitsRGBImage& image, const TFitsColorOptions& options, double imageExposure,
                                bool apply) {
  // Only R is tested; a G or B of another size is caught by the size check in CalibratePlanes.
  if (!apply || image.R.Empty() || !FrameCalibrationAvailable()) return "";
  TPlanes planes;
  planes.push_back(std::move(image.R));
  planes.push_back(std::move(image.G));
  planes.push_back(std::move(image.B));
  auto giveBack = [&] {
    image.R = std::move(planes[0]);
    image.G = std::move(planes[1]);
    image.B = std::move(planes[2]);
  };
  std::string note;
  try {
    note = CalibratePlanes(planes, true, options, imageExposure);
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
  return note;
}

std::string DescribeCalibrationFrames(const TFrameCalibrationSettings& settings) {
  TMasterSet masters;
  try {
    BuildMasterSet(settings, false, DefaultFitsColorOptions(), masters);
  } catch (const std::exception& e) {
    return std::string("ERROR: ") + e.what();
  } catch (...) {
    return "ERROR: unknown failure";
  }
  if (masters.Dark.empty() && masters.Bias.empty() && masters.Gain.empty())
    return "No dark, flat or bias file selected - the images are loaded unchanged.";

  std::string text = Format("Master frames %d x %d px.", masters.Width, masters.Height) + "\n";
  for (TCalibrationFrameKind kind : {cfkDark, cfkFlat, cfkFlatDark, cfkBias}) {
    const std::string& kindNote = masters.KindNotes[kind];
    if (kindNote.empty()) continue;
    std::string line = CalibrationFrameKindName(kind) + ": " + kindNote;
    if (kind == cfkDark) {
      if (masters.DarkExposure > 0.0) line += Format(", EXPTIME %.4g s", masters.DarkExposure);
      // Scaling needs a dark longer than the bias: 60 s against 0 s qualifies, while a raster dark
      // and bias, both 0 s, are reported as not scaled.
      if (!masters.Bias.empty())
        line += masters.DarkExposure > masters.BiasExposure
                    ? "; thermal part (dark - bias) scaled to the image EXPTIME when it differs"
                    : "; no usable EXPTIME - not scaled";
    } else if (kind == cfkFlat) {
      // The masters here are mono, so index 0 is the only plane.
      if (!masters.FlatLevels.empty())
        line +=
            Format(", each flat normalised by its median (mean level after the flat dark %.6g)", masters.FlatLevels[0]);
    } else if (kind == cfkBias) {
      if (masters.BiasExposure > 0.0) line += Format(", EXPTIME %.4g s", masters.BiasExposure);
    }
    text += line + "\n";
  }
  if (!masters.Notes.empty()) text += "Notes: " + WithoutLastSeparator(masters.Notes) + "\n";
  return text;
}

/*
 * Converts a multi-plane task between memory and its INI file, and builds from it the planes and
 * pupil that the solver takes. Saving and loading run the same key list, ExchangeOptions, once
 * with a writer and once with a reader, so key names and word tables cannot drift apart. Loading
 * starts from a default task, checks the format number, then reads the instrument, the
 * range-checked options and the planes. RunDiffractionTask builds the planes and pupil first and
 * then passes them to the solver with the task's options. The one thing kept between calls is the
 * constant range table.
 */
#include "DiffractionTask.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "DiffractionSolver.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

// Stands for a position that is present in the file but is no number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::string_view kTask = "Task";
constexpr std::string_view kInstrument = "Instrument";
constexpr std::string_view kMeasurement = "Measurement";
constexpr std::string_view kOptions = "Options";
constexpr std::string_view kPlanes = "Planes";
constexpr std::string_view kPlanePrefix = "Plane";

// In this and the other word tables a word's index is the numeric value of its enum constant,
// because KeyOf and KeyIndex's callers cast straight between the two. Reordering or inserting
// words without the enum changes what existing files mean.
constexpr std::array<std::string_view, 5> kSourceKeys = {"unknown", "explicit", "focuser", "legacy", "disc"};
constexpr std::array<std::string_view, 4> kStartKeys = {"auto", "given", "sor", "multistart"};
constexpr std::array<std::string_view, 5> kVarianceKeys = {"uniform", "background", "gain", "given", "balanced"};
constexpr std::array<std::string_view, 3> kDiscModeKeys = {"off", "check", "scale"};

// Plane sections count from 1: the plane at index 0 is stored in "Plane1".
std::string PlaneSection(int n) { return std::string(kPlanePrefix) + IntToStr(n); }

// Index of Word in Keys without regard to case, or -1.
template <std::size_t N>
int KeyIndex(const std::array<std::string_view, N>& keys, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (SameText(word, keys[i])) return static_cast<int>(i);
  return -1;
}

template <class E, std::size_t N>
std::string KeyOf(const std::array<std::string_view, N>& keys, E value) {
  // A negative value becomes a huge index here, so the single comparison below catches both ends;
  // such values are written as the table's first word.
  const auto i = static_cast<std::size_t>(value);
  return i < N ? std::string(keys[i]) : std::string(keys[0]);
}

double ReadTaskFloat(const TOrvoIniFile& ini, std::string_view section, std::string_view key, double defaultValue) {
  // A missing key arrives as an empty text, so it gives the default just as a malformed number
  // does.
  return ParseTaskFloat(ini.ReadString(section, key, ""), defaultValue);
}

void WriteTaskFloat(TOrvoIniFile& ini, std::string_view section, std::string_view key, double value) {
  ini.WriteString(section, key, FormatTaskFloat(value));
}

// The plane's path as the task file stores it: the rest behind the task's
// folder when the full path lies inside it (letter case counts, as for set
// files, so that a stored name can never resolve into another folder), else
// the full path.
std::string StoredPlanePath(const std::string& taskFolder, const std::string& file) {
  // An empty name must stay empty, as ReadPlane does not prefix the folder to an empty one either.
  if (file.empty()) return file;
  const std::string full = OrvoExpandFileName(file);
  // The folder must end in "/", since ReadPlane joins folder and name without a separator. With
  // "/data/run/", the file "/data/run/a.fits" is stored as "a.fits", while "/data/running/b.fits"
  // keeps its full path. The size test stops the folder itself from being stored as an empty name.
  if (full.size() > taskFolder.size() && full.compare(0, taskFolder.size(), taskFolder) == 0)
    return full.substr(taskFolder.size());
  return full;
}

constexpr std::array<std::string_view, 2> kPropagationKeys = {"focal-scale", "fresnel"};
constexpr std::array<std::string_view, 2> kCriterionKeys = {"least-squares", "poisson-gauss"};
constexpr std::array<std::string_view, 2> kPositionModeKeys = {"calibrated", "unknown-focus-offset"};

// The options section once, for both directions: each key with its field,
// and for a named choice its words and the value an unknown word reads as.
struct TOptionsWriter {
  TOrvoIniFile& Ini;
  void Bool(std::string_view key, bool& field) { Ini.WriteBool(kOptions, key, field); }
  void Int(std::string_view key, std::int32_t& field) { Ini.WriteInteger(kOptions, key, field); }
  void Float(std::string_view key, double& field) { WriteTaskFloat(Ini, kOptions, key, field); }
  // The unnamed last parameter is the reader's fallback. Writing does not need it, but the
  // signature has to match so that ExchangeOptions compiles with either class.
  template <class E, std::size_t N>
  void Choice(std::string_view key, E& field, const std::array<std::string_view, N>& keys, E) {
    Ini.WriteString(kOptions, key, KeyOf(keys, field));
  }
};

// The ranges of the number keys: every value the solver gives a meaning.
struct TOptionRange {
  std::string_view Key;
  TSetKeyRange Range;
};

// The bounds are doubles because one range type serves both the integer and the floating-point
// keys.
TSetKeyRange IntegerRange(double low, double high, const char* allowed = nullptr) {
  TSetKeyRange r;
  r.Low = low;
  r.High = high;
  r.Integer = true;
  r.Allowed = allowed;
  return r;
}

// Keys must be spelled exactly as in ExchangeOptions. A numeric option without an entry here is
// still read, but with no range check.
const std::vector<TOptionRange>& OptionRanges() {
  // Built at the first call and never changed afterwards, so the pointers OptionRange hands out
  // stay valid.
  static const std::vector<TOptionRange> ranges = [] {
    // The clamping interval spans all finite doubles, so an order outside the range is moved to
    // the nearer end instead of being refused: 25 becomes 20 and 1 becomes 2.
    TSetKeyRange order = IntegerRange(2, 20);
    order.ClampFrom = -std::numeric_limits<double>::max();
    order.ClampTo = std::numeric_limits<double>::max();
    // BandNm may have a fraction, so it does not go through IntegerRange; only its upper bound is
    // set here.
    TSetKeyRange band;
    band.High = 1000.0;
    return std::vector<TOptionRange>{
        {"Order", order},
        {"MinPad", IntegerRange(0, 16)},
        {"PixelSubsamples", IntegerRange(1, 16)},
        {"PupilSamples", IntegerRange(0, 4096, "an integer from 0 to 4096 (0: automatic)")},
        {"GridSize", IntegerRange(0, 4096, "an integer from 0 to 4096 (0: automatic)")},
        {"PupilEdgeSubsamples", IntegerRange(1, 64)},
        {"MaxIterations", IntegerRange(1, 100000)},
        {"BandNm", band},
        {"BandSamples", IntegerRange(0, 99)},
        {"AmplitudeOrder", IntegerRange(1, 8)},
        {"OutputRadiusPx",
         IntegerRange(-2147483648.0, 1000, "an integer up to 1000 (0: 100 pixels, below 0: no output map)")},
    };
  }();
  return ranges;
}

// The comparison is case-sensitive, and null means that the key has no range.
const TSetKeyRange* OptionRange(std::string_view key) {
  for (const TOptionRange& r : OptionRanges())
    if (r.Key == key) return &r.Range;
  return nullptr;
}

// Reads the options of Section; with a report, the number keys present are
// checked against their ranges (a refused one keeps its default).
struct TOptionsReader {
  const TOrvoIniFile& Ini;
  std::string_view Section = kOptions;
  // When null, Checked declines every key and the numbers are read without a range check.
  TSetKeyReport* Report = nullptr;
  void Bool(std::string_view key, bool& field) { field = Ini.ReadBool(Section, key, field); }
  void Int(std::string_view key, std::int32_t& field) {
    // Checked returns true when it has dealt with the key, even if the key is absent and the field
    // stays as it was; the plain read is only for keys without a range or for a reader without a
    // report.
    if (!Checked(key, field)) field = Ini.ReadInteger(Section, key, field);
  }
  void Float(std::string_view key, double& field) {
    if (!Checked(key, field)) field = ReadTaskFloat(Ini, Section, key, field);
  }
  template <class E, std::size_t N>
  void Choice(std::string_view key, E& field, const std::array<std::string_view, N>& keys, E fallback) {
    // A missing key matches no word and so takes the fallback, not the field's current value. This
    // differs from Bool, Int and Float, which keep the current value when the key is absent.
    const int index = KeyIndex(keys, Trim(Ini.ReadString(Section, key, "")));
    field = index >= 0 ? static_cast<E>(index) : fallback;
  }

 private:
  template <class T>
  bool Checked(std::string_view key, T& field) {
    const TSetKeyRange* range = Report ? OptionRange(key) : nullptr;
    if (!range) return false;
    if (Ini.ValueExists(Section, key)) {
      // Starts from the current value, so that a refused number leaves the field at its default.
      double value = static_cast<double>(field);
      ReadSetKeyNumber(Section, key, Ini.ReadString(Section, key, ""), *range, value, *Report);
      // The cast to a 32-bit integer cannot overflow, since the integer ranges lie within that
      // type; this is why OutputRadiusPx has the type's minimum as its lower bound.
      field = static_cast<T>(value);
    }
    return true;
  }
};

// TIo needs Bool, Int, Float and Choice. A new option is added here once to be both saved and
// loaded, and a numeric one also needs an entry in OptionRanges to be checked. The last argument
// of each Choice is what a missing or unknown word reads as, whatever the default options hold.
template <class TIo>
void ExchangeOptions(TIo& io, bool& varianceAuto, TDiffractionOptions& o) {
  // Passed separately because this flag belongs to the task and is not part of
  // TDiffractionOptions.
  io.Bool("VarianceAuto", varianceAuto);
  io.Int("Order", o.Order);
  io.Choice("Propagation", o.Propagation, kPropagationKeys, dpmFocalScale);
  io.Choice("Start", o.Initialization, kStartKeys, dinAuto);
  io.Choice("Variance", o.VarianceModel, kVarianceKeys, dvmBackground);
  io.Choice("Criterion", o.Criterion, kCriterionKeys, dcLeastSquares);
  io.Int("MinPad", o.MinPad);
  io.Int("PixelSubsamples", o.PixelSubsamples);
  io.Int("PupilSamples", o.PupilSamples);
  io.Int("GridSize", o.GridSize);
  io.Int("PupilEdgeSubsamples", o.PupilEdgeSubsamples);
  io.Int("MaxIterations", o.MaxIterations);
  io.Bool("FitShifts", o.FitShifts);
  io.Bool("FitBackground", o.FitBackground);
  io.Bool("UserWeights", o.UserWeights);
  io.Bool("LeaveOneOut", o.LeaveOneOut);
  io.Bool("EstimateGain", o.EstimateGain);
  io.Bool("ExactDefocus", o.ExactDefocus);
  io.Float("BandNm", o.BandNm);
  io.Int("BandSamples", o.BandSamples);
  io.Bool("FitBlur", o.FitBlur);
  io.Bool("FitPupilAmplitude", o.FitPupilAmplitude);
  io.Int("AmplitudeOrder", o.AmplitudeOrder);
  io.Bool("FitComaSlope", o.FitComaSlope);
  io.Bool("AmplitudeFromResiduals", o.AmplitudeFromResiduals);
  io.Bool("WeightCheck", o.WeightCheck);
  io.Bool("RemeasureWithFit", o.RemeasureWithFit);
  io.Bool("MaskEdgeDefects", o.MaskEdgeDefects);
  // For these four disc choices a missing or unknown word gives the checking mode, so scaling or
  // switching off has to be named in the file.
  io.Choice("ObstructionOffsetFromDiscs", o.ObstructionOffsetFromDiscs, kDiscModeKeys, dsmCheck);
  io.Choice("PupilShapeFromDiscs", o.PupilShapeFromDiscs, kDiscModeKeys, dsmCheck);
  io.Choice("DiscScale", o.DiscScale, kDiscModeKeys, dsmCheck);
  io.Choice("ObstructionFromDiscs", o.ObstructionFromDiscs, kDiscModeKeys, dsmCheck);
  io.Int("OutputRadiusPx", o.OutputRadiusPx);
  io.Bool("RemoveTilt", o.RemoveTilt);
  io.Bool("RemoveDefocus", o.RemoveDefocus);
  io.Bool("RemoveComa", o.RemoveComa);
  io.Bool("RemoveAstigmatism", o.RemoveAstigmatism);
  io.Bool("RemoveSpherical", o.RemoveSpherical);
  io.Bool("Autocollimation", o.Autocollimation);
  io.Bool("FitPlanePositions", o.FitPlanePositions);
  io.Choice("PositionMode", o.PositionMode, kPositionModeKeys, dpoCalibrated);
}

void WriteOptions(TOrvoIniFile& ini, const TDiffractionTaskData& task) {
  bool varianceAuto = task.VarianceAuto;  // the exchange takes its fields by reference
  TDiffractionOptions options = task.Options;
  TOptionsWriter writer{ini};
  ExchangeOptions(writer, varianceAuto, options);
}

// Fields keep their values where a named choice is not involved and the key is absent, so the task
// should hold its defaults on entry.
void ReadOptions(const TOrvoIniFile& ini, std::string_view section, TDiffractionTaskData& task,
                 TSetKeyReport& report) {
  TOptionsReader reader{ini, section, &report};
  ExchangeOptions(reader, task.VarianceAuto, task.Options);
}

// Expects a freshly added plane: when the position is empty, the position fields are not touched
// and must already hold their defaults.
void ReadPlane(const TOrvoIniFile& ini, const std::string& section, const std::string& taskFolder,
               TDiffractionTaskPlane& plane) {
  const std::string file = Trim(ini.ReadString(section, "File", ""));
  // Only "/" makes a path absolute here; there are no drive letters.
  plane.File = !file.empty() && file[0] != '/' ? taskFolder + file : file;
  plane.Use = ini.ReadBool(section, "Use", true);
  const std::string position = Trim(ini.ReadString(section, "PositionMm", ""));
  // An empty text means that the plane has no position, and its PositionSource key is then
  // ignored. A text that is no number still counts as a position, with the value NaN, so the bad
  // entry is not mistaken for an absent one.
  if (!position.empty()) {
    plane.HasPosition = true;
    plane.PositionMm = ParseTaskFloat(position, kNaN);
    plane.PositionSource = PositionSourceFromKey(Trim(ini.ReadString(section, "PositionSource", "explicit")));
    // A plane with a position must have a source, so the word "unknown" is read as explicit.
    if (plane.PositionSource == ppsUnknown) plane.PositionSource = ppsExplicit;
  }
  plane.Weight = ReadTaskFloat(ini, section, "Weight", 1.0);
  // Negative values become 0, which means a fixed position here and the instrument's wavelength
  // below. With 0.0 as the first argument, std::max also turns NaN into 0.
  plane.PositionSigmaMm = std::max(0.0, ReadTaskFloat(ini, section, "PositionSigmaMm", 0.0));
  plane.WavelengthNm = std::max(0.0, ReadTaskFloat(ini, section, "WavelengthNm", 0.0));
}

}  // namespace

TDiffractionTaskData DefaultDiffractionTask() { return TDiffractionTaskData{}; }

// Everything but the file keeps the struct's defaults: in use, without a position, weight 1.
void AddTaskPlane(TDiffractionTaskData& task, const std::string& file) {
  TDiffractionTaskPlane plane;
  plane.File = file;
  task.Planes.push_back(plane);
}

std::string PositionSourceKey(TPlanePositionSource source) { return KeyOf(kSourceKeys, source); }

// The two directions fall back differently: an unrecognised word becomes ppsExplicit, while
// PositionSourceKey writes an out-of-range value as "unknown".
TPlanePositionSource PositionSourceFromKey(std::string_view word) {
  const int index = KeyIndex(kSourceKeys, word);
  return index >= 0 ? static_cast<TPlanePositionSource>(index) : ppsExplicit;
}

std::string FormatTaskFloat(double value) { return FloatToStr(value); }

double ParseTaskFloat(std::string_view text, double defaultValue) {
  double value = 0.0;
  // The parsed value is returned only on success, so a failed parse cannot leak a partial number.
  return TryStrToFloat(Trim(text), value, false) ? value : defaultValue;
}

void SaveDiffractionTask(const TDiffractionTaskData& task, const std::string& path) {
  // The path is expanded first, so that a relative task path still gives a full folder to compare
  // the planes' full paths with.
  const std::string taskFolder = ExtractFilePath(OrvoExpandFileName(path));
  TOrvoIniFile ini;
  // LoadDiffractionTask accepts this number only; a file without it reads as 0 and is refused.
  ini.WriteInteger(kTask, "Format", 1);
  ini.WriteString(kTask, "Kind", "OrvoRoddier multi-plane diffraction");
  WriteTaskFloat(ini, kInstrument, "ApertureMm", task.ApertureMm);
  WriteTaskFloat(ini, kInstrument, "FocalLengthMm", task.FocalLengthMm);
  WriteTaskFloat(ini, kInstrument, "PixelSizeUm", task.PixelSizeUm);
  WriteTaskFloat(ini, kInstrument, "Binning", task.Binning);
  WriteTaskFloat(ini, kInstrument, "WavelengthNm", task.WavelengthNm);
  WriteTaskFloat(ini, kInstrument, "Obstruction", task.Obstruction);
  WriteTaskFloat(ini, kMeasurement, "GainElectronsPerADU", task.GainElectronsPerADU);
  WriteTaskFloat(ini, kMeasurement, "ReadNoiseElectrons", task.ReadNoiseElectrons);
  WriteTaskFloat(ini, kMeasurement, "SaturationADU", task.SaturationADU);
  WriteOptions(ini, task);
  ini.WriteInteger(kPlanes, "Count", static_cast<long long>(task.Planes.size()));
  for (std::size_t k = 0; k < task.Planes.size(); ++k) {
    const TDiffractionTaskPlane& plane = task.Planes[k];
    const std::string section = PlaneSection(static_cast<int>(k) + 1);
    ini.WriteString(section, "File", StoredPlanePath(taskFolder, plane.File));
    ini.WriteBool(section, "Use", plane.Use);
    // The empty text is how the absence of a position survives saving and loading, as ReadPlane
    // sets HasPosition only for a non-empty one.
    ini.WriteString(section, "PositionMm", plane.HasPosition ? FormatTaskFloat(plane.PositionMm) : std::string());
    ini.WriteString(section, "PositionSource", PositionSourceKey(plane.PositionSource));
    WriteTaskFloat(ini, section, "Weight", plane.Weight);
    WriteTaskFloat(ini, section, "PositionSigmaMm", plane.PositionSigmaMm);
    WriteTaskFloat(ini, section, "WavelengthNm", plane.WavelengthNm);
  }
  // Written beside the target and renamed over it: a failed save leaves the
  // old task as it was.
  const std::string temp = path + ".tmp";
  ini.SaveToFile(temp);
  std::string error;
  if (!OrvoCommitFile(temp, path, error)) throw EDiffractionTaskError(error);
}

TDiffractionTaskData LoadDiffractionTask(const std::string& path) {
  if (!OrvoFileExists(path)) throw EDiffractionTaskError("Task file not found: " + path);
  const TOrvoIniFile ini(path);
  // Values that the file lacks keep these defaults, except where a read below names its own.
  TDiffractionTaskData task = DefaultDiffractionTask();
  const int format = ini.ReadInteger(kTask, "Format", 0);
  if (format != 1) throw EDiffractionTaskError(Format("Unknown multi-plane task format %d in %s", format, path));
  task.ApertureMm = ReadTaskFloat(ini, kInstrument, "ApertureMm", task.ApertureMm);
  task.FocalLengthMm = ReadTaskFloat(ini, kInstrument, "FocalLengthMm", task.FocalLengthMm);
  task.PixelSizeUm = ReadTaskFloat(ini, kInstrument, "PixelSizeUm", task.PixelSizeUm);
  task.Binning = ReadTaskFloat(ini, kInstrument, "Binning", task.Binning);
  task.WavelengthNm = ReadTaskFloat(ini, kInstrument, "WavelengthNm", task.WavelengthNm);
  // From here on a missing value reads as 0, which stands for no obstruction, an unknown gain,
  // noise taken from the image background and no saturation limit.
  task.Obstruction = ReadTaskFloat(ini, kInstrument, "Obstruction", 0.0);
  task.GainElectronsPerADU = ReadTaskFloat(ini, kMeasurement, "GainElectronsPerADU", 0.0);
  task.ReadNoiseElectrons = ReadTaskFloat(ini, kMeasurement, "ReadNoiseElectrons", 0.0);
  task.SaturationADU = ReadTaskFloat(ini, kMeasurement, "SaturationADU", 0.0);
  TSetKeyReport report;
  ReadOptions(ini, kOptions, task, report);
  // Tested after all options have been read, so that one error can name every refused key.
  if (!report.Ok()) throw EDiffractionTaskError("Task file " + path + ": " + report.ErrorText());
  // Planes up to the count, but none beyond the last plane section present:
  // a huge foreign count must not allocate millions of empty planes.
  const std::vector<int> present = IniSectionNumbers(ini, kPlanes, kPlanePrefix);
  // Taking the last element as the highest number relies on the list being in ascending order.
  const int last = present.empty() ? 0 : present.back();
  const std::string taskFolder = ExtractFilePath(OrvoExpandFileName(path));
  // Gaps are kept: with sections 1 and 3 present, three planes result, and the second has an empty
  // file name and default values. Plane n therefore stays at index n - 1.
  for (int n = 1; n <= last; ++n) {
    AddTaskPlane(task, "");
    ReadPlane(ini, PlaneSection(n), taskFolder, task.Planes.back());
  }
  return task;
}

// Reads into a task that is thrown away, so the checks are exactly those of loading and only the
// report remains.
void CheckDiffractionTaskOptions(const TOrvoIniFile& ini, std::string_view section, TSetKeyReport& report) {
  TDiffractionTaskData task = DefaultDiffractionTask();
  ReadOptions(ini, section, task, report);
}

void BuildTaskPlanes(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                     const TDiffractionImageLoader& loader, TMeasurementPlaneArray& planes, TPupilModel& pupil) {
  // Written as a positive test so that NaN gives 1 as well. A 3.76 um pixel with binning 2 gives a
  // pitch of 7.52 um.
  const double binning = task.Binning > 0.0 ? task.Binning : 1.0;
  const double pitch = task.PixelSizeUm * binning;
  // Filled locally, so that an exception on a later plane leaves the caller's planes untouched.
  TMeasurementPlaneArray built;
  built.reserve(task.Planes.size());
  for (std::size_t k = 0; k < task.Planes.size(); ++k) {
    const TDiffractionTaskPlane& source = task.Planes[k];
    std::string name = ExtractFileName(source.File);
    // Gives a plane without a file a name to be reported by; index 2 becomes "plane 3".
    if (name.empty()) name = Format("plane %d", static_cast<int>(k) + 1);
    TMeasurementPlane plane = DefaultMeasurementPlane(name);
    plane.FileName = source.File;
    plane.Enabled = source.Use;
    // Without a position the plane keeps what DefaultMeasurementPlane gave it.
    if (source.HasPosition)
      SetPlanePosition(plane, source.PositionMm,
                       source.PositionSource == ppsUnknown ? ppsExplicit : source.PositionSource,
                       source.PositionSigmaMm);
    plane.PitchXUm = pitch;
    plane.PitchYUm = pitch;
    plane.Gain = task.GainElectronsPerADU;
    plane.ReadNoise = task.ReadNoiseElectrons;
    plane.Saturation = task.SaturationADU;
    plane.Weight = source.Weight;
    // Set here as well because a plane without a position skips SetPlanePosition, which is
    // otherwise given this value.
    plane.PositionSigmaMm = source.PositionSigmaMm;
    plane.WavelengthNm = source.WavelengthNm;
    // Disabled planes are never loaded, so a missing file among them is no error; they stay in the
    // list to keep the indices aligned with the task.
    if (plane.Enabled) {
      // The images are matched by task index, with disabled planes counted. The list may be
      // shorter than the planes or hold empty entries; those planes go to the loader.
      if (k < images.size() && !images[k].Empty()) {
        plane.Image = images[k];
      } else {
        // Calling an empty std::function would throw std::bad_function_call, which does not name
        // the file.
        if (!loader) throw EDiffractionTaskError("No image loader for " + source.File);
        std::string info;
        if (!loader(source.File, plane.Image, info)) throw EDiffractionTaskError("Cannot load " + source.File);
      }
    }
    built.push_back(std::move(plane));
  }
  // Created before either output is assigned, because invalid instrument data can still raise
  // here.
  TPupilModel model =
      CreatePupilModel(task.ApertureMm, task.Obstruction, task.FocalLengthMm, task.WavelengthNm, 16, 1);
  planes = std::move(built);
  pupil = std::move(model);
}

// The planes and the pupil live only for this call; the caller gets the result and the
// diagnostics.
TWavefrontResult RunDiffractionTask(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                                    const TDiffractionImageLoader& loader, TDiffractionDiagnostics& diagnostics) {
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  BuildTaskPlanes(task, images, loader, planes, pupil);
  return ReconstructDiffraction(planes, pupil, task.Options, diagnostics);
}

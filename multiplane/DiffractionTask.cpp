#include "DiffractionTask.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "DiffractionSolver.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::string_view kTask = "Task";
constexpr std::string_view kInstrument = "Instrument";
constexpr std::string_view kMeasurement = "Measurement";
constexpr std::string_view kOptions = "Options";
constexpr std::string_view kPlanes = "Planes";
constexpr std::string_view kPlanePrefix = "Plane";

constexpr std::array<std::string_view, 5> kSourceKeys = {"unknown", "explicit", "focuser", "legacy", "disc"};
constexpr std::array<std::string_view, 4> kStartKeys = {"auto", "given", "sor", "multistart"};
constexpr std::array<std::string_view, 5> kVarianceKeys = {"uniform", "background", "gain", "given", "balanced"};
constexpr std::array<std::string_view, 3> kDiscModeKeys = {"off", "check", "scale"};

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
  const auto i = static_cast<std::size_t>(value);
  return i < N ? std::string(keys[i]) : std::string(keys[0]);
}

TDiscScaleMode DiscModeFromText(const std::string& text) {
  const std::string word = LowerCase(text);
  if (word == "off") return dsmOff;
  if (word == "scale") return dsmScale;
  return dsmCheck;
}

double ReadTaskFloat(const TOrvoIniFile& ini, std::string_view section, std::string_view key, double defaultValue) {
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
  if (file.empty()) return file;
  const std::string full = OrvoExpandFileName(file);
  if (full.size() > taskFolder.size() && full.compare(0, taskFolder.size(), taskFolder) == 0)
    return full.substr(taskFolder.size());
  return full;
}

void WriteOptions(TOrvoIniFile& ini, const TDiffractionTaskData& task) {
  const TDiffractionOptions& o = task.Options;
  const auto b = [&](std::string_view key, bool value) { ini.WriteBool(kOptions, key, value); };
  const auto i = [&](std::string_view key, std::int32_t value) { ini.WriteInteger(kOptions, key, value); };
  const auto s = [&](std::string_view key, const std::string& value) { ini.WriteString(kOptions, key, value); };
  b("VarianceAuto", task.VarianceAuto);
  i("Order", o.Order);
  s("Propagation", o.Propagation == dpmFresnel ? "fresnel" : "focal-scale");
  s("Start", KeyOf(kStartKeys, o.Initialization));
  s("Variance", KeyOf(kVarianceKeys, o.VarianceModel));
  s("Criterion", o.Criterion == dcPoissonGauss ? "poisson-gauss" : "least-squares");
  i("MinPad", o.MinPad);
  i("PixelSubsamples", o.PixelSubsamples);
  i("PupilSamples", o.PupilSamples);
  i("GridSize", o.GridSize);
  i("PupilEdgeSubsamples", o.PupilEdgeSubsamples);
  i("MaxIterations", o.MaxIterations);
  b("FitShifts", o.FitShifts);
  b("FitBackground", o.FitBackground);
  b("UserWeights", o.UserWeights);
  b("LeaveOneOut", o.LeaveOneOut);
  b("EstimateGain", o.EstimateGain);
  b("ExactDefocus", o.ExactDefocus);
  WriteTaskFloat(ini, kOptions, "BandNm", o.BandNm);
  i("BandSamples", o.BandSamples);
  b("FitBlur", o.FitBlur);
  b("FitPupilAmplitude", o.FitPupilAmplitude);
  i("AmplitudeOrder", o.AmplitudeOrder);
  b("FitComaSlope", o.FitComaSlope);
  b("AmplitudeFromResiduals", o.AmplitudeFromResiduals);
  b("WeightCheck", o.WeightCheck);
  b("RemeasureWithFit", o.RemeasureWithFit);
  b("MaskEdgeDefects", o.MaskEdgeDefects);
  s("ObstructionOffsetFromDiscs", KeyOf(kDiscModeKeys, o.ObstructionOffsetFromDiscs));
  s("PupilShapeFromDiscs", KeyOf(kDiscModeKeys, o.PupilShapeFromDiscs));
  s("DiscScale", KeyOf(kDiscModeKeys, o.DiscScale));
  s("ObstructionFromDiscs", KeyOf(kDiscModeKeys, o.ObstructionFromDiscs));
  i("OutputRadiusPx", o.OutputRadiusPx);
  b("RemoveTilt", o.RemoveTilt);
  b("RemoveDefocus", o.RemoveDefocus);
  b("RemoveComa", o.RemoveComa);
  b("RemoveAstigmatism", o.RemoveAstigmatism);
  b("RemoveSpherical", o.RemoveSpherical);
  b("Autocollimation", o.Autocollimation);
  b("FitPlanePositions", o.FitPlanePositions);
  s("PositionMode", o.PositionMode == dpoUnknownFocusOffset ? "unknown-focus-offset" : "calibrated");
}

void ReadOptions(const TOrvoIniFile& ini, TDiffractionTaskData& task) {
  TDiffractionOptions& o = task.Options;
  const auto b = [&](std::string_view key, bool& field) { field = ini.ReadBool(kOptions, key, field); };
  const auto i = [&](std::string_view key, std::int32_t& field) { field = ini.ReadInteger(kOptions, key, field); };
  const auto s = [&](std::string_view key, std::string_view defaultValue) {
    return Trim(ini.ReadString(kOptions, key, defaultValue));
  };
  b("VarianceAuto", task.VarianceAuto);
  i("Order", o.Order);
  o.Propagation = SameText(s("Propagation", "focal-scale"), "fresnel") ? dpmFresnel : dpmFocalScale;
  const int start = KeyIndex(kStartKeys, s("Start", "auto"));
  o.Initialization = start >= 0 ? static_cast<TDiffractionInitialization>(start) : dinAuto;
  const int variance = KeyIndex(kVarianceKeys, s("Variance", "background"));
  o.VarianceModel = variance >= 0 ? static_cast<TDiffractionVarianceModel>(variance) : dvmBackground;
  o.Criterion = SameText(s("Criterion", "least-squares"), "poisson-gauss") ? dcPoissonGauss : dcLeastSquares;
  i("MinPad", o.MinPad);
  i("PixelSubsamples", o.PixelSubsamples);
  i("PupilSamples", o.PupilSamples);
  i("GridSize", o.GridSize);
  i("PupilEdgeSubsamples", o.PupilEdgeSubsamples);
  i("MaxIterations", o.MaxIterations);
  b("FitShifts", o.FitShifts);
  b("FitBackground", o.FitBackground);
  b("UserWeights", o.UserWeights);
  b("LeaveOneOut", o.LeaveOneOut);
  b("EstimateGain", o.EstimateGain);
  b("ExactDefocus", o.ExactDefocus);
  o.BandNm = ReadTaskFloat(ini, kOptions, "BandNm", o.BandNm);
  i("BandSamples", o.BandSamples);
  b("FitBlur", o.FitBlur);
  b("FitPupilAmplitude", o.FitPupilAmplitude);
  i("AmplitudeOrder", o.AmplitudeOrder);
  b("FitComaSlope", o.FitComaSlope);
  b("AmplitudeFromResiduals", o.AmplitudeFromResiduals);
  b("WeightCheck", o.WeightCheck);
  b("RemeasureWithFit", o.RemeasureWithFit);
  b("MaskEdgeDefects", o.MaskEdgeDefects);
  o.ObstructionOffsetFromDiscs = DiscModeFromText(s("ObstructionOffsetFromDiscs", "check"));
  o.PupilShapeFromDiscs = DiscModeFromText(s("PupilShapeFromDiscs", "check"));
  o.DiscScale = DiscModeFromText(s("DiscScale", "check"));
  o.ObstructionFromDiscs = DiscModeFromText(s("ObstructionFromDiscs", "check"));
  i("OutputRadiusPx", o.OutputRadiusPx);
  b("RemoveTilt", o.RemoveTilt);
  b("RemoveDefocus", o.RemoveDefocus);
  b("RemoveComa", o.RemoveComa);
  b("RemoveAstigmatism", o.RemoveAstigmatism);
  b("RemoveSpherical", o.RemoveSpherical);
  b("Autocollimation", o.Autocollimation);
  b("FitPlanePositions", o.FitPlanePositions);
  o.PositionMode =
      SameText(s("PositionMode", "calibrated"), "unknown-focus-offset") ? dpoUnknownFocusOffset : dpoCalibrated;
}

void ReadPlane(const TOrvoIniFile& ini, const std::string& section, const std::string& taskFolder,
               TDiffractionTaskPlane& plane) {
  const std::string file = Trim(ini.ReadString(section, "File", ""));
  // Only "/" makes a path absolute here; there are no drive letters.
  plane.File = !file.empty() && file[0] != '/' ? taskFolder + file : file;
  plane.Use = ini.ReadBool(section, "Use", true);
  const std::string position = Trim(ini.ReadString(section, "PositionMm", ""));
  if (!position.empty()) {
    plane.HasPosition = true;
    plane.PositionMm = ParseTaskFloat(position, kNaN);
    plane.PositionSource = PositionSourceFromKey(Trim(ini.ReadString(section, "PositionSource", "explicit")));
    if (plane.PositionSource == ppsUnknown) plane.PositionSource = ppsExplicit;
  }
  plane.Weight = ReadTaskFloat(ini, section, "Weight", 1.0);
  plane.PositionSigmaMm = std::max(0.0, ReadTaskFloat(ini, section, "PositionSigmaMm", 0.0));
  plane.WavelengthNm = std::max(0.0, ReadTaskFloat(ini, section, "WavelengthNm", 0.0));
}

}  // namespace

TDiffractionTaskData DefaultDiffractionTask() { return TDiffractionTaskData{}; }

void AddTaskPlane(TDiffractionTaskData& task, const std::string& file) {
  TDiffractionTaskPlane plane;
  plane.File = file;
  task.Planes.push_back(plane);
}

std::string PositionSourceKey(TPlanePositionSource source) { return KeyOf(kSourceKeys, source); }

TPlanePositionSource PositionSourceFromKey(std::string_view word) {
  const int index = KeyIndex(kSourceKeys, word);
  return index >= 0 ? static_cast<TPlanePositionSource>(index) : ppsExplicit;
}

std::string FormatTaskFloat(double value) { return FloatToStr(value); }

double ParseTaskFloat(std::string_view text, double defaultValue) {
  double value = 0.0;
  return TryStrToFloat(Trim(text), value, false) ? value : defaultValue;
}

void SaveDiffractionTask(const TDiffractionTaskData& task, const std::string& path) {
  const std::string taskFolder = ExtractFilePath(OrvoExpandFileName(path));
  TOrvoIniFile ini;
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
  TDiffractionTaskData task = DefaultDiffractionTask();
  const int format = ini.ReadInteger(kTask, "Format", 0);
  if (format != 1) throw EDiffractionTaskError(Format("Unknown multi-plane task format %d in %s", format, path));
  task.ApertureMm = ReadTaskFloat(ini, kInstrument, "ApertureMm", task.ApertureMm);
  task.FocalLengthMm = ReadTaskFloat(ini, kInstrument, "FocalLengthMm", task.FocalLengthMm);
  task.PixelSizeUm = ReadTaskFloat(ini, kInstrument, "PixelSizeUm", task.PixelSizeUm);
  task.Binning = ReadTaskFloat(ini, kInstrument, "Binning", task.Binning);
  task.WavelengthNm = ReadTaskFloat(ini, kInstrument, "WavelengthNm", task.WavelengthNm);
  task.Obstruction = ReadTaskFloat(ini, kInstrument, "Obstruction", 0.0);
  task.GainElectronsPerADU = ReadTaskFloat(ini, kMeasurement, "GainElectronsPerADU", 0.0);
  task.ReadNoiseElectrons = ReadTaskFloat(ini, kMeasurement, "ReadNoiseElectrons", 0.0);
  task.SaturationADU = ReadTaskFloat(ini, kMeasurement, "SaturationADU", 0.0);
  ReadOptions(ini, task);
  // Planes up to the count, but none beyond the last plane section present:
  // a huge foreign count must not allocate millions of empty planes.
  const std::vector<int> present = IniSectionNumbers(ini, kPlanes, kPlanePrefix);
  const int last = present.empty() ? 0 : present.back();
  const std::string taskFolder = ExtractFilePath(OrvoExpandFileName(path));
  for (int n = 1; n <= last; ++n) {
    AddTaskPlane(task, "");
    ReadPlane(ini, PlaneSection(n), taskFolder, task.Planes.back());
  }
  return task;
}

void BuildTaskPlanes(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                     const TDiffractionImageLoader& loader, TMeasurementPlaneArray& planes, TPupilModel& pupil) {
  const double binning = task.Binning > 0.0 ? task.Binning : 1.0;
  const double pitch = task.PixelSizeUm * binning;
  TMeasurementPlaneArray built;
  built.reserve(task.Planes.size());
  for (std::size_t k = 0; k < task.Planes.size(); ++k) {
    const TDiffractionTaskPlane& source = task.Planes[k];
    std::string name = ExtractFileName(source.File);
    if (name.empty()) name = Format("plane %d", static_cast<int>(k) + 1);
    TMeasurementPlane plane = DefaultMeasurementPlane(name);
    plane.FileName = source.File;
    plane.Enabled = source.Use;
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
    plane.PositionSigmaMm = source.PositionSigmaMm;
    plane.WavelengthNm = source.WavelengthNm;
    if (plane.Enabled) {
      if (k < images.size() && !images[k].Empty()) {
        plane.Image = images[k];
      } else {
        if (!loader) throw EDiffractionTaskError("No image loader for " + source.File);
        std::string info;
        if (!loader(source.File, plane.Image, info)) throw EDiffractionTaskError("Cannot load " + source.File);
      }
    }
    built.push_back(std::move(plane));
  }
  TPupilModel model =
      CreatePupilModel(task.ApertureMm, task.Obstruction, task.FocalLengthMm, task.WavelengthNm, 16, 1);
  planes = std::move(built);
  pupil = std::move(model);
}

TWavefrontResult RunDiffractionTask(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                                    const TDiffractionImageLoader& loader, TDiffractionDiagnostics& diagnostics) {
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  BuildTaskPlanes(task, images, loader, planes, pupil);
  return ReconstructDiffraction(planes, pupil, task.Options, diagnostics);
}

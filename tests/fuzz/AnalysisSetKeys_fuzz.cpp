// The keys of the larger analyses in any set text: what the readers accept
// lies in its range, and a set the job check passes gives options the
// analyses take as they are.
#include <cstdlib>

#include "DiffractionTask.h"
#include "LargerAnalysisSetKeys.h"
#include "OrvoIniFile.h"
#include "RoddierSetFile.h"

// One INI text is run through the multi-frame, full-frame and multi-plane readers and then through
// the combined job check. Each stage has its own report, so errors from one cannot change the
// verdict on another. A broken range or a contradictory verdict aborts, which the fuzzer records
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TOrvoIniFile ini;
  ini.SetText(std::string_view(reinterpret_cast<const char*>(data), size));

  TSetKeyReport report;
  TMultiFrameOptions multi = DefaultMultiFrameOptions();
  ReadMultiFrameSetOptions(ini.ReadSectionLines("MultiFrame"), multi, report);
  if (multi.PairingMode < pmSymmetric || multi.PairingMode > pmManual) std::abort();
  if (multi.RegistrationMethod < rmDiscCentroid || multi.RegistrationMethod > rmGradientCorrelation) std::abort();
  // 0: no outlier test.
  if (!(multi.RobustSigmaLimit == 0.0 || (multi.RobustSigmaLimit >= 0.1 && multi.RobustSigmaLimit <= 1000.0)))
    std::abort();
  // Written as a negated range so that NaN aborts as well: every comparison with NaN is false.
  if (!(multi.MinCorrelation >= -1.0 && multi.MinCorrelation <= 1.0)) std::abort();
  if (!(multi.PairingToleranceMm >= 0.0 && multi.PairingToleranceMm <= 1000.0)) std::abort();
  if (!(multi.AsymmetryThreshold >= 0.0 && multi.AsymmetryThreshold <= 10.0)) std::abort();

  TSetKeyReport full;
  TFullFrameDetectionTexts texts;
  // Both start at -1, which the check below accepts, so keys that are absent may leave them
  // untouched.
  int preselect = -1, model = -1;
  ReadFullFrameSetKeys(ini.ReadSectionLines("FullFrame"), texts, preselect, model, full);
  // Takes the same report as the key reader, so full.Ok() covers both steps. The ranges are
  // required only when it holds.
  const TFullFrameDetectionOptions detection = FullFrameDetectionOptionsFrom(texts, full);
  if (preselect < -1 || preselect > 3 || model < -1 || model > 1) std::abort();
  if (full.Ok() && !(detection.ThresholdSigma >= 2.0 && detection.ThresholdSigma <= 1000.0 &&
                     detection.MaxStars >= 1 && detection.MaxStars <= 10000 && detection.MatchTolerancePx >= 2.0 &&
                     detection.MatchTolerancePx <= 100000.0 && detection.SeparationFactor >= 1.0 &&
                     detection.SeparationFactor <= 100.0))
    std::abort();

  TSetKeyReport plane;
  CheckDiffractionTaskOptions(ini, "MultiPlaneOptions", plane);
  TSetKeyReport job;
  // The return value must agree with the report the call filled.
  if (RoddierSetCheckAnalysisKeys(ini, job) != job.Ok()) std::abort();
  // Each message has to open with a bracket, so an empty one aborts too.
  for (const std::string& text : job.Errors)
    if (text.empty() || text[0] != '[') std::abort();
  return 0;
}

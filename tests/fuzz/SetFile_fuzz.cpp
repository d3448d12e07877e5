// The set-file reader: method, pair, frames, calibration lists, image
// sections and instrument numbers of any INI text.
#include "FuzzInput.h"
#include "OrvoIniFile.h"
#include "RoddierSetFile.h"

// Runs each set reader over the same INI text and ignores the results, so only a crash, a
// sanitizer report or an escaping exception counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TOrvoIniFile ini;
  ini.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string folder = FuzzFolder();
  TRoddierSetMethod method;
  RoddierSetMethodOf(ini, method);
  std::string intra, extra, error;
  RoddierSetReadPair(ini, folder, intra, extra, error);
  std::vector<std::string> lines, paths, extras;
  // The frame lines are split into image paths only if reading them succeeded.
  if (RoddierSetReadFrames(ini, folder, lines, error)) RoddierSetFrameImages(lines, paths, extras);
  TRoddierSetCalibFiles files;
  RoddierSetReadCalibration(ini, folder, files);
  RoddierSetImageNumbers(ini);
  RoddierSetCheckInstrument(ini, error);
  for (const TIniKeyValue& kv : ini.ReadSectionValues("Instrument")) RoddierSetNumberText(kv.Value);
  return 0;
}

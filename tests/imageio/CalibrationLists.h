/*
 * Moves four file lists into the per-kind slots of one settings object; since the four parameters
 * share a type, lists passed in the wrong order still compile and land under the wrong kind.
 */
#pragma once
// Calibration settings from four file lists, for the calibration tests.
#include <string>
#include <utility>
#include <vector>

#include "FrameCalibration.h"

inline TFrameCalibrationSettings CalibrationLists(std::vector<std::string> darks, std::vector<std::string> flats,
                                                  std::vector<std::string> flatDarks, std::vector<std::string> biases,
                                                  bool enabled = true) {
  TFrameCalibrationSettings s;
  s.Enabled = enabled;
  s.Files[cfkDark] = std::move(darks);
  s.Files[cfkFlat] = std::move(flats);
  s.Files[cfkFlatDark] = std::move(flatDarks);
  s.Files[cfkBias] = std::move(biases);
  return s;
}

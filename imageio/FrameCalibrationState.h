#pragma once
// State of the frame calibration module, shared by its source files only.
#include <mutex>

#include "FrameCalibration.h"

struct TFrameCalibrationState {
  TFrameCalibrationSettings CurrentSettings;
  TFrameCalibrationSettings UserSettings;  // what belongs in the settings file
  bool SetSettingsActive = false;          // the lists in effect came from a set
  TMasterSet MonoMasters;
  TMasterSet ColourMasters;
};

// One plain mutex: no operation of the module takes it while holding it.
// The calibration of an image holds it from reading the settings to the
// last pixel.
std::mutex& CalibrationLock();
// Only while CalibrationLock is held.
TFrameCalibrationState& CalibrationStateLocked();

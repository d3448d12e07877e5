#pragma once
// The wavefront as a DFTFringe ".wft" text file: the map in waves row by
// row (last row first), then the pupil and obstruction ellipses and the
// mirror's diameter, radius of curvature and wavelength.
#include <string>

#include "RoddierCalibration.h"
#include "RoddierCore.h"

struct TDftFringeExportOptions {
  double DiameterMm = 0.0;
  double RocMm = 0.0;
  double WavelengthNm = 0.0;
  double CenterX = 0.0;
  double CenterY = 0.0;
  double OuterRadiusPx = 0.0;
  double ObstructionCenterX = 0.0;
  double ObstructionCenterY = 0.0;
  double ObstructionRadiusPx = 0.0;
  bool UseSelectedMap = false;
  bool Autocollimation = false;  // carried along; the file does not depend on it
  bool WriteClosingLine = false;
};

TDftFringeExportOptions DefaultDftFringeOptions(const TWavefrontResult& result, const TRoddierInstrument& instrument,
                                                const TRoddierCalibration& calibration);
// Checks the options and writes the file (through a temporary file renamed
// over the target, so a failed write leaves an older file as it was).
void ExportWavefrontToDftFringeWft(const std::string& fileName, const TWavefrontResult& result,
                                   const TDftFringeExportOptions& options);
// Fixed point with ten decimals and ".".
std::string WftNumber(double value);

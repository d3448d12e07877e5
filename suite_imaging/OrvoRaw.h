#pragma once
// Camera RAW files through LibRaw, loaded at run time by file name (nothing
// links it): without LibRaw the rest of the library works and these calls
// fail with the load error. Any thread; each call uses its own LibRaw handle.
#include <string>
#include <vector>

#include "OrvoTypes.h"

struct TOrvoCameraRaw {
  bool IsMosaic = false;  // after LoadCameraRaw: the mosaic plane was delivered
  TDoubleImage Mosaic;
  TDoubleImage R;
  TDoubleImage G;
  TDoubleImage B;
  std::string BayerPattern;  // 2 x 2 cell in reading order, upper case
  double Saturation = 0.0;   // colour maximum (mosaic), 65535 (developed), 0 unset
  double ExposureTime = 0.0; // seconds; NaN when the file does not state it
  double IsoSpeed = 0.0;     // NaN when the file does not state it
  std::string Camera;        // maker and model
  int Width = 0;
  int Height = 0;
};

// Whether LibRaw is loaded and bound; Text is its path + " (LibRaw <version>)"
// or the load error.
bool OrvoRawAvailable(std::string& text);
// The extension (any case) is one of the 22 camera RAW extensions.
bool IsCameraRawFile(const std::string& fileName);
// Mosaic flag, pattern, exposure, ISO, camera and size, without the sensor data.
bool OrvoRawInfo(const std::string& fileName, TOrvoCameraRaw& raw, std::string& error);
// The exposure time in seconds; NaN for a name that is no RAW file, a file
// that does not open or one that does not state it.
double OrvoRawExposures(const std::string& fileName);
// The Bayer mosaic as stored, or linear RGB developed by LibRaw with neutral
// settings (no white balance, no auto brightness, gamma 1, raw colour space).
bool LoadCameraRaw(const std::string& fileName, TOrvoCameraRaw& raw, std::string& error);

// Tests: forget the loaded library (unloading it) and look next time in
// Candidates (empty: OrvoLibRawCandidates()).
void OrvoRawResetForTesting(const std::vector<std::string>& candidates);

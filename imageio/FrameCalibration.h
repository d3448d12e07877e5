#pragma once
// Photometric calibration with dark, flat, flat-dark and bias frames: the
// settings (in effect, the user's own, and those an opened set imposes), their
// file "FrameCalibration.ini" and the process-wide lock that guards them
// together with the cached master frames.
#include <array>
#include <string>
#include <vector>

enum TCalibrationFrameKind : int { cfkDark, cfkFlat, cfkFlatDark, cfkBias };
constexpr int kCalibrationFrameKindCount = 4;
constexpr std::array<TCalibrationFrameKind, kCalibrationFrameKindCount> kCalibrationFrameKinds = {
    cfkDark, cfkFlat, cfkFlatDark, cfkBias};

struct TFrameCalibrationSettings {
  bool Enabled = false;
  // File paths of each kind, in the user's order; indexed by the kind.
  std::array<std::vector<std::string>, kCalibrationFrameKindCount> Files;
};

// "Dark", "Flat", "Flat dark", "Bias (offset)".
std::string CalibrationFrameKindName(TCalibrationFrameKind kind);
// Key prefix in the settings file: "Dark", "Flat", "FlatDark", "Bias".
std::string CalibrationFrameKindKey(TCalibrationFrameKind kind);

// Resets the module to its start state (calibration off, no lists, no cached
// masters); called at program start and by tests.
void FrameCalibrationInit();
// Frees the settings and the cached masters at program end.
void FrameCalibrationDone();

// A copy of the settings in effect.
TFrameCalibrationSettings GetFrameCalibration();
// The user's new settings: in effect and the user's own; a set's lists stop
// being in effect. Empties the master caches when the lists change. Does not
// save.
void SetFrameCalibration(const TFrameCalibrationSettings& settings);
// What an opened set asks for: with UseSetFiles its lists are in effect
// (never saved), else only its Enabled and the user's lists. The user's
// settings stay as they are; nothing is saved.
void SetFrameCalibrationOfSet(const TFrameCalibrationSettings& settings, bool useSetFiles);
// Switches calibration on or off and saves when that changed; a failure to
// save is swallowed.
void SetFrameCalibrationEnabled(bool value);

// At least one dark, flat or bias file (flat darks alone do not count).
bool HasCalibrationFiles(const TFrameCalibrationSettings& settings);
// HasCalibrationFiles of the settings in effect; Enabled is not looked at.
bool FrameCalibrationAvailable();
// Same lists of all four kinds, entry by entry, case-sensitive.
bool SameFrameCalibrationFiles(const TFrameCalibrationSettings& a, const TFrameCalibrationSettings& b);

// "FrameCalibration.ini" in the program data folder; an older copy from the
// application's configuration folder or the legacy "Vendral" folder is taken
// over while the file is missing.
std::string FrameCalibrationSettingsFile();
// Reads the settings file into the settings in effect and the user's own; a
// missing or unreadable file changes nothing and reports nothing.
void LoadFrameCalibrationSettings();
// Writes Enabled in effect and the user's lists (never a set's). Raises
// EOrvoError when the file cannot be written, or when a path holds a line
// break (an INI value cannot carry one).
void SaveFrameCalibrationSettings();
// True when any environment variable's name begins with "RODDIER_TEST_" (in
// any letter case): the settings file is then neither read nor written.
bool CalibrationTestEnvironment();

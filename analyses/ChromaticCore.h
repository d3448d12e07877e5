#pragma once
// Records of the chromatic analysis of a colour INTRA/EXTRA pair. Its solver
// settings are also the main window's own record of its solver settings,
// which the window checks here and converts into the options of the DM
// solver.
#include <cstdint>

#include "RoddierAdvancedOptions.h"

struct TChromaticSolverOptions {
  bool Advanced = false;  // the DM pair kernel instead of the SOR road
  std::int32_t SORIterations = 0;
  std::int32_t ZernikeOrder = 0;  // highest radial order of the fit
  std::int32_t DMPasses = 0;
  double DMInitialStepNm = 0.0;
  double DMMinStepNm = 0.0;
  std::int32_t FFTGrid = 0;  // 0 = automatic
  TAdvancedGridProfile GridProfile = agpPrecise;
  TAdvancedOptimizer Optimizer = aoFixedStep;
  TAdvancedPairKernel PairKernel = apkDM;
  std::int32_t DefocusSign = 0;  // +1 or -1
  bool RotateExtra180 = false;
  bool Autocollimation = false;  // double pass: the result is halved
  // Removal flags: true excludes the mode from the included modes.
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
};

constexpr std::int32_t kChromaticMinSORIterations = 100;
constexpr std::int32_t kChromaticMaxSORIterations = 50000;
constexpr std::int32_t kChromaticMaxZernikeOrder = 20;
constexpr std::int32_t kChromaticMaxFFTGrid = 4096;

TChromaticSolverOptions DefaultChromaticSolverOptions();
TModeRemovals ModeRemovals(const TChromaticSolverOptions& options);
// Raises EOrvoError with the message of the first failing rule; the DM
// rules apply only with the DM flag set.
void ValidateChromaticSolverOptions(const TChromaticSolverOptions& options);
// Validates, then the DM solver's options (SOR relaxation 1.65); the
// rotation is not mapped and the DM flag only chooses the road.
TAdvancedOptions ChromaticAdvancedOptions(const TChromaticSolverOptions& options);

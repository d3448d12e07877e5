#include "ChromaticCore.h"

#include <cmath>

#include "OrvoError.h"
#include "OrvoText.h"

TChromaticSolverOptions DefaultChromaticSolverOptions() {
  const TAdvancedOptions dm = DefaultAdvancedOptions();
  TChromaticSolverOptions o;
  o.Advanced = false;
  o.SORIterations = 2500;
  o.ZernikeOrder = 8;
  o.DMPasses = 3;
  o.DMInitialStepNm = 0.5;
  o.DMMinStepNm = 0.1;
  o.FFTGrid = 0;
  o.GridProfile = dm.GridProfile;
  o.Optimizer = dm.Optimizer;
  o.PairKernel = apkDM;
  o.DefocusSign = 1;
  o.RotateExtra180 = false;
  o.Autocollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = false;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  return o;
}

void ValidateChromaticSolverOptions(const TChromaticSolverOptions& o) {
  if (o.SORIterations < kChromaticMinSORIterations || o.SORIterations > kChromaticMaxSORIterations)
    throw EOrvoError("SOR iterations must be 100 through 50000.");
  if (o.ZernikeOrder < 2 || o.ZernikeOrder > kChromaticMaxZernikeOrder)
    throw EOrvoError(Format("Zernike order must be 2 through %d.", kChromaticMaxZernikeOrder));
  if (o.DefocusSign != 1 && o.DefocusSign != -1) throw EOrvoError("Defocus sign must be +1 or -1.");
  if (!o.Advanced) return;
  // Written so that NaN steps fail.
  const bool stepsOk = std::isfinite(o.DMInitialStepNm) && std::isfinite(o.DMMinStepNm) && o.DMInitialStepNm > 0 &&
                       o.DMMinStepNm > 0 && o.DMMinStepNm <= o.DMInitialStepNm;
  if (o.DMPasses <= 0 || !stepsOk)
    throw EOrvoError("Advanced passes must be positive; steps must satisfy 0 < min <= initial.");
  const bool powerOfTwo = o.FFTGrid >= 16 && o.FFTGrid <= kChromaticMaxFFTGrid && (o.FFTGrid & (o.FFTGrid - 1)) == 0;
  if (o.FFTGrid != 0 && !powerOfTwo)
    throw EOrvoError(
        Format("FFT grid must be 0 (automatic) or a power of two from 16 through %d.", kChromaticMaxFFTGrid));
}

TModeRemovals ModeRemovals(const TChromaticSolverOptions& o) {
  return {o.RemoveTilt, o.RemoveDefocus, o.RemoveComa, o.RemoveAstigmatism, o.RemoveSpherical};
}

TAdvancedOptions ChromaticAdvancedOptions(const TChromaticSolverOptions& o) {
  ValidateChromaticSolverOptions(o);
  TAdvancedOptions a = DefaultAdvancedOptions();
  a.SORIterations = o.SORIterations;
  a.SOROmega = 1.65;
  a.ZernikeOrder = o.ZernikeOrder;
  a.DMPasses = o.DMPasses;
  a.InitialStepNm = o.DMInitialStepNm;
  a.MinStepNm = o.DMMinStepNm;
  a.GridSize = o.FFTGrid;
  a.OptimizeDefocus = false;
  a.Autocollimation = o.Autocollimation;
  a.RemoveTilt = o.RemoveTilt;
  a.RemoveDefocus = o.RemoveDefocus;
  a.RemoveComa = o.RemoveComa;
  a.RemoveAstigmatism = o.RemoveAstigmatism;
  a.RemoveSpherical = o.RemoveSpherical;
  a.DefocusSign = o.DefocusSign;
  a.GridProfile = o.GridProfile;
  a.Optimizer = o.Optimizer;
  a.PairKernel = o.PairKernel;
  return a;
}

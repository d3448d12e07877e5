// The FFTW wisdom file the main window imports at creation and exports at
// destruction.
#include "MainUnit.h"
#include "OrvoPlatform.h"

std::string TMainForm::WisdomFileName(bool forExport) {
  static const std::string kName = "RoddierFFTW.wisdom";
  const std::string path = OrvoProgramDataDir() + kName;
  if (!forExport)
    OrvoTakeOverFile(path, {OrvoIncludeTrailingSlash(OrvoExeDir()) + kName, OrvoAppConfigDir() + kName,
                            OrvoIncludeTrailingSlash(OrvoLegacyConfigDir("Vendral")) + kName});
  return path;
}

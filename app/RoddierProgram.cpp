#include "RoddierProgram.h"

#include <QCoreApplication>

#include <atomic>
#include <memory>

#include "ComplexMathUnit.h"
#include "DiffractionThreads.h"
#include "FrameCalibration.h"
#include "GuiLayout.h"
#include "MainUnit.h"
#include "MultiPlaneSorStart.h"
#include "OrvoApplication.h"
#include "OrvoBatchGuard.h"
#include "OrvoContract.h"
#include "OrvoDialogs.h"
#include "OrvoFormFit.h"
#include "OrvoGpu.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierCudaBackend.h"
#include "RoddierCudaSOR.h"
#include "RoddierEnvironment.h"
#include "RoddierSettings.h"
#include "uAbout.h"

namespace {
std::atomic<int> g_exitCode{0};
}  // namespace

std::string FindStartupSetPath(const std::vector<std::string>& args) {
  std::string path;
  for (const std::string& arg : args)
    if (!arg.empty() && arg[0] != '-' && SameText(ExtractFileExt(arg), ".roddierset")) path = arg;
  return path;
}

void ProgramModulesInit() {
  OrvoPlatformInit();
  // The solver settings of the environment, read once for the process.
  const TRoddierEnvironment environment = ReadRoddierEnvironment();
  RoddierSettingsInit(environment);
  DMPixelSubsamplesInit(environment);
  SORForwardSettingsInit(environment);
  FrameCalibrationInit();
  InstallMultiPlaneSorStart();  // before any multi-plane fit
}

void ProgramModulesDone() {
  DiffractionThreadsFinalize();  // first: the workers wait on nothing of the others
  FrameCalibrationDone();
  ReleaseAdvancedCudaContextCache();  // its contexts live in the backend library
  RoddierCudaSORFinalize();  // the SOR binding goes before its library
  ComplexMathFinalize();
  OrvoGpuFinalize();
  RoddierCudaBackendFinalize();  // last: nothing may call into the library after
}

void SetProgramExitCode(int code) { g_exitCode = code; }
int ProgramExitCode() { return g_exitCode; }

int RunProgram(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A job's first steps, before anything that takes time or can fail: from
  // here on a stop signal is honoured, and the output folder holds this
  // job's files or none, its status naming the phase.
  const TOrvoContract contract = OrvoParseContractArgs(args);
  if (contract.Active && contract.Batch) OrvoInstallStopSignals();
  std::string outputsError;
  if (contract.Active) OrvoBeginContractOutputs(contract.OutDir, outputsError);

  ProgramModulesInit();
  // The GPU library and its driver probe come up beside the windows and the
  // job; a CPU solve never waits for them.
  RoddierGpuStartLoading();
  const std::string startupSet = FindStartupSetPath(args);
  {
    TOrvoApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvoRoddier"));
    InstallFontFit();
    // The file dialogs' last folders go from session to session, unless a
    // test runs the program.
    if (!CalibrationTestEnvironment())
      SetFileDialogFoldersFile(QString::fromStdString(OrvoProgramDataDir() + "FileDialogFolders.ini"));
    auto form = std::make_unique<TMainForm>();
    auto about = std::make_unique<TAbout>(form.get());
    About = about.get();

    if (contract.Active) {
      OrvoInstallBatchGuard(contract, "OrvoRoddier");
      form->StartContract(contract, outputsError);
    } else if (!startupSet.empty()) {
      form->OpenStartupSet(QString::fromStdString(startupSet));
    }
    // Without a job or a set the loop shows the main window.
    if (!form->isVisible()) form->show();
    QApplication::exec();
    TestQuitTrace(QStringLiteral("Application.Run returned"));

    About = nullptr;
    about.reset();
    form.reset();
    UninstallWrappedHints();
  }
  ProgramModulesDone();
  return ProgramExitCode();
}

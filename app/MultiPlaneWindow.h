#pragma once
// The multi-plane window as the main window drives it: configured, given a
// task file or an unattended run, shown modally, and read back after it
// closed. The program makes the real window (TMultiPlaneForm); a test
// installs a factory of its own that answers in its place.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "MultiPlaneFormUnit.h"
#include "RoddierCore.h"

class TMultiPlaneWindow {
 public:
  virtual ~TMultiPlaneWindow() = default;
  virtual void Configure(const TMultiPlaneConfiguration& configuration) = 0;
  // Raises what the task file's reader raises.
  virtual void LoadTaskFile(const std::string& fileName) = 0;
  virtual void SetJobStopFile(const std::string& fileName) = 0;
  // The unattended run of a task file, once the window is shown.
  virtual void StartTest(const std::string& taskFile) = 0;
  // True when the window closed with OK.
  virtual bool ShowModal() = 0;
  virtual bool HasResult() const = 0;
  virtual TDiffractionTaskData Task() const = 0;
  virtual TWavefrontResult Result() const = 0;
  virtual TDiffractionDiagnostics Diagnostics() const = 0;
  virtual std::string ProtocolText() const = 0;
};

using TMultiPlaneWindowFactory = std::function<std::unique_ptr<TMultiPlaneWindow>(QWidget* owner)>;

// A window owned by Owner: the installed factory's, else the real one.
std::unique_ptr<TMultiPlaneWindow> MakeMultiPlaneWindow(QWidget* owner);
// Installs a factory (empty: the real window again); returns the previous one.
TMultiPlaneWindowFactory SetMultiPlaneWindowFactory(TMultiPlaneWindowFactory factory);


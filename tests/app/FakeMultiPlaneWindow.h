#pragma once
// A multi-plane window for tests of the main window: it records what it is
// told and answers from a script, in place of the real window (installed
// with SetMultiPlaneWindowFactory).
#include <functional>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "MultiPlaneWindow.h"
#include "OrvoError.h"
#include "RoddierCore.h"

// What the fake window is told, and how it answers.
struct TFakeScript {
  std::vector<TMultiPlaneConfiguration> Configurations;
  std::string LoadedTask, TestTask, StopFile;
  int Shown = 0;

  std::string LoadError;  // LoadTaskFile raises it when not empty
  bool CloseOk = false;
  bool HasResult = false;
  TDiffractionTaskData Task;
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  std::string Protocol;
  std::function<void()> OnShow;  // runs while the window is "shown"
};

class TFakeMultiPlaneWindow : public TMultiPlaneWindow {
 public:
  explicit TFakeMultiPlaneWindow(TFakeScript& script) : s_(script) {}
  void Configure(const TMultiPlaneConfiguration& c) override { s_.Configurations.push_back(c); }
  void LoadTaskFile(const std::string& fileName) override {
    if (!s_.LoadError.empty()) throw EOrvoError(s_.LoadError);
    s_.LoadedTask = fileName;
  }
  void SetJobStopFile(const std::string& fileName) override { s_.StopFile = fileName; }
  void StartTest(const std::string& taskFile) override { s_.TestTask = taskFile; }
  bool ShowModal() override {
    ++s_.Shown;
    if (s_.OnShow) s_.OnShow();
    return s_.CloseOk;
  }
  bool HasResult() const override { return s_.HasResult; }
  TDiffractionTaskData Task() const override { return s_.Task; }
  TWavefrontResult Result() const override { return s_.Result; }
  TDiffractionDiagnostics Diagnostics() const override { return s_.Diagnostics; }
  std::string ProtocolText() const override { return s_.Protocol; }

 private:
  TFakeScript& s_;
};

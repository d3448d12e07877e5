#pragma once
// The thread of one multi-plane calculation: it owns copies of the task and
// the images, so the window's own data is never touched off the GUI thread.
// Progress texts reach the window by a blocking queued call (the worker waits
// until the GUI thread has taken the text); the window learns the outcome
// from Succeeded, Cancelled and ErrorText once the thread has finished.
#include <QThread>

#include <cfenv>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "ImageTypes.h"
#include "RoddierCore.h"

class TMultiPlaneForm;

class TMultiPlaneWorker : public QThread {
 public:
  // Created on the GUI thread, not started; records that thread's
  // floating-point environment.
  TMultiPlaneWorker(TMultiPlaneForm* form, const TDiffractionTaskData& task, std::vector<TDoubleImage> images);

  // Worker thread: hands Text to the window and waits until it is shown.
  void SetStatus(const std::string& text);
  // Worker thread: hands a step of the optimiser to the window's log, without
  // waiting for it.
  void PostStep(const std::string& text);

  TMultiPlaneForm* Form;  // GUI thread only; null once the window is gone
  std::string StatusText;
  std::fenv_t FpuMask;
  TDiffractionTaskData Task;
  std::vector<TDoubleImage> Images;  // at least one per task plane
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  bool Succeeded = false;
  bool Cancelled = false;
  bool Stopped = false;  // cancelled with the best result so far in Result and Diagnostics
  std::string ErrorText;

 protected:
  void run() override { Execute(); }

 private:
  void Execute();
  void PostStatus();
};

#pragma once
// The last line of defence of an unattended job: an exception that nothing
// caught. The application object hands it here (OrvoBatchGuardHandle) when a
// guard is installed; the guard writes "exception.txt" with the message and
// the thrower's back trace, a failed "result.ini" and "status.ini", and ends
// the process with exit code 1.
//
// The process ends by _exit after flushing the C streams: module clean-up
// could hang on live worker threads, and a job that failed this way must not
// hang the control application.
#include <exception>
#include <string>
#include <vector>

#include "OrvoContract.h"

class TOrvoBatchGuard {
 public:
  std::string GuardOutDir;
  std::string GuardModule;
  std::string GuardJobPath;
  bool Handled = false;

  // Reports the exception once and ends the process with exit code 1; a
  // second exception during that ends it at once.
  [[noreturn]] void AppException(const std::exception& e);
  [[noreturn]] void AppException(const std::string& className, const std::string& message,
                                 const std::vector<void*>& backTrace);
};

// Installs the guard for a batch job with an output folder; otherwise does
// nothing. Called again it takes the new job's data.
void OrvoInstallBatchGuard(const TOrvoContract& contract, const std::string& moduleName);
// The installed guard, nullptr when none is.
TOrvoBatchGuard* OrvoBatchGuardInstance();
// For the application object: when a guard is installed it handles the
// exception and does not return; otherwise false.
bool OrvoBatchGuardHandle(const std::exception& e);
// The same for an exception that is no std::exception.
bool OrvoBatchGuardHandleUnknown();
// Removes the guard (tests; the program keeps it to the end).
void OrvoRemoveBatchGuard();

// "exception.txt": the text, "load address $" + 16 hex digits when known,
// then one line per back-trace entry (the first is where it was raised).
// Failures are ignored.
void WriteExceptionReport(const std::string& path, const std::string& text, const std::vector<void*>& backTrace);
// Demangled dynamic class name of the exception ("EOrvoError").
std::string OrvoExceptionClassName(const std::exception& e);

/*
 * Turns an exception that nobody caught into report files in the job's output folder and then ends
 * the process. OrvoInstallBatchGuard stores the job's data in one process-wide guard; the two
 * handle functions find it through an atomic pointer and pass the exception to AppException. Until
 * a guard is installed they return false and the exception stays with the caller.
 */
#include "OrvoBatchGuard.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {
// Serialises installing and removing. The handlers read only g_installed, so a failing thread
// never waits for this lock.
std::mutex g_guardLock;
std::unique_ptr<TOrvoBatchGuard> g_guard;
std::atomic<TOrvoBatchGuard*> g_installed{nullptr};
// Set by the first exception; a second one, from any thread, ends at once.
std::atomic<bool> g_handling{false};

[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  ::_exit(1);
}
}  // namespace

std::string OrvoExceptionClassName(const std::exception& e) { return OrvoDemangle(typeid(e).name()); }

void WriteExceptionReport(const std::string& path, const std::string& text, const std::vector<void*>& backTrace) {
  std::string report = text + "\n";
  // The error code keeps a failed folder creation from throwing; the write below then fails too
  // and is ignored.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const uint64_t load = OrvoImageLoadAddress();
  if (load != 0) report += Format("load address $%.16X", static_cast<unsigned long long>(load)) + "\n";
  // Entries after the first are return addresses, which OrvoBackTraceLine looks up one byte
  // earlier.
  for (size_t i = 0; i < backTrace.size(); ++i) report += OrvoBackTraceLine(backTrace[i], i > 0) + "\n";
  std::string ignored;
  OrvoWriteCommittedFile(path, report, ignored);
}

void TOrvoBatchGuard::AppException(const std::exception& e) {
  const auto* own = dynamic_cast<const EOrvoError*>(&e);
  // Without a trace of its own the handler's stack is the best there is.
  AppException(OrvoExceptionClassName(e), e.what(), own ? own->BackTrace() : OrvoCaptureBackTrace());
}

void TOrvoBatchGuard::AppException(const std::string& className, const std::string& message,
                                   const std::vector<void*>& backTrace) {
  // The exchange sets the flag and reads its old value in one step, so two threads failing
  // together cannot both write the report.
  if (Handled || g_handling.exchange(true)) EndProcess();
  Handled = true;
  try {
    const std::string text = "unexpected error: " + className + ": " + message;
    // What the job had written of its result goes: the folder then holds
    // the report of the failure and nothing that could pass for a result.
    std::string ignored;
    // Must come before the new result is written, because "result.ini" is itself on the list of
    // files removed.
    OrvoRemoveContractFiles(GuardOutDir, OrvoContractResultFiles(), ignored);
    WriteExceptionReport(OrvoIncludeTrailingSlash(GuardOutDir) + "exception.txt", text, backTrace);
    TOrvoContractResult result = DefaultContractResult(GuardModule, OrvoApplicationVersion());
    result.Status = "failed";
    result.Warnings = text;
    result.SetPath = GuardJobPath;
    std::string error;
    OrvoWriteContractResult(GuardOutDir, result, error);
    OrvoWriteContractStatus(GuardOutDir, "failed", 100, text);
  } catch (...) {
    // The exit code still tells the control application what happened.
  }
  // Reached even when writing the report threw, so the function keeps its promise not to return.
  EndProcess();
}

void OrvoInstallBatchGuard(const TOrvoContract& contract, const std::string& moduleName) {
  if (!contract.Active || !contract.Batch || contract.OutDir.empty()) return;
  std::lock_guard<std::mutex> lock(g_guardLock);
  // An existing guard is reused, so a pointer handed out earlier by OrvoBatchGuardInstance stays
  // valid when a new job is installed.
  if (!g_guard) g_guard = std::make_unique<TOrvoBatchGuard>();
  g_guard->GuardOutDir = contract.OutDir;
  g_guard->GuardModule = moduleName;
  g_guard->GuardJobPath = contract.JobPath;
  g_installed.store(g_guard.get());
}

TOrvoBatchGuard* OrvoBatchGuardInstance() { return g_installed.load(); }

bool OrvoBatchGuardHandle(const std::exception& e) {
  TOrvoBatchGuard* guard = g_installed.load();
  if (!guard) return false;
  guard->AppException(e);
}

bool OrvoBatchGuardHandleUnknown() {
  TOrvoBatchGuard* guard = g_installed.load();
  if (!guard) return false;
  guard->AppException("unknown exception", "", OrvoCaptureBackTrace());
}

void OrvoRemoveBatchGuard() {
  std::lock_guard<std::mutex> lock(g_guardLock);
  // The pointer is cleared before the object is destroyed, and g_handling is reset so that a guard
  // installed later can report again.
  g_installed.store(nullptr);
  g_guard.reset();
  g_handling.store(false);
}

/*
 * Carries the exchange between a job and the application that controls it: switches come in on the
 * command line, and "result.ini" and "status.ini" go out through the output folder.
 * OrvoBeginContractOutputs belongs before any output of the job, since it deletes what an earlier
 * run left there. A stop can arrive as a signal or as a file named "stop"; both are only noted
 * here, and the running code has to ask for them. An empty output folder means there is nothing to
 * write, clear or watch.
 */
#include "OrvoContract.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <csignal>
#include <exception>
#include <filesystem>
#include <limits>

#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {
// Stands for "not known" in results: ContractFloat writes it as empty text and ContractReadFloat
// turns that back into NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char kTimePicture[] = "yyyy-mm-dd hh:nn:ss";

// Accepts only the exact name followed by "=": for "--job", "--job=a" matches and "--jobs=a" does
// not. The value may be empty, and is left alone when there is no match.
bool SwitchValue(const std::string& arg, const std::string& name, std::string& value) {
  if (arg.size() < name.size() + 1 || arg.compare(0, name.size(), name) != 0 || arg[name.size()] != '=')
    return false;
  value = arg.substr(name.size() + 1);
  return true;
}

// Errors are dropped here because the write that follows fails and reports them.
void CreateFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}
}  // namespace

// Unknown arguments are ignored, and of a repeated switch with a value the later one wins.
TOrvoContract OrvoParseContractArgs(const std::vector<std::string>& args) {
  TOrvoContract c;
  for (const std::string& arg : args) {
    std::string value;
    if (SwitchValue(arg, "--job", value)) {
      c.JobPath = OrvoExpandFileName(value);
    } else if (SwitchValue(arg, "--out", value)) {
      // An empty value is skipped, so OutDir stays empty and keeps meaning "no output folder".
      if (!value.empty()) c.OutDir = OrvoIncludeTrailingSlash(OrvoExpandFileName(value));
    } else if (arg == "--batch") {
      c.Batch = true;
    } else if (arg == "--setup") {
      c.Setup = true;
    } else if (SwitchValue(arg, "--parent-pid", value)) {
      c.ParentPid = StrToIntDef(value, 0);
    }
  }
  // "--batch" or "--setup" alone does not make a contract; a job or an output folder is needed.
  c.Active = !c.JobPath.empty() || !c.OutDir.empty();
  // Done after the loop so that batch wins over setup in whichever order they were given.
  if (c.Batch) c.Setup = false;
  return c;
}

TOrvoContract OrvoParseContract() { return OrvoParseContractArgs(OrvoProgramArguments()); }

TOrvoContractResult DefaultContractResult(const std::string& moduleName, const std::string& version) {
  TOrvoContractResult r;
  r.Module = moduleName;
  r.Version = version;
  // A result counts as failed until the caller sets another status.
  r.Status = "failed";
  r.WavelengthNm = kNaN;
  r.DiameterMm = kNaN;
  r.Surface = false;
  r.RmsNm = kNaN;
  r.PvNm = kNaN;
  r.Strehl = kNaN;
  r.RmsUncNm = kNaN;
  return r;
}

std::string ContractFloat(double value) {
  if (!std::isfinite(value)) return {};
  return FloatToStrG(value, 10);
}

double ContractReadFloat(const std::string& text) {
  double v;
  return TryStrToFloat(Trim(text), v, false) ? v : kNaN;
}

// An ini value has to fit on one line. "\r\n" is replaced first: "a\r\nb" becomes "a | b", whereas
// replacing "\r" alone first would give two separators. Reading does not undo this.
std::string ContractJoinLines(const std::string& text) {
  std::string s = StringReplaceAll(text, "\r\n", "\n");
  s = StringReplaceAll(s, "\r", "\n");
  return StringReplaceAll(s, "\n", " | ");
}

// Builds the whole text in memory before touching the disk. Exceptions do not leave this function;
// they become false with the reason in error.
bool OrvoWriteContractResult(const std::string& outDir, const TOrvoContractResult& result, std::string& error,
                             bool flush) {
  error.clear();
  try {
    const std::string target = OrvoIncludeTrailingSlash(outDir) + "result.ini";
    CreateFolder(outDir);
    TOrvoIniFile ini;
    // OrvoReadContractResult accepts a file only when this number is above 0.
    ini.WriteInteger("Result", "Contract", 1);
    ini.WriteString("Result", "Module", result.Module);
    ini.WriteString("Result", "Version", result.Version);
    ini.WriteString("Result", "Status", result.Status);
    ini.WriteString("Result", "Reliability", result.Reliability);
    ini.WriteString("Result", "Warnings", ContractJoinLines(result.Warnings));
    ini.WriteString("Result", "WavelengthNm", ContractFloat(result.WavelengthNm));
    ini.WriteString("Result", "DiameterMm", ContractFloat(result.DiameterMm));
    ini.WriteInteger("Result", "Surface", result.Surface ? 1 : 0);
    ini.WriteString("Result", "RmsNm", ContractFloat(result.RmsNm));
    ini.WriteString("Result", "PvNm", ContractFloat(result.PvNm));
    ini.WriteString("Result", "Strehl", ContractFloat(result.Strehl));
    ini.WriteString("Result", "RmsUncNm", ContractFloat(result.RmsUncNm));
    ini.WriteString("Result", "Time", FormatNowLocal(kTimePicture));
    ini.WriteString("Result", "Set", result.SetPath);
    ini.WriteString("Files", "Wft", result.WftFile);
    ini.WriteString("Files", "Protocol", result.ProtocolFile);
    return OrvoWriteCommittedFile(target, ini.ToText(), error, flush);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool OrvoReadContractResult(const std::string& outDir, TOrvoContractResult& result) {
  // Reset first, so a missing file leaves the caller with the defaults and not with an earlier
  // job's values.
  result = DefaultContractResult("", "");
  const std::string path = OrvoIncludeTrailingSlash(outDir) + "result.ini";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  try {
    TOrvoIniFile ini(path);
    result.Module = ini.ReadString("Result", "Module", "");
    result.Version = ini.ReadString("Result", "Version", "");
    // A file without a status reads as a failure.
    result.Status = ini.ReadString("Result", "Status", "failed");
    result.Reliability = ini.ReadString("Result", "Reliability", "");
    result.Warnings = ini.ReadString("Result", "Warnings", "");
    result.WavelengthNm = ContractReadFloat(ini.ReadString("Result", "WavelengthNm", ""));
    result.DiameterMm = ContractReadFloat(ini.ReadString("Result", "DiameterMm", ""));
    result.Surface = ini.ReadInteger("Result", "Surface", 0) != 0;
    result.RmsNm = ContractReadFloat(ini.ReadString("Result", "RmsNm", ""));
    result.PvNm = ContractReadFloat(ini.ReadString("Result", "PvNm", ""));
    result.Strehl = ContractReadFloat(ini.ReadString("Result", "Strehl", ""));
    result.RmsUncNm = ContractReadFloat(ini.ReadString("Result", "RmsUncNm", ""));
    result.SetPath = ini.ReadString("Result", "Set", "");
    result.WftFile = ini.ReadString("Files", "Wft", "");
    result.ProtocolFile = ini.ReadString("Files", "Protocol", "");
    // The fields are filled even when this is false, so callers must check the return value before
    // using them.
    return ini.ReadInteger("Result", "Contract", 0) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Reports no failure to the caller: a status that cannot be written must not stop the calculation.
void OrvoWriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                             const std::string& errorText) {
  if (outDir.empty()) return;
  try {
    TOrvoIniFile ini;
    ini.WriteString("Status", "Phase", phase);
    ini.WriteInteger("Status", "Percent", percent);
    ini.WriteString("Status", "Error", ContractJoinLines(errorText));
    ini.WriteString("Status", "Time", FormatNowLocal(kTimePicture));
    CreateFolder(outDir);
    // In one step: a reader never sees a half-written status. Not flushed:
    // the next phase writes it again, and the outcome is in result.ini and
    // the exit code.
    const std::string target = OrvoIncludeTrailingSlash(outDir) + "status.ini";
    const std::string text = ini.ToText();
    std::string ignored;
    // On a full disk the new file finds no room while the old one holds
    // its own: rewritten in place it takes the room it frees.
    if (!OrvoWriteCommittedFile(target, text, ignored, false)) OrvoWriteWholeFile(target, text);
  } catch (const std::exception&) {
    // The control application reads the exit code and result.ini as well.
  }
}

// The files that could pass for a job's outcome. The batch guard removes just these before it
// writes its failure report.
const std::vector<std::string>& OrvoContractResultFiles() {
  static const std::vector<std::string> names = {
      "result.ini",         "protocol.txt",        "protocol_WAVEFRONT.png", "protocol_INTERFEROGRAM.png",
      "protocol_PROFILE.png", "protocol_PSF.png", "protocol_RONCHI.png",    "protocol_MTF.png",
      "wavefront.wft"};
  return names;
}

// The result files plus those that only describe the run; the full list is cleared when a job
// begins.
const std::vector<std::string>& OrvoContractJobFiles() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = OrvoContractResultFiles();
    for (const char* own : {"status.ini", "exception.txt", "multiplane_task.mpd", "multiplane_task.protocol.txt"})
      all.emplace_back(own);
    return all;
  }();
  return names;
}

// Goes on after a failure so that as much as possible is removed, and keeps the first error. Each
// name is also removed with ".tmp" appended.
bool OrvoRemoveContractFiles(const std::string& outDir, const std::vector<std::string>& names, std::string& error) {
  error.clear();
  if (outDir.empty()) return true;
  const std::string dir = OrvoIncludeTrailingSlash(outDir);
  for (const std::string& name : names)
    for (const std::string& path : {dir + name, dir + name + ".tmp"})
      if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && error.empty())
        error = "cannot remove " + path + ": " + std::strerror(errno);
  return error.empty();
}

bool OrvoBeginContractOutputs(const std::string& outDir, std::string& error) {
  error.clear();
  if (outDir.empty()) return true;
  CreateFolder(outDir);
  const bool removed = OrvoRemoveContractFiles(outDir, OrvoContractJobFiles(), error);
  // Written after the clearing, because "status.ini" is among the files removed. It is written
  // even when a removal failed; the return value tells only about the removal.
  OrvoWriteContractStatus(outDir, "loading", 0, "");
  return removed;
}

// Finds out by really creating a file, since permission bits do not reveal a read-only file
// system.
bool OrvoContractOutputWritable(const std::string& outDir, std::string& error) {
  error.clear();
  if (outDir.empty()) return true;
  const std::string dir = OrvoIncludeTrailingSlash(outDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create the output folder " + dir + ": " + ec.message();
    return false;
  }
  // The process id keeps the probes of two jobs in the same folder apart.
  const std::string probe = dir + ".orvo-write-test-" + std::to_string(::getpid());
  if (!OrvoWriteWholeFile(probe, "")) {
    error = "cannot write into the output folder " + dir;
    return false;
  }
  std::filesystem::remove(probe, ec);
  return true;
}

namespace {
// The type the language allows a signal handler to write; volatile makes the polling code read it
// afresh.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void OrvoStopSignalHandler(int signal) {
  if (gStopSignal != 0) {
    // A second signal: the user insists, the default action ends the process.
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so the raised one takes effect when the
    // handler returns.
    std::raise(signal);
    return;
  }
  gStopSignal = signal;
}
}  // namespace

void OrvoInstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OrvoStopSignalHandler;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls that can be restarted resume instead of failing with EINTR, so the
  // program notices a stop only by calling OrvoStopSignalReceived.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The number of the first stop signal, or 0 when none has come; nothing here resets it.
int OrvoStopSignalReceived() { return gStopSignal; }

bool OrvoContractStopRequested(const std::string& outDir) {
  if (outDir.empty()) return false;
  struct stat st {};
  // Only the presence of the name counts, not its content; lstat also accepts a symbolic link
  // whose target is missing.
  return ::lstat((OrvoIncludeTrailingSlash(outDir) + "stop").c_str(), &st) == 0;
}

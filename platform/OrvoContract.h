#pragma once
// The job exchange with the suite's control application (OrvoAnalyser): the
// job switches of the command line, the job's "result.ini" and "status.ini"
// in its output folder, and its stop request file "stop".
#include <cstdint>
#include <string>
#include <vector>

struct TOrvoContract {
  bool Active = false;  // JobPath or OutDir given
  std::string JobPath;  // the job's set file, absolute
  std::string OutDir;   // output folder, absolute, with "/"
  bool Batch = false;
  bool Setup = false;   // never together with Batch
  int32_t ParentPid = 0;
};

// The content of "result.ini".
struct TOrvoContractResult {
  std::string Module;
  std::string Version;
  std::string Status;
  std::string Reliability;
  std::string Warnings;
  double WavelengthNm;
  double DiameterMm;
  bool Surface;
  double RmsNm;
  double PvNm;
  double Strehl;
  double RmsUncNm;
  std::string SetPath;
  std::string WftFile;
  std::string ProtocolFile;
};

// "--job=<path>", "--out=<folder>", "--batch", "--setup", "--parent-pid=<id>";
// other arguments are ignored, a later switch replaces an earlier one.
TOrvoContract OrvoParseContractArgs(const std::vector<std::string>& args);
// The same for the program's own arguments.
TOrvoContract OrvoParseContract();

// Status "failed", numbers NaN, the rest empty.
TOrvoContractResult DefaultContractResult(const std::string& moduleName, const std::string& version);

// Number text of "result.ini": empty when not finite, else 10 significant
// digits with ".".
std::string ContractFloat(double value);
// Trimmed, "." only; NaN when not a number.
double ContractReadFloat(const std::string& text);

// Writes OutDir + "result.ini" in one step (OrvoWriteCommittedFile), so
// that it never exists half-written; flushed to disk unless Flush is false.
// False with Error on failure.
bool OrvoWriteContractResult(const std::string& outDir, const TOrvoContractResult& result, std::string& error,
                             bool flush = true);
// Reads "result.ini" back; true when it exists and holds a contract.
bool OrvoReadContractResult(const std::string& outDir, TOrvoContractResult& result);
// Rewrites OutDir + "status.ini" in one step (OrvoWriteCommittedFile, not
// flushed); when that fails (a full disk), in place, since a status that
// says why the job failed matters more than the rare torn read. Nothing for
// an empty folder; failures are ignored.
void OrvoWriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                             const std::string& errorText);
// True when OutDir + "stop" exists (false for an empty folder).
bool OrvoContractStopRequested(const std::string& outDir);

// The files a job may write into its output folder, the stop file aside:
// those of a result ("result.ini", "protocol.txt" with its six pictures,
// "wavefront.wft"), and with them the job's own ("status.ini",
// "exception.txt", the multi-plane task file and its protocol).
const std::vector<std::string>& OrvoContractResultFiles();
const std::vector<std::string>& OrvoContractJobFiles();
// Removes each named file of OutDir and its ".tmp"; a missing one is fine.
// False with "cannot remove " + path + ": " + reason for the first that
// stays (true for an empty folder).
bool OrvoRemoveContractFiles(const std::string& outDir, const std::vector<std::string>& names, std::string& error);
// The first step of a job with an output folder: every file an earlier job
// left there removed, so that the folder holds this job's files or none,
// then the status "loading", 0. False with the reason when a file stays.
bool OrvoBeginContractOutputs(const std::string& outDir, std::string& error);

// Creates OutDir and writes and removes a probe file in it: false with the
// reason when the folder cannot be made or written (true for an empty one).
bool OrvoContractOutputWritable(const std::string& outDir, std::string& error);

// SIGTERM and SIGINT during a batch job ask it to stop, as the stop file
// does: the first one is recorded, a second one ends the process by the
// signal's default action. Installed again, a signal already recorded stays.
void OrvoInstallStopSignals();
// The stop signal received since the installation, 0 when none.
int OrvoStopSignalReceived();

// Line breaks ("\n", "\r\n", "\r") become " | ": the job files hold one line
// per value.
std::string ContractJoinLines(const std::string& text);

#pragma once
// Process routines of the suite: liveness of a process and of the program's
// parent, a child process with an orderly close and a forced kill, instance
// files that tell whether a program of the suite already runs, and the
// splitting and quoting of command lines.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// True for a running process id (also one of another user).
bool OrvoProcessAlive(int32_t pid);
// Whether the process Pid still runs. When Pid was this program's parent
// when first asked, the answer is whether it still is: an orphan is given a
// new parent, so the answer turns false even when the id is reused later.
bool OrvoParentAlive(int32_t pid);

// "X.app" folder -> "X.app/Contents/MacOS/X"; any other path unchanged.
std::string OrvoBundleExe(const std::string& path);
// OrvoBundleExe of Path is a file the user may execute.
bool OrvoIsExecutable(const std::string& path);
// Splits a command line: double quotes group (two inside quotes give one
// literal quote), blanks and tabs outside quotes separate; "" is an empty
// argument.
void OrvoSplitArgs(const std::string& commandLine, std::vector<std::string>& args);
// Quotes an empty argument or one with a blank, tab or double quote; inner
// quotes are doubled (OrvoQuoteArg) or removed (OrvoWinQuoteArg).
std::string OrvoQuoteArg(const std::string& arg);
std::string OrvoWinQuoteArg(const std::string& arg);
// The executable of a process; not known on this platform (empty).
std::string OrvoProcessExeName(int32_t pid);

// Instance files. OrvoInstanceLock creates the file (and folder) when
// missing and holds an exclusive lock on it: -1 when another holder has it.
int OrvoInstanceLock(const std::string& lockFile);
void OrvoInstanceUnlock(int handle);
// Writes the own process id as the file's line (folder created).
bool OrvoInstanceClaim(const std::string& instanceFile);
// True when the file names another running process (of ProgramName, when its
// executable is known); Pid receives the id read (0 when none).
bool OrvoInstanceRunning(const std::string& instanceFile, const std::string& programName, int32_t& pid);
// Deletes the file when it holds the own process id.
void OrvoInstanceRelease(const std::string& instanceFile);

// A fixed underlying type: a value beyond the names is still a value.
enum TOrvoProcState : int { psIdle, psRunning, psClosing, psExited, psKilled, psFailed };
std::string OrvoProcStateName(TOrvoProcState state);

// One child process. Not thread-safe.
class TOrvoProcess {
 public:
  TOrvoProcess();
  ~TOrvoProcess();
  TOrvoProcess(const TOrvoProcess&) = delete;
  TOrvoProcess& operator=(const TOrvoProcess&) = delete;

  // Starts Executable with Arguments in WorkDir (empty: the executable's
  // folder). False with ErrorText when it is running already, is not an
  // executable file or cannot be started.
  bool Start(const std::string& executable, const std::vector<std::string>& arguments,
             const std::string& workDir = {});
  // Whether it still runs; notices its end.
  bool Running();
  // Asks it to end (SIGTERM): 1 when the signal was delivered, else 0. It is
  // killed by Poll once GraceMs has passed (0: never).
  int RequestClose(int graceMs);
  // SIGKILL, then up to 3 s for its end.
  void Kill();
  // Kills it when its grace time is over; true when the state changed.
  bool Poll();
  // Waits up to TimeMs for its end; true when it has ended.
  bool WaitEnd(int timeMs);

  TOrvoProcState State() const { return state_; }
  pid_t ProcessId() const { return pid_; }
  // Exit code; 128 + the signal number for a process ended by a signal.
  int ExitCode() const { return exitCode_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Executable() const { return executable_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }
  int64_t StartTime() const { return startTime_; }  // ms of OrvoPerfCounter

 private:
  void Finish(TOrvoProcState state, int status);
  bool CheckEnded();

  bool hasProcess_ = false;
  TOrvoProcState state_ = psIdle;
  std::string executable_;
  std::vector<std::string> arguments_;
  pid_t pid_ = 0;
  int exitCode_ = 0;
  std::string errorText_;
  int64_t startTime_ = 0;
  int64_t killDeadline_ = 0;  // ms; 0 = none
  bool closeSignalSent_ = false;
};

/*
 * Starts, watches and ends a child process, keeps a single instance of a program through a lock
 * file and a process-id file, and splits and quotes command lines. A TOrvoProcess goes from Start
 * to running; RequestClose asks politely and sets a deadline, and Poll turns to Kill once that has
 * passed. The end of a child is noticed through CheckEnded, which Running, WaitEnd and Kill use,
 * and Finish records the exit code and final state. Times come from the monotonic clock, so a
 * changed wall clock moves no deadline.
 */
#include "OrvoProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "OrvoPlatform.h"
#include "OrvoText.h"

extern char** environ;

namespace {
// Guards the two values below, which have to change together.
std::mutex g_parentLock;
int32_t g_parentPid = 0;      // the id last asked about
bool g_parentWasOwn = false;  // whether it was our parent then

int64_t NowMs() { return OrvoPerfCounter() / 1000; }

void CreateFolderOf(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

// Returns 0 for a missing, empty or non-numeric file, and callers treat 0 as "no instance".
int32_t ReadInstancePid(const std::string& instanceFile) {
  std::vector<std::string> lines;
  if (!OrvoReadSharedFile(instanceFile, lines) || lines.empty()) return 0;
  return StrToIntDef(Trim(lines[0]), 0);
}

// An empty argument is quoted too, since it would otherwise vanish from the line. With a doubled
// inner quote, a "b" becomes "a ""b""", which OrvoSplitArgs turns back into the original; with an
// empty innerQuote the inner quotes are dropped.
std::string QuoteWith(const std::string& arg, const char* innerQuote) {
  if (!arg.empty() && arg.find_first_of(" \"\t") == std::string::npos) return arg;
  return "\"" + StringReplaceAll(arg, "\"", innerQuote) + "\"";
}
}  // namespace

bool OrvoProcessAlive(int32_t pid) {
  // kill gives 0 and negative ids a different meaning, namely process groups, so they must not
  // reach it.
  if (pid < 1) return false;
  // Signal 0 delivers nothing and just tests the id. EPERM means that the process exists but
  // belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool OrvoParentAlive(int32_t pid) {
  if (pid < 1) return false;
  std::lock_guard<std::mutex> lock(g_parentLock);
  // The relation is recorded when an id is first asked about. When our real parent ends, the
  // kernel gives us another one, so getppid stays reliable even if the old id is reused. For an id
  // that was not our parent, the plain liveness test has to do.
  if (pid != g_parentPid) {
    g_parentPid = pid;
    g_parentWasOwn = ::getppid() == pid;
  }
  if (g_parentWasOwn) return ::getppid() == pid;
  return OrvoProcessAlive(pid);
}

std::string OrvoBundleExe(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  if (!EndsText(".app", p) || !std::filesystem::is_directory(p, ec)) return path;
  std::string name = std::filesystem::path(p).filename().string();
  // Drops the four characters of ".app": "/x/Foo.app/" leads to "/x/Foo.app/Contents/MacOS/Foo".
  name.resize(name.size() - 4);
  return p + "/Contents/MacOS/" + name;
}

bool OrvoIsExecutable(const std::string& path) {
  const std::string exe = OrvoBundleExe(path);
  struct stat st {};
  // Folders are excluded explicitly because their execute bit means "may be entered" and would
  // pass the access test.
  return !exe.empty() && ::stat(exe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(exe.c_str(), X_OK) == 0;
}

void OrvoSplitArgs(const std::string& commandLine, std::vector<std::string>& args) {
  args.clear();
  std::string current;
  // The flag seen tells an empty quoted argument from plain blanks: "" yields an empty argument,
  // two spaces in a row yield none. Quotes may open inside a word, so a"b c"d is the one argument
  // ab cd.
  bool quoted = false, seen = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
      seen = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (seen) args.push_back(current);
      current.clear();
      seen = false;
    } else {
      current += c;
      seen = true;
    }
  }
  if (seen) args.push_back(current);
}

std::string OrvoQuoteArg(const std::string& arg) { return QuoteWith(arg, "\"\""); }
std::string OrvoWinQuoteArg(const std::string& arg) { return QuoteWith(arg, ""); }
std::string OrvoProcessExeName(int32_t) { return {}; }

int OrvoInstanceLock(const std::string& lockFile) {
  CreateFolderOf(lockFile);
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // The lock belongs to the open descriptor and goes with it, also when the process dies, so no
  // stale lock remains. LOCK_NB makes a second instance fail at once, and O_CLOEXEC keeps a
  // started program from holding the lock on.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void OrvoInstanceUnlock(int handle) {
  if (handle != -1) ::close(handle);
}

bool OrvoInstanceClaim(const std::string& instanceFile) {
  CreateFolderOf(instanceFile);
  return OrvoWriteWholeFile(instanceFile, IntToStr(::getpid()) + "\n");
}

bool OrvoInstanceRunning(const std::string& instanceFile, const std::string& programName, int32_t& pid) {
  pid = ReadInstancePid(instanceFile);
  if (pid <= 0 || pid == ::getpid() || !OrvoProcessAlive(pid)) return false;
  const std::string exe = OrvoProcessExeName(pid);
  // With no name available, a live process id alone counts as a running instance.
  return exe.empty() || SameText(OrvoProgramNameOf(exe), programName);
}

void OrvoInstanceRelease(const std::string& instanceFile) {
  // The file is removed only while it still holds our own id, so a later instance that has claimed
  // it keeps its entry.
  if (ReadInstancePid(instanceFile) == ::getpid()) ::unlink(instanceFile.c_str());
}

std::string OrvoProcStateName(TOrvoProcState state) {
  switch (state) {
    case psIdle: return "not started";
    case psRunning: return "running";
    case psClosing: return "closing";
    case psExited: return "ended";
    case psKilled: return "killed";
    case psFailed: return "start failed";
  }
  return "?";
}

// ---- TOrvoProcess -----------------------------------------------------------

TOrvoProcess::TOrvoProcess() = default;
TOrvoProcess::~TOrvoProcess() = default;

bool TOrvoProcess::Start(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::string& workDir) {
  // Running also collects a child that has ended in the meantime, so one object can be started
  // again after each end.
  if (Running()) {
    errorText_ = "the process is already running";
    return false;
  }
  pid_ = 0;
  exitCode_ = 0;
  killDeadline_ = 0;
  closeSignalSent_ = false;
  errorText_.clear();
  hasProcess_ = false;
  executable_ = OrvoBundleExe(executable);
  arguments_ = arguments;
  if (!OrvoIsExecutable(executable_)) {
    errorText_ = "not an executable file: " + executable_;
    state_ = psFailed;
    return false;
  }
  std::string folder = workDir;
  // Expanded first because a bare file name has no parent folder of its own.
  if (folder.empty()) folder = std::filesystem::path(OrvoExpandFileName(executable_)).parent_path().string();

  // The pointers refer to the strings in executable_ and arguments_, so neither may change before
  // the spawn. The null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(executable_.data());
  for (std::string& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t child = 0;
  // posix_spawn returns the error number itself and need not set errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&child, executable_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errorText_ = "failed to execute " + executable_ + ": " + std::strerror(rc);
    state_ = psFailed;
    return false;
  }
  hasProcess_ = true;
  pid_ = child;
  startTime_ = NowMs();
  state_ = psRunning;
  return true;
}

bool TOrvoProcess::CheckEnded() {
  int status = 0;
  pid_t r;
  do {
    // WNOHANG returns 0 while the child runs. Once it has ended, this call collects it and its id
    // may be reused, so Finish clears hasProcess_ to prevent another wait or signal.
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // r < 0: the child is gone already (reaped elsewhere); no status left.
  Finish(psExited, r > 0 ? status : 0);
  return true;
}

bool TOrvoProcess::Running() {
  if (!hasProcess_ || (state_ != psRunning && state_ != psClosing)) return false;
  return !CheckEnded();
}

void TOrvoProcess::Finish(TOrvoProcState state, int status) {
  // Follows the shell's convention: exit code 3 stays 3, and an end by SIGKILL, signal 9, becomes
  // 128 + 9 = 137.
  if (WIFEXITED(status))
    exitCode_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exitCode_ = 128 + WTERMSIG(status);
  // Closing with deadline 0 is the mark Kill leaves. After RequestClose the deadline is never 0,
  // so a child that obeys SIGTERM is recorded as ended.
  if (state == psExited && state_ == psClosing && killDeadline_ == 0) state = psKilled;
  state_ = state;
  hasProcess_ = false;
}

int TOrvoProcess::RequestClose(int graceMs) {
  if (!Running()) return 0;
  const int delivered = ::kill(pid_, SIGTERM) == 0 ? 1 : 0;
  closeSignalSent_ = true;
  // A repeated request sends the signal again but leaves the first deadline in place.
  if (state_ == psRunning) {
    state_ = psClosing;
    if (graceMs <= 0) {
      // Without a grace period the deadline lies beyond reach: Poll never escalates, yet the value
      // is not 0 and so is not taken for a kill.
      killDeadline_ = std::numeric_limits<int64_t>::max();
    } else {
      killDeadline_ = NowMs() + graceMs;
      if (killDeadline_ == 0) killDeadline_ = 1;
    }
  }
  return delivered;
}

void TOrvoProcess::Kill() {
  if (!Running()) return;
  // Both values are set before the signal, so that Finish can recognise the kill whenever the
  // child is collected, even after the wait below has run out.
  killDeadline_ = 0;
  state_ = psClosing;
  ::kill(pid_, SIGKILL);
  const int64_t until = NowMs() + 3000;
  while (NowMs() < until) {
    if (CheckEnded()) return;  // ends as psKilled: closing without a deadline
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TOrvoProcess::Poll() {
  const TOrvoProcState before = state_;
  // Deadline 0 means that SIGKILL has already been sent, so it is not sent again at each poll.
  if (state_ == psClosing && killDeadline_ != 0 && NowMs() >= killDeadline_) Kill();
  return state_ != before;
}

bool TOrvoProcess::WaitEnd(int timeMs) {
  const int64_t until = NowMs() + (timeMs > 0 ? timeMs : 0);
  // The child is tested before the time, so a wait of 0 or less still checks once and returns true
  // for one that has ended.
  while (Running()) {
    if (NowMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

/*
 * Answers the suite's questions about its Linux surroundings from the kernel, the environment and
 * /proc, and offers the file operations that settings and reports need. Path functions stack on
 * one another: the home folder can feed the configuration base, that can feed the configuration
 * folder, and the program folders and files hang below it. Opens and writes share OpenRetry and
 * WriteAll, so calls interrupted by a signal are repeated there. The start counter, the override
 * folder and the fallback temporary folders outlive a call; OrvoPlatformInit has to run before
 * OrvoTimeMs can count from program start.
 */
#include "OrvoPlatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "OrvoText.h"

#ifndef ORVO_FILE_VERSION
#define ORVO_FILE_VERSION "0.0.0.0"
#endif

namespace fs = std::filesystem;

// The version record OrvoFileVersion finds in a program of the suite (Linux
// executables carry no version resource). The framing bytes keep the search
// text itself, which also sits in the binary, from being taken for it.
extern "C" {
// A const object at namespace scope has internal linkage in C++. This earlier extern declaration
// gives the record below external linkage.
extern const char orvo_version_record[];
// The used attribute makes the compiler keep the array even when no code refers to it. The literal
// is split because a hex escape swallows each hex digit after it: joined, "\x02" and the F of
// "FileVersion" would be read as the single escape \x02F.
[[gnu::used]] const char orvo_version_record[] =
    "\x01" "OrvoVersionRecord" "\x02" "FileVersion=" ORVO_FILE_VERSION "\x03";
}

namespace {
// Atomic because OrvoTimeMs may read it on one thread while OrvoPlatformInit stores it on another.
// While it is still 0, OrvoTimeMs counts from the origin of the monotonic clock.
std::atomic<int64_t> g_startCounter{0};

// Guards g_configDirOverride. The getter returns a copy made under the lock, so a caller never
// holds a reference to a string that is being replaced.
std::mutex g_overrideLock;
std::string g_configDirOverride;

// The suite's programs in their canonical letter case; the control
// application first, this program last.
const char* const kProgramNames[] = {"OrvoAnalyser", "OrvoRoddier"};

// Uses lstat, so a symbolic link counts by itself even when it points nowhere: the name is taken.
// OrvoFileExists follows the link and would call the same name missing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Mode matters just for flags that create a file. O_CLOEXEC is added to every open here so that a
// program started later does not inherit the descriptor.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write may accept less than it was given: if 60 of 100 bytes are taken, the next round offers
// the remaining 40. On false, errno holds the reason and part of the data may already be in the
// file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno; EIO is filled in so that callers reporting errno do not show a
    // stale one.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies Source into a newly created Target. False on any failure; a target
// this call created is then removed again.
bool CopyToNewFile(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; the type check on
  // the open descriptor then rejects everything but a regular file.
  int in = OpenRetry(source.c_str(), O_RDONLY | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // Exclusive create: a file that appeared meanwhile is not ours to replace.
  int out = OpenRetry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = WriteAll(out, buffer, static_cast<size_t>(n));
  }
  ::close(in);
  // Some file systems report a delayed write error first at close, so the copy counts as complete
  // only after this succeeds.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

// Callback of dl_iterate_phdr. The segment that starts at file offset 0 contains the ELF header;
// its run-time address is the load bias plus its linked address. With bias 0 and p_vaddr 0x400000
// the result is 0x400000. Without such a segment the caller's 0 stays, and the nonzero return ends
// the iteration.
int PhdrLoadAddress(struct dl_phdr_info* info, size_t, void* data) {
  auto* result = static_cast<uint64_t*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      *result = static_cast<uint64_t>(info->dlpi_addr + ph.p_vaddr);
      break;
    }
  }
  return 1;  // the first object is the main program
}
}  // namespace

std::string OrvoEnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool OrvoFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- Clock ----------------------------------------------------------------

int64_t OrvoPerfCounter() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, rounded down: 3 s and 5000999 ns give 3000000 + 5000 = 3005000.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t OrvoPerfFrequency() { return 1000000; }

void OrvoPlatformInit() { g_startCounter.store(OrvoPerfCounter()); }

double OrvoTimeMs() {
  // 2500 ticks since the stored start, at 1000000 ticks per second, come out as 2.5 ms.
  const int64_t ticks = OrvoPerfCounter() - g_startCounter.load();
  return (1000.0 / static_cast<double>(OrvoPerfFrequency())) * static_cast<double>(ticks);
}

uint64_t OrvoImageLoadAddress() {
  uint64_t address = 0;
  ::dl_iterate_phdr(PhdrLoadAddress, &address);
  return address;
}

// ---- Paths ----------------------------------------------------------------

std::string OrvoIncludeTrailingSlash(std::string_view path) {
  std::string s(path);
  // An empty path turns into "/", the root folder. Callers for which empty means "not set"
  // therefore test for it before calling.
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string OrvoExpandFileName(std::string_view path) {
  if (path.empty()) return {};
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // When the working folder cannot be determined, the path stays relative and is still
    // normalised.
    if (!ec) p = cwd / p;
  }
  // Normalising is purely textual: links are not followed and the path need not exist. It can
  // leave a trailing slash the caller did not write ("/w/." becomes "/w/"), so slashes are
  // stripped first and one is put back only if the input ended in one.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (path.back() == '/' && s != "/") s += '/';
  return s;
}

std::string OrvoExeFile() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string OrvoExeDir() { return ExtractFilePath(OrvoExeFile()); }

std::vector<std::string> OrvoProgramArguments() {
  std::string text;
  std::vector<std::string> args;
  if (OrvoReadWholeFile("/proc/self/cmdline", text) != 0) return args;
  size_t pos = 0;
  // Arguments in this file end in a zero byte. Cutting at each one keeps empty arguments: "prog",
  // "" and "x" yield the two results "" and "x" once the program name is erased.
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string OrvoHomeDir() {
  std::string home = OrvoEnvironmentText("HOME");
  if (home.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r places the strings of the entry in this buffer, so pw_dir has to be copied into
    // home before the buffer goes out of scope.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && pw.pw_dir)
      home = pw.pw_dir;
  }
  return home.empty() ? std::string("/") : OrvoIncludeTrailingSlash(home);
}

// ---- Per-user folders -------------------------------------------------------

void OrvoSetConfigDirOverride(std::string path) {
  std::lock_guard<std::mutex> lock(g_overrideLock);
  g_configDirOverride = std::move(path);
}

std::string OrvoConfigDirOverride() {
  std::lock_guard<std::mutex> lock(g_overrideLock);
  return g_configDirOverride;
}

std::string OrvoConfigDir() {
  // Taken once into a local copy, so the test and the use see the same value even if another
  // thread changes the override in between.
  const std::string override_ = OrvoConfigDirOverride();
  if (!override_.empty()) return OrvoIncludeTrailingSlash(OrvoExpandFileName(override_));
  const std::string env = OrvoEnvironmentText("ORVO_CONFIG_DIR");
  if (!env.empty()) return OrvoIncludeTrailingSlash(OrvoExpandFileName(env));
  return OrvoUserConfigBase() + "OrvoAnalyser/";
}

std::string OrvoUserConfigBase() {
  const std::string xdg = OrvoEnvironmentText("XDG_CONFIG_HOME");
  return xdg.empty() ? OrvoHomeDir() + ".config/" : OrvoIncludeTrailingSlash(xdg);
}

std::string OrvoAppConfigDir() { return OrvoUserConfigBase() + OrvoProgramName() + "/"; }

std::string OrvoProgramDataDir(std::string_view name) {
  const std::string dir = OrvoConfigDir() + (name.empty() ? OrvoProgramName() : std::string(name)) + "/";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string OrvoLegacyConfigDir(std::string_view name) {
  // The slashes have to go first, or ExtractFilePath would return the configuration folder itself
  // and not its parent: "/home/u/.config/OrvoAnalyser/" leads to "/home/u/.config/" plus the name.
  std::string config = OrvoConfigDir();
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  return ExtractFilePath(config) + std::string(name) + "/";
}

std::string OrvoTakeOverFile(const std::string& target, const std::vector<std::string>& candidates) {
  // A dangling link under the target's name also stops the takeover, because PathExists does not
  // follow links.
  if (target.empty() || PathExists(target)) return {};
  const std::string targetFull = OrvoExpandFileName(target);
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || !OrvoFileExists(candidate)) continue;
    // Both sides are compared in expanded form, so "./a.cfg" and "a.cfg" count as the same file.
    // Two links to one file are still different names here.
    if (OrvoExpandFileName(candidate) == targetFull) continue;
    std::error_code ec;
    const std::string folder = ExtractFilePath(targetFull);
    if (!folder.empty()) fs::create_directories(folder, ec);
    // The exclusive create in CopyToNewFile decides the race with another process that makes the
    // target after the test above; the loser returns empty.
    if (ec || !CopyToNewFile(candidate, target)) return {};
    return candidate;
  }
  return {};
}

std::string OrvoInstalledLibDir(std::string_view exeDir) {
  return OrvoIncludeTrailingSlash(OrvoIncludeTrailingSlash(exeDir) + ORVO_BIN_TO_LIB);
}

std::string OrvoInstalledDataDir(std::string_view exeDir) {
  return OrvoIncludeTrailingSlash(OrvoIncludeTrailingSlash(exeDir) + ORVO_BIN_TO_DATA);
}

std::string OrvoHelpDirOf(std::string_view exeDir) {
  const std::string dir = OrvoIncludeTrailingSlash(exeDir);
  std::error_code ec;
  // With the error code passed in, a missing or unreadable folder is just a "no" and the next
  // place is tried. The last place is returned without a test, so the result may name a folder
  // that does not exist.
  if (fs::is_directory(dir + "Help", ec)) return dir + "Help/";
  const std::string installed = OrvoExpandFileName(OrvoInstalledDataDir(dir) + "Help");
  if (fs::is_directory(installed, ec)) return installed + "/";
  return OrvoExpandFileName(dir + "../Resources/Help") + "/";
}

std::string OrvoHelpDir() { return OrvoHelpDirOf(OrvoExeDir()); }

std::string OrvoUserGuideFile(std::string_view name) {
  return OrvoHelpDir() + (name.empty() ? OrvoProgramName() : std::string(name)) + "-UserGuide.pdf";
}

std::string OrvoTempDir() {
  const std::string tmp = OrvoEnvironmentText("TMPDIR");
  const std::string base = tmp.empty() ? std::string("/tmp/") : OrvoIncludeTrailingSlash(tmp);
  const uid_t uid = ::geteuid();
  // Accepts a real folder of this user that others cannot enter. Because of lstat, a link is
  // refused whatever it points to. Our own folder with wider rights, such as 0755, is tightened to
  // 0700 and then accepted.
  auto isPrivate = [uid](const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
  };
  const std::string shared = base + "OrvoRoddier-" + std::to_string(uid);
  // An existing folder is the normal case from the second call on, so EEXIST is no failure, but
  // only isPrivate decides whether that folder may be used.
  if ((::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) && isPrivate(shared)) return shared + "/";

  // The name is taken by another user or is a link: a folder of our own.
  static std::mutex lock;
  // One fallback folder per base, so repeated calls return the same place and files kept under
  // fixed names are found again. A changed TMPDIR gets its own entry.
  static std::map<std::string, std::string> fresh;
  std::lock_guard<std::mutex> guard(lock);
  auto it = fresh.find(base);
  // Checked again at each call: if the folder has been removed or replaced since, a new one is
  // made and takes over the entry.
  if (it != fresh.end() && isPrivate(it->second)) return it->second + "/";
  std::string pattern = base + "OrvoRoddier-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards. An empty
  // result tells the caller that no private folder could be made.
  if (!::mkdtemp(pattern.data())) return {};
  fresh[base] = pattern;
  return pattern + "/";
}

// ---- Files ----------------------------------------------------------------

bool OrvoReplaceFile(const std::string& source, const std::string& target) {
  // The rename is atomic within one file system and fails across two, which is why temporary files
  // are placed in the target's folder.
  return ::rename(source.c_str(), target.c_str()) == 0;
}

bool OrvoCommitFile(const std::string& temp, const std::string& target, std::string& error, bool flush) {
  error.clear();
  if (PathExists(temp)) {
    // Flushed first, so that a crash after the rename cannot leave an empty file.
    int fd = flush ? OpenRetry(temp.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    if (OrvoReplaceFile(temp, target)) return true;
  }
  // Whether the temporary file is still there tells the two failures apart: present means the
  // rename failed, absent means there was nothing to rename.
  if (PathExists(temp)) {
    error = "cannot replace " + target;
    ::unlink(temp.c_str());
  } else {
    error = "cannot write " + temp;
  }
  return false;
}

bool OrvoWriteCommittedFile(const std::string& target, std::string_view data, std::string& error, bool flush) {
  error.clear();
  const std::string temp = target + ".tmp";
  ::unlink(temp.c_str());
  // The error number is passed by value, so it is fixed before building the text can disturb
  // errno. Code 0 is reported as EIO to avoid a message that says "Success".
  auto fail = [&](int code) {
    error = "cannot write " + temp + ": " + std::strerror(code != 0 ? code : EIO);
    return false;
  };
  // An unnamed file is named only once it is complete: a process killed
  // while writing it leaves nothing in the folder. It is named through its
  // descriptor's link in /proc.
  std::string folder = ExtractFilePath(target);
  if (folder.empty()) folder = ".";
  static const bool procLinks = PathExists("/proc/self/fd");
  // From here on, named means that the data are, or will be, reachable as the ".tmp" file: it
  // selects the rename at the end and the unlink on failure.
  bool named = !procLinks;
  int fd = named ? -1 : OpenRetry(folder.c_str(), O_TMPFILE | O_WRONLY, 0666);
  // These errors mean that the kernel or file system has no unnamed files, so the ".tmp" way is
  // taken. Others, such as a missing folder or denied access, would hit that way too and are
  // reported at once.
  if (!named && fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) named = true;
  if (named) fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fail(errno);

  int failure = 0;
  if (!WriteAll(fd, data.data(), data.size())) failure = errno;
  if (failure == 0 && flush && ::fsync(fd) != 0) failure = errno;
  bool linkedAsTarget = false;
  if (failure == 0 && !named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // linkat never replaces an existing name. It succeeds when the target is new; on EEXIST the
    // file is linked as ".tmp" instead, and the rename below, which can replace, finishes the job.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
      linkedAsTarget = true;  // no file held the name: the file is in place
    else if (errno != EEXIST)
      failure = errno;
    else if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
      named = true;  // renamed over the existing file below
    else
      failure = errno;
  }
  // An earlier failure keeps its own reason; an error from close counts only when everything
  // before it went well.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    // Removing the target is right only in this case: linkat has just created the name, so no
    // older file stood there.
    if (linkedAsTarget) ::unlink(target.c_str());
    if (named) ::unlink(temp.c_str());
    return fail(failure);
  }
  if (linkedAsTarget) return true;
  if (::rename(temp.c_str(), target.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  error = "cannot replace " + target;
  return false;
}

double OrvoFileTimeUTC(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0.0;
  const double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  // 86400 seconds make a day and 25569 is the number of days from 1899-12-30 to 1970-01-01. A time
  // of 43200 s, noon on 1970-01-01, gives 25569.5.
  return seconds / 86400.0 + 25569.0;
}

std::string OrvoFileChangeStamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // The nanoseconds are not padded: 7 s, 5 ns and 12 bytes give "7.5:12". The text is meant for
  // comparing with an earlier stamp, not for reading as a number.
  return IntToStr(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
         IntToStr(static_cast<long long>(st.st_mtim.tv_nsec)) + ":" + IntToStr(static_cast<long long>(st.st_size));
}

int OrvoReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  // Non-blocking open: a pipe under the name must not hang the program.
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  std::vector<char> buffer(65536);
  int result = 0;
  // Reads until the end is reported and never relies on st_size, since files in /proc, such as the
  // command line read above, report size 0.
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = errno ? errno : EIO;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // A read that failed midway hands back no partial text, so text is complete exactly when the
  // result is 0.
  if (result != 0) text.clear();
  return result;
}

bool OrvoWriteWholeFile(const std::string& path, std::string_view text) {
  // O_TRUNC drops the old content before the first byte is written, so a failure can leave the
  // file empty or short. OrvoWriteCommittedFile keeps the old file in that case.
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool OrvoReadSharedFile(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (OrvoReadWholeFile(path, text) != 0) return false;
  lines = SplitLines(text);
  return true;
}

// ---- Program identity -------------------------------------------------------

std::string OrvoProgramNameOf(std::string_view exePath) {
  std::string name = ExtractFileName(exePath);
  const size_t dot = name.rfind('.');
  // Cuts at the last dot only: "tool-1.2" becomes "tool-1". A name such as ".x" becomes empty and,
  // like an empty path, falls back to the first entry of kProgramNames.
  if (dot != std::string::npos) name.resize(dot);
  if (name.empty()) return kProgramNames[0];
  for (const char* known : kProgramNames)
    if (SameText(name, known)) return known;
  return name;
}

std::string OrvoProgramName() { return OrvoProgramNameOf(OrvoExeFile()); }

std::string OrvoFileVersion(const std::string& path) { return OrvoVersionValue(path, "FileVersion"); }

std::string OrvoVersionValue(const std::string& path, const std::string& key) {
  if (key.empty() || !OrvoFileExists(path)) return {};
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  static const std::string kTag = "OrvoVersionRecord";
  const std::string kKey = key + "=";
  std::string window;  // unsearched tail of the previous chunk plus the next chunk
  std::string version;
  bool found = false;
  std::vector<char> buffer(1 << 20);
  while (!found) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(buffer.data(), static_cast<size_t>(n));
    size_t k = 0;
    while ((k = window.find(kTag, k)) != std::string::npos) {
      // Index of the first byte after the \x02. With \x01 at index 0 the 17-letter tag starts at
      // 1, the \x02 is at 18 and body is 19.
      const size_t body = k + kTag.size() + 1;
      if (body > window.size()) break;  // framing byte still to come
      if (k > 0 && window[k - 1] == '\x01' && window[body - 1] == '\x02') {
        const size_t end = window.find('\x03', body);
        // The closing byte has not been read yet; the tail kept below lets the search find this
        // record again together with the next chunk.
        if (end == std::string::npos) break;
        const std::string record = window.substr(body, end - body);
        // The limit of 80 and the printable test reject a chance match whose \x03 lies somewhere
        // far off in binary data.
        const bool printable = record.size() <= 80 && std::all_of(record.begin(), record.end(), [](char c) {
                                 return c >= ' ' && c <= '~';
                               });
        // The key has to stand at the start of the record and be followed by "=", so "Version"
        // does not match "FileVersion=". A record with another key is passed over and the search
        // goes on.
        if (printable && record.compare(0, kKey.size(), kKey) == 0) {
          version = Trim(record.substr(kKey.size()));
          found = true;
          break;
        }
      }
      ++k;
    }
    // The longest accepted record takes 1 + 17 + 1 + 80 + 1 = 100 bytes, so a tail of 256 holds
    // any record cut by the end of a chunk, while memory stays bounded for large files.
    const size_t keep = 256;
    if (!found && window.size() > keep) window.erase(0, window.size() - keep);
  }
  ::close(fd);
  return version;
}

std::string OrvoApplicationVersion() { return OrvoFileVersion(OrvoExeFile()); }

std::string OrvoUpperCaseFilterVariants(std::string_view filter) {
  std::vector<std::string> entries = SplitString(filter, '|');
  // Descriptions and pattern lists alternate, so the odd entries hold the patterns and
  // descriptions stay untouched. "Images|*.jpg;*.PNG" becomes "Images|*.jpg;*.JPG;*.PNG".
  for (size_t i = 1; i < entries.size(); i += 2) {
    std::string joined;
    for (const std::string& pattern : SplitString(entries[i], ';')) {
      if (!joined.empty()) joined += ';';
      joined += pattern;
      const std::string upper = UpperCase(pattern);
      if (upper != pattern) joined += ";" + upper;
    }
    entries[i] = joined;
  }
  return JoinStrings(entries, "|");
}

std::string OrvoCaseInsensitiveFilter(std::string_view filter) { return OrvoUpperCaseFilterVariants(filter); }

std::vector<std::string> OrvoLibRawCandidates() {
  const std::string exeDir = OrvoExeDir();
  const std::string libDir = OrvoInstalledLibDir(exeDir);
  // Entries with a folder name one exact file; the bare names at the end are left to the loader's
  // search. The versioned names come before the unversioned ones.
  return {libDir + "libraw_r.so.20",        libDir + "libraw.so.20",
          exeDir + "libraw_r.so.20",        exeDir + "libraw.so.20",
          "libraw_r.so.20",                 "libraw.so.20",
          "libraw_r.so",                    "libraw.so"};
}

// ---- Platform facts -------------------------------------------------------

bool OrvoOnWindows() { return false; }
bool OrvoOnMacOS() { return false; }
bool OrvoInAppSandbox() { return false; }  // Linux has no app sandbox container
bool OrvoInMsixPackage() { return false; }
bool OrvoInStorePackage() { return OrvoInAppSandbox() || OrvoInMsixPackage(); }
bool OrvoIsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string OrvoExeExt() { return {}; }

std::string OrvoBuildCpu() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string OrvoPlatformName() { return "Linux " + OrvoBuildCpu(); }

std::string OrvoSystemCurl() {
  // Fixed locations come first, so PATH has no say when curl is installed in one of them.
  if (OrvoFileExists("/usr/bin/curl")) return "/usr/bin/curl";
  if (OrvoFileExists("/bin/curl")) return "/bin/curl";
  return "curl";
}

std::string OrvoDocumentsDir() { return OrvoHomeDir() + "Documents/"; }
std::string OrvoDefaultDataDir() { return OrvoDocumentsDir() + "OrvoAnalyser/"; }
std::string OrvoSettingsFileName() { return OrvoConfigDir() + "OrvoAnalyser.cfg"; }

std::string OrvoProgramConfigFile(std::string_view name) {
  const std::string dir = OrvoConfigDir();
  std::error_code ec;
  // Creates the folder so that the caller can write at once. For the name OrvoAnalyser the path
  // equals that of OrvoSettingsFileName, which creates nothing.
  fs::create_directories(dir, ec);
  return dir + (name.empty() ? OrvoProgramName() : std::string(name)) + ".cfg";
}

#pragma once
// Machine services of the suite: the clock, the per-user folders, atomic
// file replacement, file-dialog filters, the program's name and version and
// the LibRaw search list. No result is cached: a changed environment
// variable takes effect at the next call. Folder results end in "/".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Clock ----------------------------------------------------------------

// Records the start value of OrvoTimeMs; called once at program start (and
// again by tests).
void OrvoPlatformInit();

// Microseconds of a monotonic clock (a wall clock could jump while a
// measurement is timed) and its ticks per second (1000000).
int64_t OrvoPerfCounter();
int64_t OrvoPerfFrequency();

// Milliseconds since OrvoPlatformInit; safe from any thread.
double OrvoTimeMs();

// Address at which the main executable is mapped (its ELF header); lets an
// exception report's code addresses be mapped back to the file.
uint64_t OrvoImageLoadAddress();

// ---- Environment ----------------------------------------------------------

// The value of an environment variable; empty when it is not set. The
// settings readers of the libraries read through it.
std::string OrvoEnvironmentText(const char* name);

// ---- Paths ----------------------------------------------------------------

// Absolute form of Path against the working folder, "." and ".." resolved
// textually; a trailing "/" is kept. Empty stays empty.
std::string OrvoExpandFileName(std::string_view path);
std::string OrvoIncludeTrailingSlash(std::string_view path);
// The running executable (absolute) and its folder.
std::string OrvoExeFile();
std::string OrvoExeDir();
// The program's command-line arguments, the program path excluded.
std::vector<std::string> OrvoProgramArguments();
// $HOME, else the user's home folder from the password database, with "/".
std::string OrvoHomeDir();

// ---- Per-user folders -------------------------------------------------------

// Takes precedence over everything in OrvoConfigDir when not empty; nothing
// in the program sets it.
void OrvoSetConfigDirOverride(std::string path);
std::string OrvoConfigDirOverride();

// The suite's configuration folder: the override, else $ORVO_CONFIG_DIR,
// both made absolute; else ($XDG_CONFIG_HOME or ~/.config) + "OrvoAnalyser/".
// Not created here.
std::string OrvoConfigDir();
// The user's configuration base: $XDG_CONFIG_HOME, else ~/.config/.
std::string OrvoUserConfigBase();
// The program's own per-user configuration folder, as a run-time library
// gives it to an application: OrvoUserConfigBase + OrvoProgramName + "/".
// Independent of the suite's folder; not created here.
std::string OrvoAppConfigDir();
// OrvoConfigDir + Name (empty: OrvoProgramName) + "/", created with its
// parents on every call (a failure is left to the later write).
std::string OrvoProgramDataDir(std::string_view name = {});
// The folder Name beside the configuration folder (creates nothing).
std::string OrvoLegacyConfigDir(std::string_view name);
// Brings an older copy of a settings file to Target once: when Target is
// missing, the first candidate that exists (not empty, not a folder, not
// Target itself) is copied there and returned. A failed copy leaves no
// partial Target and returns empty; later candidates are not tried. Never
// raises.
std::string OrvoTakeOverFile(const std::string& target, const std::vector<std::string>& candidates);

// The folders of an installed tree that hold the program's libraries and its
// data, from the folder of its executable: "../lib/" and
// "../share/OrvoRoddier/" of it in the usual layout (not expanded).
std::string OrvoInstalledLibDir(std::string_view exeDir);
std::string OrvoInstalledDataDir(std::string_view exeDir);

// The help folder of a program in ExeDir: its "Help/" folder when that
// exists, else the installed tree's data folder + "Help/" when that exists,
// else its "../Resources/Help/" (where the build tree keeps the guide).
std::string OrvoHelpDirOf(std::string_view exeDir);
// OrvoHelpDirOf the running executable's folder.
std::string OrvoHelpDir();
// OrvoHelpDir + Name (empty: OrvoProgramName) + "-UserGuide.pdf".
std::string OrvoUserGuideFile(std::string_view name = {});

// A private temporary folder for files the program keeps under fixed names
// ("<tmp>/OrvoRoddier-<uid>/", mode 0700, owned by the user); where that
// name is taken by someone else, a fresh folder of this process.
std::string OrvoTempDir();

// ---- Files ----------------------------------------------------------------

// Exists and is not a folder (symbolic links followed).
bool OrvoFileExists(const std::string& path);
// One rename of Source over Target; true on success.
bool OrvoReplaceFile(const std::string& source, const std::string& target);
// Finishes a write to Temp: the temporary file is flushed to disk and renamed
// over Target. On failure Error is "cannot replace " + Target (the temporary
// file is then deleted, the target left as it was) or, when Temp was never
// written, "cannot write " + Temp. Flush false leaves out the flush (a file
// rewritten all the time whose loss in a crash costs nothing: a flush can
// take a second on a busy disk).
bool OrvoCommitFile(const std::string& temp, const std::string& target, std::string& error, bool flush = true);
// Writes Data as the whole file Target so that no reader ever sees it
// half-written and a failure leaves nothing behind: the data go to an
// unnamed file in Target's folder (a file system without them: Target +
// ".tmp"), flushed to disk unless Flush is false, which then takes Target's
// name in one step. A stale Target + ".tmp" is removed first. On failure
// Target is left as it was, no temporary file remains, and Error is "cannot
// write " + Target + ".tmp" + ": " + the system's reason ("No space left on
// device"), or "cannot replace " + Target when it cannot be replaced.
bool OrvoWriteCommittedFile(const std::string& target, std::string_view data, std::string& error, bool flush = true);

// Modification time as a date-time value (days since 1899-12-30, UTC);
// 0 for a missing file or a folder.
double OrvoFileTimeUTC(const std::string& path);
// "seconds.nanoseconds:size" of the modification time and size; empty for a
// missing file or a folder.
std::string OrvoFileChangeStamp(const std::string& path);
// Reads a whole regular file into Text. Returns 0, or the errno of the
// failure (ENOENT / ENOTDIR: missing; EISDIR: a folder or other non-file).
int OrvoReadWholeFile(const std::string& path, std::string& text);
// Writes Text as the whole file Path in place (created or truncated); false
// on any failure.
bool OrvoWriteWholeFile(const std::string& path, std::string_view text);
// Whole text file as lines (line ends "\n", "\r\n" or "\r"); false when it
// cannot be opened or read.
bool OrvoReadSharedFile(const std::string& path, std::vector<std::string>& lines);

// ---- Program identity -------------------------------------------------------

// The executable's file name without extension, in the suite's letter case
// when it names a program of the suite ("orvoroddier" -> "OrvoRoddier").
std::string OrvoProgramName();
// The same rule for a given executable path.
std::string OrvoProgramNameOf(std::string_view exePath);
// The "FileVersion" of the version record compiled into a program of the
// suite; empty when the file is missing or holds no record.
std::string OrvoFileVersion(const std::string& path);
// The value of Key ("FileVersion", "ProductVersion") in the first version
// record of the file that holds that key, trimmed; empty when none does.
std::string OrvoVersionValue(const std::string& path, const std::string& key);
std::string OrvoApplicationVersion();

// Makes a file-dialog filter ("Desc|*.a;*.b|...") also match upper-case
// names on a case-sensitive file system: every pattern is followed by its
// upper-case form when that differs.
std::string OrvoUpperCaseFilterVariants(std::string_view filter);
std::string OrvoCaseInsensitiveFilter(std::string_view filter);

// Where LibRaw is looked for, in order: next to the program, then the
// system's library search by soname (thread-safe build first).
std::vector<std::string> OrvoLibRawCandidates();

// ---- Platform facts -------------------------------------------------------

bool OrvoOnWindows();
bool OrvoOnMacOS();
bool OrvoInAppSandbox();
bool OrvoInMsixPackage();
bool OrvoInStorePackage();
bool OrvoIsAbsolutePath(std::string_view path);
std::string OrvoExeExt();
std::string OrvoBuildCpu();
std::string OrvoPlatformName();
std::string OrvoSystemCurl();
// $HOME + "Documents/" and that + "OrvoAnalyser/".
std::string OrvoDocumentsDir();
std::string OrvoDefaultDataDir();
// OrvoConfigDir + "OrvoAnalyser.cfg".
std::string OrvoSettingsFileName();
// OrvoConfigDir (created) + Name (empty: OrvoProgramName) + ".cfg".
std::string OrvoProgramConfigFile(std::string_view name = {});

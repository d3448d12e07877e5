/*
 * Tests how processes are started, watched and ended, along with argument quoting, executable
 * checks and instance files. Real children are used, made with fork or started from /bin/sh and
 * /bin/sleep; a pipe or a marker file tells when a child has reached the state a check relies on.
 * The lifecycle test takes a single TOrvoProcess through several starts, so its blocks depend on
 * their order: each child must have ended before the next Start can succeed.
 */
#include "OrvoProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "OrvoPlatform.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Reads one line from Fd within TimeoutMs; empty on timeout or end.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew for each byte, so the limit holds for the whole line.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    // A negative timeout would make poll wait without end, hence the lower bound of 0.
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    char c;
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void WriteLine(int fd, const std::string& text) {
  const std::string s = text + "\n";
  // This runs in forked children, where _exit ends the process without running the exit handlers
  // inherited from the test program.
  if (::write(fd, s.data(), s.size()) < 0) ::_exit(3);
}

TEST(OrvoProcessTest, ParentAliveTurnsFalseWhenTheParentDies) {
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  // Three processes take part: the test, the middle one that is killed, and the watcher, whose
  // parent is the middle one.
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      // The job's view: the control application is our parent.
      const pid_t parent = ::getppid();
      // The watcher sends its own id, because the test cannot learn the id of a grandchild from
      // fork.
      WriteLine(pipeFd[1], std::to_string(::getpid()) + " " + (OrvoParentAlive(parent) ? "alive" : "dead"));
      // At most 1000 waits of 10 ms, about 10 s, so the watcher ends even if the change is not
      // noticed.
      for (int i = 0; i < 1000 && OrvoParentAlive(parent); ++i) ::usleep(10000);
      WriteLine(pipeFd[1], OrvoParentAlive(parent) ? "still alive" : "gone");
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  // Waiting for this line ensures that the watcher has read its parent's id before the middle
  // process is killed. Otherwise it could take its new parent for the original one.
  const std::string first = ReadLine(pipeFd[0], 5000);
  const pid_t watcher = static_cast<pid_t>(std::atoi(first.c_str()));
  EXPECT_NE(first.find(" alive"), std::string::npos) << first;
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  EXPECT_EQ(ReadLine(pipeFd[0], 2000), "gone");  // within the 2 s of the job watch
  if (watcher > 0) ::kill(watcher, SIGKILL);  // it ended itself; harmless otherwise
  ::close(pipeFd[0]);
}

TEST(OrvoProcessTest, AnIdThatIsNotTheParentIsProbed) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(OrvoParentAlive(other));  // our child, not our parent: the signal probe answers
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // The child had to be reaped first, since a zombie still answers a signal probe.
  EXPECT_FALSE(OrvoParentAlive(other));
  EXPECT_FALSE(OrvoProcessAlive(other));
  EXPECT_TRUE(OrvoParentAlive(::getppid()));
  // To kill, 0 and negative ids mean process groups, so they must not reach the probe as if they
  // were processes.
  EXPECT_FALSE(OrvoParentAlive(0));
  EXPECT_FALSE(OrvoProcessAlive(-5));
  EXPECT_TRUE(OrvoProcessAlive(1));  // init: alive also where only the permission is missing
  EXPECT_TRUE(OrvoProcessAlive(::getpid()));
}

TEST(OrvoProcessTest, SplitAndQuoteArguments) {
  struct Case { const char* line; std::vector<std::string> args; };
  // Within quotes a doubled quote stands for one quote character. Quotes may also open in the
  // middle of a word, and an empty pair is an argument of its own.
  const Case cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   \"\"  b ", {"a", "", "b"}},
      {"\"x y\" z", {"x y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    // The old entry shows that the list is emptied before it is filled.
    std::vector<std::string> args = {"stale"};
    OrvoSplitArgs(c.line, args);
    EXPECT_EQ(args, c.args) << c.line;
  }
  EXPECT_EQ(OrvoQuoteArg("plain"), "plain");
  EXPECT_EQ(OrvoQuoteArg(""), "\"\"");
  EXPECT_EQ(OrvoQuoteArg("a b"), "\"a b\"");
  EXPECT_EQ(OrvoQuoteArg("say \"hi\""), "\"say \"\"hi\"\"\"");
  // This form drops inner quotes instead of doubling them, so splitting cannot bring them back.
  EXPECT_EQ(OrvoWinQuoteArg("say \"hi\""), "\"say hi\"");
  EXPECT_EQ(OrvoQuoteArg("t\tab"), "\"t\tab\"");
  // Quoting then splitting gives the argument back.
  std::vector<std::string> back;
  OrvoSplitArgs(OrvoQuoteArg("say \"hi\" now") + " " + OrvoQuoteArg(""), back);
  EXPECT_EQ(back, (std::vector<std::string>{"say \"hi\" now", ""}));
}

TEST(OrvoProcessTest, BundlesAndExecutables) {
  TTempDir dir;
  fs::create_directories(dir.File("Tool.APP/Contents/MacOS"));
  WriteWholeFile(dir.File("Tool.APP/Contents/MacOS/Tool"), "#!/bin/sh\n");
  fs::permissions(dir.File("Tool.APP/Contents/MacOS/Tool"), fs::perms::owner_all);
  // The extension matches in any letter case, the trailing slash is ignored, and the program
  // inside bears the bundle's name without its extension.
  EXPECT_EQ(OrvoBundleExe(dir.File("Tool.APP/")), dir.File("Tool.APP/Contents/MacOS/Tool"));
  EXPECT_TRUE(OrvoIsExecutable(dir.File("Tool.APP")));
  EXPECT_EQ(OrvoBundleExe("/bin/sh"), "/bin/sh");
  EXPECT_EQ(OrvoBundleExe(dir.File("none.app")), dir.File("none.app"));  // not a folder
  EXPECT_TRUE(OrvoIsExecutable("/bin/sh"));
  // The execute bit on a folder means permission to enter it and does not make it a program.
  EXPECT_FALSE(OrvoIsExecutable(dir.Path()));
  WriteWholeFile(dir.File("data.txt"), "x");
  fs::permissions(dir.File("data.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(OrvoIsExecutable(dir.File("data.txt")));
  EXPECT_EQ(OrvoProcessExeName(::getpid()), "");
}

TEST(OrvoProcessTest, InstanceFiles) {
  TTempDir dir;
  const std::string lock = dir.File("locks/OrvoRoddier.lock");
  // The locks folder does not exist yet and is created along the way.
  const int first = OrvoInstanceLock(lock);
  EXPECT_GE(first, 0);
  // A second attempt is refused even within the same process, so the handle from the first call
  // must be kept for unlocking.
  EXPECT_EQ(OrvoInstanceLock(lock), -1);  // held
  OrvoInstanceUnlock(first);
  const int again = OrvoInstanceLock(lock);
  EXPECT_GE(again, 0);
  OrvoInstanceUnlock(again);
  OrvoInstanceUnlock(-1);

  const std::string instance = dir.File("run/OrvoRoddier.pid");
  // Starts at -1 to show that the call sets it to 0 when there is no instance file.
  int32_t pid = -1;
  EXPECT_FALSE(OrvoInstanceRunning(instance, "OrvoRoddier", pid));
  EXPECT_EQ(pid, 0);
  ASSERT_TRUE(OrvoInstanceClaim(instance));
  // Our own claim does not count as another instance, though its id is still reported.
  EXPECT_FALSE(OrvoInstanceRunning(instance, "OrvoRoddier", pid));  // ourselves
  EXPECT_EQ(pid, ::getpid());

  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // Stands for the claim of another instance; the file holds just the decimal id and a newline.
  WriteWholeFile(instance, std::to_string(other) + "\n");
  EXPECT_TRUE(OrvoInstanceRunning(instance, "OrvoRoddier", pid));
  EXPECT_EQ(pid, other);
  OrvoInstanceRelease(instance);  // not ours: stays
  EXPECT_TRUE(fs::exists(instance));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // A file left behind by a process that has ended does not block a new claim.
  EXPECT_FALSE(OrvoInstanceRunning(instance, "OrvoRoddier", pid));
  ASSERT_TRUE(OrvoInstanceClaim(instance));
  OrvoInstanceRelease(instance);
  EXPECT_FALSE(fs::exists(instance));
  WriteWholeFile(instance, "garbage\n");
  EXPECT_FALSE(OrvoInstanceRunning(instance, "OrvoRoddier", pid));
  EXPECT_EQ(pid, 0);
}

TEST(OrvoProcessTest, StateNames) {
  EXPECT_EQ(OrvoProcStateName(psIdle), "not started");
  EXPECT_EQ(OrvoProcStateName(psRunning), "running");
  EXPECT_EQ(OrvoProcStateName(psClosing), "closing");
  EXPECT_EQ(OrvoProcStateName(psExited), "ended");
  EXPECT_EQ(OrvoProcStateName(psKilled), "killed");
  EXPECT_EQ(OrvoProcStateName(psFailed), "start failed");
  EXPECT_EQ(OrvoProcStateName(static_cast<TOrvoProcState>(17)), "?");
}

TEST(OrvoProcessTest, ChildProcessLifecycle) {
  TTempDir dir;
  TOrvoProcess p;
  EXPECT_EQ(p.State(), psIdle);
  EXPECT_FALSE(p.Running());
  // With no process to close the result is 0; a running one gives 1 below.
  EXPECT_EQ(p.RequestClose(100), 0);

  // Exit code, working folder, arguments.
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "pwd > out.txt; exit 3"}, dir.Path())) << p.ErrorText();
  EXPECT_GT(p.ProcessId(), 0);
  EXPECT_TRUE(p.WaitEnd(5000));
  EXPECT_EQ(p.State(), psExited);
  EXPECT_EQ(p.ExitCode(), 3);
  EXPECT_EQ(ReadWholeFile(dir.File("out.txt")), fs::canonical(dir.Path()).string() + "\n");

  // Without a working folder the executable's folder is used.
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "pwd > " + dir.File("where.txt")}));
  EXPECT_TRUE(p.WaitEnd(5000));
  // canonical is needed because /bin is a link to /usr/bin on many systems.
  EXPECT_EQ(ReadWholeFile(dir.File("where.txt")), fs::canonical("/bin").string() + "\n");

  // An orderly close: SIGTERM ends it within the grace time.
  ASSERT_TRUE(p.Start("/bin/sleep", {"30"}));
  EXPECT_TRUE(p.Running());
  // A refused Start leaves the running child alone, which the close request below still reaches.
  EXPECT_FALSE(p.Start("/bin/sleep", {"1"}));
  EXPECT_EQ(p.ErrorText(), "the process is already running");
  EXPECT_EQ(p.RequestClose(5000), 1);
  EXPECT_EQ(p.State(), psClosing);
  EXPECT_TRUE(p.WaitEnd(5000));
  EXPECT_EQ(p.State(), psExited);
  // An end by signal is reported as 128 plus its number, here 128 + 15 = 143. The state is still
  // psExited, as the process followed the request.
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);

  // One that ignores SIGTERM is killed by Poll once the grace time is over.
  const std::string stubborn = "trap '' TERM; : > " + dir.File("ready") + "; while :; do sleep 0.05; done";
  // The script creates the file only after its trap is set. A SIGTERM sent earlier would simply
  // end the shell and spoil the check.
  auto waitReady = [&] {
    for (int i = 0; i < 500 && !fs::exists(dir.File("ready")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Removed so that the next start of the same script can be waited for in the same way.
    fs::remove(dir.File("ready"));
  };
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", stubborn}));
  waitReady();
  EXPECT_EQ(p.RequestClose(50), 1);
  // Waiting 200 ms outlasts the grace time of 50 ms, yet the child still runs: WaitEnd does not
  // kill, the Poll after it does.
  EXPECT_FALSE(p.WaitEnd(200));
  EXPECT_TRUE(p.Poll());
  EXPECT_EQ(p.State(), psKilled);
  EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
  // Poll returned true for the call that found the end; now nothing has changed.
  EXPECT_FALSE(p.Poll());

  // A close without grace time never kills on its own; Kill does.
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", stubborn}));
  waitReady();
  EXPECT_EQ(p.RequestClose(0), 1);
  EXPECT_FALSE(p.Poll());
  EXPECT_EQ(p.State(), psClosing);
  p.Kill();
  EXPECT_EQ(p.State(), psKilled);

  // Start failures.
  EXPECT_FALSE(p.Start(dir.File("missing"), {}));
  EXPECT_EQ(p.State(), psFailed);
  EXPECT_EQ(p.ErrorText(), "not an executable file: " + dir.File("missing"));
  EXPECT_FALSE(p.Start("/bin/sh", {"-c", "true"}, dir.File("no/such/folder")));
  EXPECT_EQ(p.State(), psFailed);
  // Only the beginning is compared, because the system's reason follows. The text names the
  // program although the folder is what is missing.
  EXPECT_EQ(p.ErrorText().rfind("failed to execute /bin/sh: ", 0), 0u) << p.ErrorText();
}

}  // namespace

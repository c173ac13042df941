// Running commands: time-outs against whole process groups, the list form
// without a shell, and the errors that name the command.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "resource/template/command.h"

namespace quillet::resource::template_ {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::IsAlive;
using testsupport::ReadFile;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// The pid a command wrote to path, or 0.
pid_t PidIn(const std::string& path) {
  // Stays 0 when the text does not start with a number, which the callers take as no process.
  pid_t pid = 0;
  return std::sscanf(ReadFile(path).c_str(), "%d", &pid) == 1 ? pid : 0;
}

// Ends what a failing case left running.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    // The test for a positive pid matters: kill with 0 would signal the test's own process group.
    if (pid > 0 && IsAlive(pid)) ::kill(pid, SIGKILL);
  }
};

// Takes a little over 5 s: SIGTERM goes out at 300 ms and ends the shell, but the group still has
// a member, so Supervise keeps looping until the SIGKILL is due 5 s later.
TEST(CommandTimeOut, SigkillReachesTheGroupAfterItsShellEnded) {
  // The shell dies of the SIGTERM; its background child ignores SIGTERM and
  // must still get the SIGKILL.
  TempDir dir;
  const std::string pids = dir.Join("pid");
  // An ignored signal stays ignored across exec, so the sleep survives SIGTERM. Because exec keeps
  // the pid, $! names the sleep itself. The final wait holds the shell until the time-out.
  const std::string command = "(trap '' TERM; exec sleep 60) & echo $! > '" + pids + "'; wait";
  Error err = runCommand(command, milliseconds(300));
  // Built before the assertions, so the child is killed even when one of them ends the test early.
  KillOnExit cleanup{PidIn(pids)};
  EXPECT_EQ(err.message(), "timed out after 300ms");
  ASSERT_GT(cleanup.pid, 0);
  // Polled because the child belongs to the shell, not to this process, and may take a moment to
  // vanish after SIGKILL.
  EXPECT_TRUE(Eventually([&] { return !IsAlive(cleanup.pid); }, seconds(3)))
      << "the SIGTERM-ignoring child outlived its command";
}

// With both outputs redirected the pipe reaches end of file at once. Supervise then stops polling
// it and only paces its loop, and the deadline must still be noticed there.
TEST(CommandTimeOut, HoldsForACommandThatClosedItsOutput) {
  const auto start = Clock::now();
  Error err = runCommand("exec >/dev/null 2>&1; sleep 30", milliseconds(300));
  EXPECT_EQ(err.message(), "timed out after 300ms");
  // The bound lies above the 5.3 s at which a SIGKILL would be due and far below the 30 s sleep.
  EXPECT_LT(Clock::now() - start, seconds(8));
}

TEST(CommandWords, ReachTheProgramAsTheyAre) {
  TempDir dir;
  const std::string out = dir.Join("args");
  // The program prints each argument it got between brackets.
  const std::string print = "printf '[%s]' \"$@\" > '" + out + "'";
  // The words of a case are appended to a fixed command, and got is what the program printed. With
  // no arguments printf still applies its format once, which gives "[]".
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* got;
  } cases[] = {
      {"a word with spaces", {"a b", "c"}, "[a b][c]"},
      {"an empty word", {"", "x", ""}, "[][x][]"},
      {"quotes and shell characters",
       {"'q'", "\"d\"", "$HOME", "a;b", "*", "`x`"},
       "['q'][\"d\"][$HOME][a;b][*][`x`]"},
      {"no arguments", {}, "[]"},
  };
  for (const auto& c : cases) {
    // The second "sh" becomes $0 of the inner shell, so the words of the case start at $1 and "$@"
    // holds exactly those. Only this explicit shell interprets the print text; the case words pass
    // through as data.
    std::vector<std::string> words = {"sh", "-c", print, "sh"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Error err = runCommand(words);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(ReadFile(out), c.got) << c.name;
  }
}

TEST(CommandWords, EndAsTheStringFormDoes) {
  // The vector type is spelled out to select the list overload; a braced pair of literals could
  // also be read as two iterators for a std::string.
  EXPECT_EQ(runCommand(std::vector<std::string>{"sh", "-c", "exit 3"}).message(), "exit status 3");
  EXPECT_EQ(runCommand(std::vector<std::string>{"/bin/false"}).message(), "exit status 1");
  EXPECT_EQ(runCommand(std::vector<std::string>{"sleep", "30"}, milliseconds(200)).message(),
            "timed out after 200ms");
  // A program that is not there.
  EXPECT_EQ(runCommand(std::vector<std::string>{"quillet-no-such-program", "-t"}).message(),
            "exec: \"quillet-no-such-program\": executable file not found in $PATH");
  // A name with a slash skips the PATH search, so the failure comes from starting the program and
  // reads differently.
  EXPECT_EQ(runCommand(std::vector<std::string>{"/nonexistent/nginx"}).message(),
            "fork/exec /nonexistent/nginx: no such file or directory");
  // LookPath never enters its search loop for an empty name and goes straight to the error.
  EXPECT_EQ(runCommand(std::vector<std::string>{"", "x"}).message(),
            "exec: \"\": executable file not found in $PATH");
}

TEST(ResourceCommands, FailuresNameTheCommand) {
  // A zero timeout sets no deadline, so these commands may run as long as they need.
  const std::chrono::nanoseconds none{};
  // The commands run while the array is being filled; the loop afterwards only compares messages.
  // A template that does not parse is reported before any command is named, so that case has no
  // "check command" prefix.
  struct Case {
    const char* name;
    Error err;
    const char* message;
  } cases[] = {
      {"reload, string form", runReloadCommand("echo x; exit 3", {}, none),
       "reload command \"echo x; exit 3\" failed: exit status 3"},
      {"reload, list form", runReloadCommand("", {"sh", "-c", "exit 4", "a b"}, none),
       "reload command [\"sh\", \"-c\", \"exit 4\", \"a b\"] failed: exit status 4"},
      {"reload, missing program", runReloadCommand("", {"quillet-no-such-program"}, none),
       "reload command [\"quillet-no-such-program\"] failed: exec: \"quillet-no-such-program\": "
       "executable file not found in $PATH"},
      {"check, string form", runCheckCommand("test -s {{.src}}", {}, "/nonexistent/x", none),
       "check command \"test -s /nonexistent/x\" failed: exit status 1"},
      {"check, list form", runCheckCommand("", {"test", "-s", "{{.src}}"}, "/nonexistent/x", none),
       "check command [\"test\", \"-s\", \"/nonexistent/x\"] failed: exit status 1"},
      {"check word that does not parse", runCheckCommand("", {"test", "{{.src"}, "/x", none),
       "template: checkcmd:1: unclosed action"},
      {"check passes", runCheckCommand("", {"test", "{{.src}}", "=", "/x"}, "/x", none), ""},
      {"reload passes", runReloadCommand("", {"true"}, none), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.message) << c.name;
  // Nothing is run here. When words are given each is parsed as a template, and with no words the
  // line is parsed instead.
  EXPECT_TRUE(parseCheckCommand("", {"a", "{{.src}}"}).ok());
  EXPECT_FALSE(parseCheckCommand("", {"a", "{{.src"}).ok());
  EXPECT_FALSE(parseCheckCommand("x {{", {}).ok());
}

// Sets PATH (unset when null) and the working directory while it lives.
class Environment {
 public:
  // PATH and the working directory belong to the whole process, so an object must end before the
  // next one is made, or it would save the changed values. EXPECT is used because a gtest ASSERT
  // cannot return from a constructor.
  Environment(const char* path, const std::string& cwd) {
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    if (path != nullptr) {
      ::setenv("PATH", path, 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(cwd.c_str()), 0);
  }
  ~Environment() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
  }

 private:
  std::string oldPath_, oldCwd_;
};

TEST(CommandWords, TheProgramIsLookedForInAbsoluteDirectoriesOfPath) {
  TempDir dir;
  testsupport::MakeDirs(dir.Join("bin"));
  // The unusual status 7 proves that this very script ran. The second script differs only in
  // lacking execute permission, which makes the search pass over it.
  testsupport::WriteFile(dir.Join("bin/quillet-test-prog"), "#!/bin/sh\nexit 7\n", 0755);
  testsupport::WriteFile(dir.Join("bin/quillet-test-plain"), "#!/bin/sh\nexit 7\n", 0644);
  const std::vector<std::string> prog = {"quillet-test-prog"};
  const std::string missing = "exec: \"quillet-test-prog\": executable file not found in $PATH";
  struct Case {
    const char* name;
    std::string path;  // "-": unset
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {"found", "/nonexistent:" + dir.Join("bin"), prog, "exit status 7"},
      {"a relative directory is skipped", "bin", prog, missing},
      {"an empty entry is skipped", ":/nonexistent", prog, missing},
      {"not executable",
       dir.Join("bin"),
       {"quillet-test-plain"},
       "exec: \"quillet-test-plain\": executable file not found in $PATH"},
      {"a path is not looked up", "/nonexistent", {"bin/quillet-test-prog"}, "exit status 7"},
      {"no PATH: the usual directories", "-", {"sh", "-c", "exit 5"}, "exit status 5"},
  };
  for (const auto& c : cases) {
    // Running inside dir makes the relative cases meaningful: "bin" as a PATH entry would lead to
    // the program if it were followed, and "bin/quillet-test-prog" is resolved from here without a
    // search. When PATH is unset, sh is found through the built-in default directories.
    Environment env(c.path == "-" ? nullptr : c.path.c_str(), dir.path());
    EXPECT_EQ(runCommand(c.words).message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quillet::resource::template_

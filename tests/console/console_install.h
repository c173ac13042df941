// ConsoleInstall: a throw-away installation of the console for process
// tests: a temporary directory holding the built program (a hard link) and
// a link to its libraries, so that
// the configuration file and the password key file "beside the program" are
// the test's own. Runs the program with piped standard input. Not
// thread-safe; one per test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace consoletest {

// A configuration file that passes validation.
inline const std::string kPlainConfig =
    "kivServerHost = 127.0.0.1:1\n"
    "username = admin\n"
    "password = secret\n";

class ConsoleInstall {
 public:
  ConsoleInstall();

  const std::string& dir() const { return dir_.path(); }
  // The program path inside the installation (argv[0] of every run).
  std::string program() const { return dir_.Join("kivserverconsole"); }
  std::string configPath() const { return dir_.Join("KIVServerConsoleConfig.txt"); }
  std::string keyPath() const { return dir_.Join("KIVServerConsoleKey.txt"); }

  // The environment of a run at a terminal: a terminal type, and the
  // installation directory as the home directory, where the prompt's
  // history file goes.
  std::vector<std::string> terminalEnv() const { return {"TERM=xterm", "HOME=" + dir()}; }
  std::string historyPath() const { return dir_.Join(".kivserverconsole_history"); }

  void writeConfig(const std::string& content) const;
  // Writes a file into the installation directory and returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const;

  // Runs the console with `args` and `input` on standard input. The key-file
  // variable is unset unless `env` sets it.
  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::vector<std::string>& env = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  testsupport::TempDir dir_;
};

// The banner that interactive operation prints before its first prompt.
std::string expectedBanner();

}  // namespace consoletest

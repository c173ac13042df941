#include "console_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace consoletest {

ConsoleInstall::ConsoleInstall() {
  // The program finds the files beside it from the running executable, so
  // the installation holds the program itself (a hard link), not a symbolic
  // link to the build's; its libraries are the build's.
  const std::string built = testsupport::BinPath("kivserverconsole");
  if (link(built.c_str(), program().c_str()) != 0) {
    testsupport::WriteFile(program(), testsupport::ReadFile(built));
    if (chmod(program().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot install the console into " + dir());
    }
  }
  if (symlink(testsupport::BinPath("kivcore").c_str(), dir_.Join("kivcore").c_str()) != 0) {
    throw std::runtime_error("cannot link the console's libraries into " + dir());
  }
}

void ConsoleInstall::writeConfig(const std::string& content) const {
  testsupport::WriteFile(configPath(), content);
}

std::string ConsoleInstall::writeFile(const std::string& name, const std::string& content) const {
  std::string path = dir_.Join(name);
  testsupport::WriteFile(path, content);
  return path;
}

testsupport::RunResult ConsoleInstall::run(const std::vector<std::string>& args,
                                           const std::string& input,
                                           const std::vector<std::string>& env,
                                           std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = {program()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions opts;
  opts.stdin_data = input;
  opts.env = env;
  opts.unset_env = {"KIVSERVERCONSOLE_KEY_FILE", "KIVSERVERCONSOLE_CA_FILE"};
  opts.cwd = dir();
  return testsupport::Run(argv, opts, timeout);
}

std::string expectedBanner() {
  return std::string("\n           KIV(r) Server Console (") + KIV_BUILD_DATE + " - Build " +
         KIV_BUILD_NUMBER + " - " + KIV_PLATFORM_TAG +
         ")\n           Copyright (c) The KIV Server Console developers. All rights reserved.\n"
         "\nEnter 'help' to find out how to use the utility.\nEnter 'quit' to exit the "
         "utility.\n";
}

}  // namespace consoletest

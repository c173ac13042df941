#include "console_install.h"

#include <unistd.h>

#include <stdexcept>

namespace consoletest {

ConsoleInstall::ConsoleInstall() {
  if (symlink(testsupport::BinPath("kivserverconsole").c_str(), program().c_str()) != 0) {
    throw std::runtime_error("cannot link the console into " + dir());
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

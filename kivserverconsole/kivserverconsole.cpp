#include "kivserverconsole.h"

#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "kivbuildinfo.h"
#include "kivconnectionpool.h"
#include "kivconsolelineeditor.h"
#include "kivserverconsoleargs.h"
#include "kivserverconsolecommand.h"
#include "kivserverconsoleutils.h"
#include "kivstopsignal.h"
#include "kivstringutils.h"
#include "obsoleteregexp.h"

bool CONSOLE_INTERACTIVE_MODE = false;

namespace {

// Lines typed at the prompt, and the credentials asked for after a refused
// login, are read into a buffer of this size: at most 1023 characters a line.
constexpr size_t kInputBufferSize = 1024;
constexpr int kStatusUnauthorized = 401;
constexpr char kPrompt[] = "KIVServerConsole> ";
// The name of a workspace file, which runs RUN_WORKSPACE when given first.
constexpr char kWorkspaceFilePattern[] = "\\.kv[we]$";

void printBanner() {
  KIVTValOrderedVector<ObsoleteString> lines = {
      "",
      ObsoleteString("           KIV(r) Server Console (") + kKIVBuildDate + " - Build " +
          kKIVBuildNumber + " - " + kKIVPlatformTag + ")",
      "           Copyright (c) The KIV Server Console developers. All rights reserved.",
      "",
      "Enter 'help' to find out how to use the utility.",
      "Enter 'quit' to exit the utility.",
      "",
  };
  ObsoleteString banner;
  arrayToString(lines, banner, false, '\n');
  std::cout << banner;
  std::cout.flush();
}

bool isQuitCommand(const ObsoleteString& line) {
  if (line.size() != 4) return false;
  ObsoleteString lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "quit" || lower == "exit";
}

bool isWorkspaceFileName(const ObsoleteString& token) {
  ObsoleteRegexp pattern(kWorkspaceFilePattern);
  size_t matchLength = 0;
  pattern.index(token.data(), token.size(), matchLength, 0);
  return matchLength != 0;
}

// Ends every server session opened during the run; after a stop signal,
// ends the process by that signal.
void flushSessions() {
  KIVConnectionPool::getInstance()->flushAllConnections();
  if (KIVStopSignal::received() != 0) KIVStopSignal::exitBySignal();
}

// The prompt loop of interactive operation. Ends at "quit", "exit", the
// end of standard input or a stop signal.
void runPromptLoop(const char* programName) {
  std::optional<KIVConsoleLineEditor> editor;
  if (KIVConsoleLineEditor::isUsable()) editor.emplace(programName);
  char buffer[kInputBufferSize];
  while (KIVStopSignal::received() == 0) {
    try {
      ObsoleteString line;
      if (editor) {
        std::optional<ObsoleteString> edited = editor->readLine(kPrompt, kInputBufferSize - 1);
        if (!edited) {
          std::cout << "\n";  // leave the terminal on a fresh line after Ctrl-D or a signal
          std::cout.flush();
          return;
        }
        line = *edited;
      } else {
        std::cout << kPrompt;
        std::cout.flush();
        line = KIVServerConsoleUtils::readLine(buffer, sizeof(buffer));
      }
      if (line.empty()) continue;
      if (isQuitCommand(line)) return;
      executeCmdFromString(line);
    } catch (const KIVServerConsoleException&) {
      // A failed read or a cancelled password entry: back to the prompt,
      // unless there is no more input to read.
      if (!editor && KIVServerConsoleUtils::endOfInput()) return;
    }
  }
}

}  // namespace

int executeCmdFromString(const ObsoleteString& line) {
  ObsoleteString copy = line;
  size_t last = copy.find_last_not_of(' ');
  copy.erase(last == ObsoleteString::npos ? 0 : last + 1);
  KIVTValOrderedVector<ObsoleteString> tokens;
  sdfStringToArray(copy, tokens, ' ');
  if (tokens.empty()) return 1;  // nothing to run
  return executeCmd(tokens);
}

int executeCmd(KIVTValOrderedVector<ObsoleteString>& tokens) {
  if (tokens.empty()) return 1;
  std::unique_ptr<KIVServerConsoleCommand> command(KIVServerConsoleCommand::getCommand(tokens[0]));
  if (!command && isWorkspaceFileName(tokens[0])) {
    tokens.insert(tokens.begin(), "run_workspace");
    command.reset(KIVServerConsoleCommand::getCommand("run_workspace"));
  }

  KIVServerConsoleArgs args;
  args.parseCmdLineParams(tokens);

  if (!command) {
    std::cout << "Invalid Command."
              << "\n"
              << "\n"
              << "type help for usage information."
              << "\n";
    std::cout.flush();
    return 1;
  }

  command->setArgs(args);
  if (!command->setParams(args.paramCount_, tokens)) {
    std::cout << "\n" << command->getDocumentation() << "\n\n";
    std::cout.flush();
    return 1;
  }

  for (;;) {
    try {
      return command->executeCmd() ? 0 : 1;
    } catch (int status) {
      // A login refused by the server; the session pool has said what the
      // server answered.
      if (status != kStatusUnauthorized) return 1;
      std::cout << "Please ensure that the user name and password are correct."
                << "\n";
      std::cout.flush();
      if (!CONSOLE_INTERACTIVE_MODE) return 1;
      char buffer[kInputBufferSize];
      std::cout << "User Name: ";
      std::cout.flush();
      ObsoleteString userName = KIVServerConsoleUtils::readLine(buffer, sizeof(buffer));
      std::cout << "Password: ";
      std::cout.flush();
      ObsoleteString password = KIVServerConsoleUtils::readPassword(buffer, sizeof(buffer));
      // The typed credentials hold for this one command only.
      args.setConsoleOption(kServerConsolePriv_UserName, userName);
      args.setConsoleOption(kServerConsolePriv_Password, password);
      command->setArgs(args);
    }
  }
}

int runKIVServerConsole(int argc, char** argv) {
  const ObsoleteString argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // The files beside the program are beside the running executable, also
  // when it was started through the search path or a link.
  const ObsoleteString programPath = KIVServerConsoleUtils::runningProgramPath(argv0);
  KIVServerConsoleUtils::setProgramPath(programPath);

  const ObsoleteString configFile = KIVServerConsoleUtils::getDefaultConfigFile(programPath);
  if (KIVServerConsoleArgs::readConfigFile(configFile) != 0) return 1;

  try {
    xercesc::XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException&) {
    std::cout << "Unable to initialise the XML parser." << std::endl;
    return 1;
  }

  CONSOLE_INTERACTIVE_MODE = argc <= 1;
  KIVStopSignal::install();
  KIVServerConsoleUtils::useStopAwareStandardInput();

  if (!CONSOLE_INTERACTIVE_MODE) {
    KIVTValOrderedVector<ObsoleteString> tokens(argv + 1, argv + argc);
    int result = 1;
    try {
      result = executeCmd(tokens);
    } catch (const KIVServerConsoleException&) {
      result = 1;
    }
    flushSessions();
    std::cout.flush();
    return result == 0 ? 0 : 1;
  }

  printBanner();
  runPromptLoop(argv0.empty() ? "kivserverconsole" : argv0.c_str());
  flushSessions();
  std::cout.flush();
  return 0;
}

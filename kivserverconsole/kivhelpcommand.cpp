#include "kivhelpcommand.h"

#include <iostream>
#include <memory>

bool KIVHelpCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("HELP", &KIVHelpCommand::constructCmd);

const ObsoleteString KIVHelpCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tHELP [commandName]\n"
    "\n"
    "Prints general KIVServerConsole usage documentation or \n"
    "the documentation of commandName, if specified.";

namespace {

// The general usage text: each line starts with a line end and is padded
// to the width of the terminal.
const char kGeneralUsage[] =
    "\nMODES                                                                           "
    "\n   The console supports different modes depending on the arguments given at     "
    "\n   invocation.                                                                  "
    "\n                                                                                "
    "\n   COMMAND LINE      The console is invoked by giving a specific command or a   "
    "\n                     workspace file. The console processes it and quits.        "
    "\n                     Examples:                                                  "
    "\n                        KIVServerConsole \"Samples/austin.kvw\" tm_priority 2   "
    "\n                     Submits the austin workspace with a priority of 2 and      "
    "\n                     prints the result before the console returns.              "
    "\n                        KIVServerConsole LISTALL_WORKSPACES                     "
    "\n                     Lists all the workspaces on the repository server before   "
    "\n                     returning.                                                 "
    "\n                                                                                "
    "\n   INTERACTIVE MODE  The console is invoked with no arguments. The user is      "
    "\n                     prompted for commands until \"QUIT\" is entered. The prompt"
    "\n                     expects:                                                   "
    "\n                        KIVServerConsole> command [options]                     "
    "\n                     Example usage:                                             "
    "\n                        KIVServerConsole                                        "
    "\n                        KIVServerConsole> LISTALL_SERVICES                      "
    "\n                        KIVServerConsole> quit                                  "
    "\n                                                                                "
    "\n   BATCH MODE        The console reads a file of commands and runs them one     "
    "\n                     after another, one command per line. A command is          "
    "\n                     continued on the next line by putting a \\ at the end of   "
    "\n                     an incomplete line. A \"#\" at the beginning of a line     "
    "\n                     marks a line to be skipped.                                "
    "\n                     Example invocation:                                        "
    "\n                        KIVServerConsole -f batch.txt                           "
    "\n                     Runs the console in batch mode with batch.txt as the       "
    "\n                     input file.                                                "
    "\n                     Example batch file:                                        "
    "\n                        # This line won't be read                               "
    "\n                        # but the next line will be.                            "
    "\n                        LISTALL_REPOSITORIES                                    "
    "\n                        # The next command is splitted across 2 lines           "
    "\n                        ADD_REPOSITORY myRepository \\                          "
    "\n                        \"my description\"                                      ";

// Width beyond which the list of commands starts a new line.
constexpr size_t kCommandListWidth = 75;

ObsoleteString buildCommandList() {
  ObsoleteString list;
  ObsoleteString line = "   ";
  if (const auto* commands = KIVServerConsoleCommand::getCommandMap()) {
    for (const auto& [name, factory] : *commands) {
      if (line.size() + name.size() > kCommandListWidth) {
        list += line;
        line = "\n   ";
      }
      line += name + " ";
    }
  }
  list += line;
  return list;
}

}  // namespace

KIVServerConsoleCommand* KIVHelpCommand::constructCmd() { return new KIVHelpCommand(); }

bool KIVHelpCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count == 1) {
    topic_.clear();
    return true;
  }
  if (count != 2) return false;
  topic_ = params[1];
  return true;
}

bool KIVHelpCommand::executeCmd() {
  if (!topic_.empty()) {
    std::unique_ptr<KIVServerConsoleCommand> command(KIVServerConsoleCommand::getCommand(topic_));
    if (command) {
      std::cout << "\n" << command->getDocumentation() << "\n\n";
    } else {
      std::cout << "No such command. Type HELP to get a list of commands."
                << "\n";
    }
    std::cout.flush();
    return true;
  }
  std::cout << "\n"
            << "\nUsage:"
            << "\n\tKIVServerConsole command [options]"
            << "\n\tKIVServerConsole"
            << "\n\tKIVServerConsole -f [file]" << kGeneralUsage << "\n\nSUPPORTED COMMANDS"
            << "\n"
            << buildCommandList() << "\n\n";
  std::cout.flush();
  return true;
}

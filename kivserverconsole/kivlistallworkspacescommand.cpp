#include "kivlistallworkspacescommand.h"

#include <iostream>

bool KIVListallWorkspacesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_WORKSPACES", &KIVListallWorkspacesCommand::constructCmd);

const ObsoleteString KIVListallWorkspacesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_WORKSPACES [options]\n"
    "\n"
    "Lists all the workspaces currently on the repository.";

KIVServerConsoleCommand* KIVListallWorkspacesCommand::constructCmd() {
  return new KIVListallWorkspacesCommand();
}

bool KIVListallWorkspacesCommand::setParams(int count,
                                            const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallWorkspacesCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

#include "kivlistallrepositoriescommand.h"

#include <iostream>

bool KIVListallRepositoriesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_REPOSITORIES", &KIVListallRepositoriesCommand::constructCmd);

const ObsoleteString KIVListallRepositoriesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_REPOSITORIES [options]\n"
    "\n"
    "List all repositories present on the KIV Server.";

KIVServerConsoleCommand* KIVListallRepositoriesCommand::constructCmd() {
  return new KIVListallRepositoriesCommand();
}

bool KIVListallRepositoriesCommand::setParams(int count,
                                              const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallRepositoriesCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

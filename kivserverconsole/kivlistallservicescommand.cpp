#include "kivlistallservicescommand.h"

#include <iostream>

bool KIVListallServicesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_SERVICES", &KIVListallServicesCommand::constructCmd);

const ObsoleteString KIVListallServicesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_SERVICES [options]\n"
    "\n"
    "List all services present on the repository.";

KIVServerConsoleCommand* KIVListallServicesCommand::constructCmd() {
  return new KIVListallServicesCommand();
}

bool KIVListallServicesCommand::setParams(int count,
                                          const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallServicesCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

#include "kivlistbyservicecommand.h"

#include <iostream>

bool KIVListByServiceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTWORKSPACES_BY_SERVICE", &KIVListByServiceCommand::constructCmd);

const ObsoleteString KIVListByServiceCommand::documentation_ =
    "\n"
    "Usage:\n"
    "\tLISTWORKSPACES_BY_SERVICE [serviceName] [options]\n"
    "\n"
    "List all services and the workspaces currently registered with each.\n"
    "Optional parameter will list only the specified service.";

KIVServerConsoleCommand* KIVListByServiceCommand::constructCmd() {
  return new KIVListByServiceCommand();
}

bool KIVListByServiceCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count == 1) {
    serviceFilter_.clear();
    return true;
  }
  if (count != 2) return false;
  serviceFilter_ = params[1];
  return true;
}

bool KIVListByServiceCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

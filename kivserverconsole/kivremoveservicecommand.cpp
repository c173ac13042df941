#include "kivremoveservicecommand.h"

#include <iostream>

bool KIVRemoveServiceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "REMOVE_SERVICE", &KIVRemoveServiceCommand::constructCmd);

const ObsoleteString KIVRemoveServiceCommand::documentation_ =
    "\n"
    "Usage:\n"
    "\tREMOVE_SERVICE serviceName [options]\n"
    "\n"
    "Remove the specified service from the repository";

KIVServerConsoleCommand* KIVRemoveServiceCommand::constructCmd() {
  return new KIVRemoveServiceCommand();
}

bool KIVRemoveServiceCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  name_ = params[1];
  return true;
}

bool KIVRemoveServiceCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

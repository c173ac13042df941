#include "kivremoverepositorycommand.h"

#include <iostream>

bool KIVRemoveRepositoryCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "REMOVE_REPOSITORY", &KIVRemoveRepositoryCommand::constructCmd);

const ObsoleteString KIVRemoveRepositoryCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tREMOVE_REPOSITORY repositoryName [options]\n"
    "\n"
    "Removes the repository named repositoryName from the KIV Server.\n"
    "\n"
    "All items located in that repository will be removed.";

KIVServerConsoleCommand* KIVRemoveRepositoryCommand::constructCmd() {
  return new KIVRemoveRepositoryCommand();
}

bool KIVRemoveRepositoryCommand::setParams(int count,
                                           const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  name_ = params[1];
  return true;
}

bool KIVRemoveRepositoryCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

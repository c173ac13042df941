#include "kivremoverepositorycommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"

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
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response = session->removeRepository(name_);
  if (response.status != kKIVStatusNoContent) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

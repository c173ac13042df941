#include "kivaddrepositorycommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"

bool KIVAddRepositoryCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "ADD_REPOSITORY", &KIVAddRepositoryCommand::constructCmd);

const ObsoleteString KIVAddRepositoryCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tADD_REPOSITORY repositoryName [description] [options]\n"
    "\n"
    "Creates a new repository named repositoryName with an optional description.";

KIVServerConsoleCommand* KIVAddRepositoryCommand::constructCmd() {
  return new KIVAddRepositoryCommand();
}

bool KIVAddRepositoryCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2 && count != 3) return false;
  name_ = params[1];
  description_ = count == 3 ? params[2] : ObsoleteString();
  return true;
}

bool KIVAddRepositoryCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response = session->addRepository(name_, description_);
  if (response.status != kKIVStatusCreated) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

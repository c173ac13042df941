#include "kivremoveservicecommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"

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
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response = session->removeService(name_);
  if (response.status != kKIVStatusNoContent) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

#include "kivupdateservicecommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"

bool KIVUpdateServiceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "UPDATE_SERVICE", &KIVUpdateServiceCommand::constructCmd);

const ObsoleteString KIVUpdateServiceCommand::documentation_ =
    "\n"
    "\tUPDATE_SERVICE serviceName displayName URLPattern [description [options]]\n"
    "\n"
    "Update the service named serviceName with new URLPattern\n"
    "and description.";

KIVServerConsoleCommand* KIVUpdateServiceCommand::constructCmd() {
  return new KIVUpdateServiceCommand();
}

bool KIVUpdateServiceCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 4 && count != 5) return false;
  name_ = params[1];
  displayName_ = params[2];
  urlPattern_ = params[3];
  description_ = count == 5 ? params[4] : ObsoleteString();
  return true;
}

bool KIVUpdateServiceCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response =
      session->updateService(name_, displayName_, urlPattern_, description_);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

#include "kivaddservicecommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"

bool KIVAddServiceCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("ADD_SERVICE", &KIVAddServiceCommand::constructCmd);

const ObsoleteString KIVAddServiceCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tADD_SERVICE serviceName displayName URLPattern [description [options]]\n"
    "\n"
    "Creates a new service named serviceName and having URLPattern as its URL.\n"
    "A service description may be added, surrounded by double quotes.";

KIVServerConsoleCommand* KIVAddServiceCommand::constructCmd() { return new KIVAddServiceCommand(); }

bool KIVAddServiceCommand::setParams(int count,
                                     const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 4 && count != 5) return false;
  name_ = params[1];
  displayName_ = params[2];
  urlPattern_ = params[3];
  description_ = count == 5 ? params[4] : ObsoleteString();
  return true;
}

bool KIVAddServiceCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response =
      session->addService(name_, displayName_, urlPattern_, description_);
  if (response.status != kKIVStatusCreated) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

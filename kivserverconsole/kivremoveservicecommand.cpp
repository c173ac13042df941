#include "kivremoveservicecommand.h"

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

RestApiHelper::Response KIVRemoveServiceCommand::send(RestApiHelper& session,
                                                      const ObsoleteString& name) {
  return session.removeService(name);
}

#include "kivupdateservicecommand.h"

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

KIVUpdateServiceCommand::KIVUpdateServiceCommand() : KIVServiceDefinitionCommand(kKIVStatusOk) {}

RestApiHelper::Response KIVUpdateServiceCommand::send(RestApiHelper& session,
                                                      const ObsoleteString& name,
                                                      const ObsoleteString& displayName,
                                                      const ObsoleteString& urlPattern,
                                                      const ObsoleteString& description) {
  return session.updateService(name, displayName, urlPattern, description);
}

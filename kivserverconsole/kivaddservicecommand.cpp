#include "kivaddservicecommand.h"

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

KIVAddServiceCommand::KIVAddServiceCommand() : KIVServiceDefinitionCommand(kKIVStatusCreated) {}

RestApiHelper::Response KIVAddServiceCommand::send(RestApiHelper& session,
                                                   const ObsoleteString& name,
                                                   const ObsoleteString& displayName,
                                                   const ObsoleteString& urlPattern,
                                                   const ObsoleteString& description) {
  return session.addService(name, displayName, urlPattern, description);
}

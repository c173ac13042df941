#include "kivremoverepositorycommand.h"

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

RestApiHelper::Response KIVRemoveRepositoryCommand::send(RestApiHelper& session,
                                                         const ObsoleteString& name) {
  return session.removeRepository(name);
}

#include "kivremoveworkspacecommand.h"

bool KIVRemoveWorkspaceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "REMOVE_WORKSPACE", &KIVRemoveWorkspaceCommand::constructCmd);

const ObsoleteString KIVRemoveWorkspaceCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tREMOVE_WORKSPACE repository workspaceName [options]\n"
    "\n"
    "Remove the specified workspace from the specified repository.";

KIVServerConsoleCommand* KIVRemoveWorkspaceCommand::constructCmd() {
  return new KIVRemoveWorkspaceCommand();
}

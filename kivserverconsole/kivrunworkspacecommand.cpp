#include "kivrunworkspacecommand.h"

bool KIVRunWorkspaceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "RUN_WORKSPACE", &KIVRunWorkspaceCommand::constructCmd);

const ObsoleteString KIVRunWorkspaceCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tRUN_WORKSPACE workspace [parameters|KIV directives|TM directives|options]\n"
    "\n"
    "Runs a workspace. The workspace is specified as\n"
    "\"repositoryName/workspaceName.kvw\" for a workspace present in the \n"
    "KIV Server repository or as an absolute path for other workspaces.";

KIVServerConsoleCommand* KIVRunWorkspaceCommand::constructCmd() {
  return new KIVRunWorkspaceCommand();
}

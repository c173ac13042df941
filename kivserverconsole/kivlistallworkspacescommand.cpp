#include "kivlistallworkspacescommand.h"

#include "kivlistcolumns.h"

bool KIVListallWorkspacesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_WORKSPACES", &KIVListallWorkspacesCommand::constructCmd);

const ObsoleteString KIVListallWorkspacesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_WORKSPACES [options]\n"
    "\n"
    "Lists all the workspaces currently on the repository.";

KIVServerConsoleCommand* KIVListallWorkspacesCommand::constructCmd() {
  return new KIVListallWorkspacesCommand();
}

KIVListallWorkspacesCommand::KIVListallWorkspacesCommand()
    : KIVListCommand({{kServerConsoleField_Repository, 19},
                      {kServerConsoleField_Workspace, 19},
                      {kServerConsoleField_Title, 19},
                      {kServerConsoleField_Description, 19}}) {}

RestApiHelper::Response KIVListallWorkspacesCommand::fetchRows(RestApiHelper& session,
                                                               std::vector<Row>& rows) {
  std::vector<WorkspaceInfo> list;
  RestApiHelper::Response response = session.workspaces(list, false);
  for (const WorkspaceInfo& workspace : list) {
    rows.push_back({workspace.repository, workspace.name, workspace.title, workspace.description});
  }
  return response;
}

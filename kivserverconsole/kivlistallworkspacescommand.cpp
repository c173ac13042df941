#include "kivlistallworkspacescommand.h"

#include <iostream>
#include <map>
#include <vector>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivlistcolumns.h"
#include "kivtableprinter.h"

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

bool KIVListallWorkspacesCommand::setParams(int count,
                                            const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallWorkspacesCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  std::vector<WorkspaceInfo> list;
  RestApiHelper::Response response = session->workspaces(list, false);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  KIVTablePrinter printer(4);
  printer.addColumn(kServerConsoleField_Repository, 19);
  printer.addColumn(kServerConsoleField_Workspace, 19);
  printer.addColumn(kServerConsoleField_Title, 19);
  printer.addColumn(kServerConsoleField_Description, 19);
  printer.printHeader();
  for (const WorkspaceInfo& workspace : list) {
    KIVTablePrinterLine& line = printer.newLine();
    line.addCell(workspace.repository);
    line.addCell(workspace.name);
    line.addCell(workspace.title);
    line.addCell(workspace.description);
    line.print();
    KIVTablePrinter::printSeparatorLine();
  }
  return true;
}

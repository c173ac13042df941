#include "kivlistbyservicecommand.h"

#include <iostream>
#include <map>
#include <vector>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivlistcolumns.h"
#include "kivtableprinter.h"

bool KIVListByServiceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTWORKSPACES_BY_SERVICE", &KIVListByServiceCommand::constructCmd);

const ObsoleteString KIVListByServiceCommand::documentation_ =
    "\n"
    "Usage:\n"
    "\tLISTWORKSPACES_BY_SERVICE [serviceName] [options]\n"
    "\n"
    "List all services and the workspaces currently registered with each.\n"
    "Optional parameter will list only the specified service.";

KIVServerConsoleCommand* KIVListByServiceCommand::constructCmd() {
  return new KIVListByServiceCommand();
}

bool KIVListByServiceCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count == 1) {
    serviceFilter_.clear();
    return true;
  }
  if (count != 2) return false;
  serviceFilter_ = params[1];
  return true;
}

bool KIVListByServiceCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  std::vector<ServiceInfo> services;
  RestApiHelper::Response response = session->services(services);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  std::map<ObsoleteString, ObsoleteString> urlPatterns;
  for (const ServiceInfo& service : services) urlPatterns[service.name] = service.urlPattern;

  std::vector<WorkspaceInfo> workspaces;
  response = session->workspaces(workspaces, true);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  KIVTablePrinter printer(3);
  printer.addColumn(kServerConsoleField_Service, 19);
  printer.addColumn(kServerConsoleField_Workspace, 29);
  printer.addColumn(kServerConsoleField_UrlPattern, 29);
  printer.printHeader();
  // Rows come grouped by workspace, in the order of the server's list.
  for (const WorkspaceInfo& workspace : workspaces) {
    for (const ObsoleteString& serviceName : workspace.services) {
      if (!serviceFilter_.empty() && serviceFilter_ != serviceName) continue;
      auto pattern = urlPatterns.find(serviceName);
      KIVTablePrinterLine& line = printer.newLine();
      line.addCell(serviceName);
      line.addCell(workspace.repository + "/" + workspace.name);
      line.addCell(pattern != urlPatterns.end() ? pattern->second : ObsoleteString());
      line.print();
      KIVTablePrinter::printSeparatorLine();
    }
  }
  return true;
}

#include "kivlistbyservicecommand.h"

#include <map>

#include "kivhttpstatus.h"
#include "kivlistcolumns.h"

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

KIVListByServiceCommand::KIVListByServiceCommand()
    : KIVListCommand({{kServerConsoleField_Service, 19},
                      {kServerConsoleField_Workspace, 29},
                      {kServerConsoleField_UrlPattern, 29}}) {}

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

RestApiHelper::Response KIVListByServiceCommand::fetchRows(RestApiHelper& session,
                                                           std::vector<Row>& rows) {
  std::vector<ServiceInfo> services;
  RestApiHelper::Response response = session.services(services);
  if (response.status != kKIVStatusOk) return response;
  std::map<ObsoleteString, ObsoleteString> urlPatterns;
  for (const ServiceInfo& service : services) urlPatterns[service.name] = service.urlPattern;

  std::vector<WorkspaceInfo> workspaces;
  response = session.workspaces(workspaces, true);
  if (response.status != kKIVStatusOk) return response;
  // Rows come grouped by workspace, in the order of the server's list.
  for (const WorkspaceInfo& workspace : workspaces) {
    for (const ObsoleteString& serviceName : workspace.services) {
      if (!serviceFilter_.empty() && serviceFilter_ != serviceName) continue;
      auto pattern = urlPatterns.find(serviceName);
      rows.push_back({serviceName, workspace.repository + "/" + workspace.name,
                      pattern != urlPatterns.end() ? pattern->second : ObsoleteString()});
    }
  }
  return response;
}

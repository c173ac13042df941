#include "kivlistallservicescommand.h"

#include "kivlistcolumns.h"

bool KIVListallServicesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_SERVICES", &KIVListallServicesCommand::constructCmd);

const ObsoleteString KIVListallServicesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_SERVICES [options]\n"
    "\n"
    "List all services present on the repository.";

KIVServerConsoleCommand* KIVListallServicesCommand::constructCmd() {
  return new KIVListallServicesCommand();
}

KIVListallServicesCommand::KIVListallServicesCommand()
    : KIVListCommand({{kServerConsoleField_Service, 19},
                      {kServerConsoleField_DisplayName, 19},
                      {kServerConsoleField_UrlPattern, 19},
                      {kServerConsoleField_Description, 19}}) {}

RestApiHelper::Response KIVListallServicesCommand::fetchRows(RestApiHelper& session,
                                                             std::vector<Row>& rows) {
  std::vector<ServiceInfo> list;
  RestApiHelper::Response response = session.services(list);
  for (const ServiceInfo& service : list) {
    rows.push_back({service.name, service.displayName, service.urlPattern, service.description});
  }
  return response;
}

#include "kivlistallservicescommand.h"

#include <iostream>
#include <map>
#include <vector>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivlistcolumns.h"
#include "kivtableprinter.h"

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

bool KIVListallServicesCommand::setParams(int count,
                                          const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallServicesCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  std::vector<ServiceInfo> list;
  RestApiHelper::Response response = session->services(list);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  KIVTablePrinter printer(4);
  printer.addColumn(kServerConsoleField_Service, 19);
  printer.addColumn(kServerConsoleField_DisplayName, 19);
  printer.addColumn(kServerConsoleField_UrlPattern, 19);
  printer.addColumn(kServerConsoleField_Description, 19);
  printer.printHeader();
  for (const ServiceInfo& service : list) {
    KIVTablePrinterLine& line = printer.newLine();
    line.addCell(service.name);
    line.addCell(service.displayName);
    line.addCell(service.urlPattern);
    line.addCell(service.description);
    line.print();
    KIVTablePrinter::printSeparatorLine();
  }
  return true;
}

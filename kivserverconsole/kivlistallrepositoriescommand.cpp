#include "kivlistallrepositoriescommand.h"

#include <iostream>
#include <map>
#include <vector>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivlistcolumns.h"
#include "kivtableprinter.h"

bool KIVListallRepositoriesCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "LISTALL_REPOSITORIES", &KIVListallRepositoriesCommand::constructCmd);

const ObsoleteString KIVListallRepositoriesCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tLISTALL_REPOSITORIES [options]\n"
    "\n"
    "List all repositories present on the KIV Server.";

KIVServerConsoleCommand* KIVListallRepositoriesCommand::constructCmd() {
  return new KIVListallRepositoriesCommand();
}

bool KIVListallRepositoriesCommand::setParams(int count,
                                              const KIVTValOrderedVector<ObsoleteString>& params) {
  (void)params;
  return count == 1;
}

bool KIVListallRepositoriesCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  std::vector<RepositoryInfo> list;
  RestApiHelper::Response response = session->repositories(list);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  KIVTablePrinter printer(2);
  printer.addColumn(kServerConsoleField_Repository, 29);
  printer.addColumn(kServerConsoleField_Description, 49);
  printer.printHeader();
  for (const RepositoryInfo& repository : list) {
    KIVTablePrinterLine& line = printer.newLine();
    line.addCell(repository.name);
    line.addCell(repository.description);
    line.print();
    KIVTablePrinter::printSeparatorLine();
  }
  return true;
}

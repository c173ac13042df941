#include "kivlistallrepositoriescommand.h"

#include "kivlistcolumns.h"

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

KIVListallRepositoriesCommand::KIVListallRepositoriesCommand()
    : KIVListCommand(
          {{kServerConsoleField_Repository, 29}, {kServerConsoleField_Description, 49}}) {}

RestApiHelper::Response KIVListallRepositoriesCommand::fetchRows(RestApiHelper& session,
                                                                 std::vector<Row>& rows) {
  std::vector<RepositoryInfo> list;
  RestApiHelper::Response response = session.repositories(list);
  for (const RepositoryInfo& repository : list) {
    rows.push_back({repository.name, repository.description});
  }
  return response;
}

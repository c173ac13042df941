#include "kivaddrepositorycommand.h"

#include "kivhttpstatus.h"
#include "restapihelper.h"

bool KIVAddRepositoryCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "ADD_REPOSITORY", &KIVAddRepositoryCommand::constructCmd);

const ObsoleteString KIVAddRepositoryCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tADD_REPOSITORY repositoryName [description] [options]\n"
    "\n"
    "Creates a new repository named repositoryName with an optional description.";

KIVServerConsoleCommand* KIVAddRepositoryCommand::constructCmd() {
  return new KIVAddRepositoryCommand();
}

bool KIVAddRepositoryCommand::setParams(int count,
                                        const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2 && count != 3) return false;
  name_ = params[1];
  description_ = count == 3 ? params[2] : ObsoleteString();
  return true;
}

bool KIVAddRepositoryCommand::executeCmd() {
  return checkResponse(getRestSession().addRepository(name_, description_), kKIVStatusCreated);
}

#include "kivservicedefinitioncommand.h"

#include "kivconnectionpool.h"

bool KIVServiceDefinitionCommand::setParams(int count,
                                            const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 4 && count != 5) return false;
  name_ = params[1];
  displayName_ = params[2];
  urlPattern_ = params[3];
  description_ = count == 5 ? params[4] : ObsoleteString();
  return true;
}

bool KIVServiceDefinitionCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response = send(*session, name_, displayName_, urlPattern_, description_);
  if (response.status != successStatus_) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

#include "kivgetjobstatuscommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivserverconsoleutils.h"
#include "kivstringutils.h"

bool KIVGetJobStatusCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "GET_JOB_STATUS", &KIVGetJobStatusCommand::constructCmd);

const ObsoleteString KIVGetJobStatusCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tGET_JOB_STATUS job_ID\n"
    "\n"
    "Get the result of a finished job by the job id.";

KIVServerConsoleCommand* KIVGetJobStatusCommand::constructCmd() {
  return new KIVGetJobStatusCommand();
}

bool KIVGetJobStatusCommand::setParams(int count,
                                       const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  return cstrToInt2(params[1].c_str(), jobId_);
}

bool KIVGetJobStatusCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  KIVResultMap result;
  bool finished = false;
  bool succeeded = false;
  bool aborted = false;
  // A negative number goes out as the job identifier with the same bits.
  RestApiHelper::Response response =
      session->jobStatus(static_cast<uint32_t>(jobId_), result, finished, succeeded, aborted);
  if (response.status != kKIVStatusOk) {
    printUserFriendlyError(response);
    return false;
  }
  KIVServerConsoleUtils::printJobResult(result);
  return true;
}

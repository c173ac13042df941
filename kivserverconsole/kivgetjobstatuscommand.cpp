#include "kivgetjobstatuscommand.h"

#include "kivhttpstatus.h"
#include "kivserverconsoleutils.h"
#include "restapihelper.h"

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

bool KIVGetJobStatusCommand::executeCmd() {
  RestApiHelper& session = getRestSession();
  KIVResultMap result;
  bool finished = false;
  bool succeeded = false;
  bool aborted = false;
  RestApiHelper::Response response =
      session.jobStatus(jobId(), result, finished, succeeded, aborted);
  if (!checkResponse(response, kKIVStatusOk)) return false;
  KIVServerConsoleUtils::printJobResult(result);
  return true;
}

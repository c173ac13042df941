#include "kivabortjobcommand.h"

#include <iostream>

#include "kivconnectionpool.h"
#include "kivhttpstatus.h"
#include "kivstringutils.h"

bool KIVAbortJobCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("ABORT_JOB", &KIVAbortJobCommand::constructCmd);

const ObsoleteString KIVAbortJobCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tABORT_JOB jobID [options]\n"
    "\n"
    "Removes a job from the tranformation manager. If an KIV Server started\n"
    "processing the job, the processing will be aborted.";

KIVServerConsoleCommand* KIVAbortJobCommand::constructCmd() { return new KIVAbortJobCommand(); }

bool KIVAbortJobCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  return cstrToInt2(params[1].c_str(), jobId_);
}

bool KIVAbortJobCommand::executeCmd() {
  const KIVServerConsoleArgs& args = getArgs();
  RestApiHelper* session = KIVConnectionPool::getInstance()->getRestSession(
      args.serverHost_, args.userName_, args.password_);
  if (session == nullptr) return false;
  RestApiHelper::Response response = session->abortJob(static_cast<uint32_t>(jobId_));
  if (response.status != kKIVStatusNoContent) {
    printUserFriendlyError(response);
    return false;
  }
  return true;
}

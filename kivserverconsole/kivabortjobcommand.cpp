#include "kivabortjobcommand.h"

#include "kivhttpstatus.h"
#include "restapihelper.h"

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

bool KIVAbortJobCommand::executeCmd() {
  return checkResponse(getRestSession().abortJob(jobId()), kKIVStatusNoContent);
}

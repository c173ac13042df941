#include "kivgetjobstatuscommand.h"

#include <iostream>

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
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

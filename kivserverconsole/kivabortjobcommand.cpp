#include "kivabortjobcommand.h"

#include <iostream>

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
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

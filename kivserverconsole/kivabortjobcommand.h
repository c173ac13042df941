// KIVAbortJobCommand: ABORT_JOB jobID: removes a job from the server's transformation queue and
// stops its processing. Prints nothing when the server accepts (204).
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivjobidcommand.h"

class KIVAbortJobCommand : public KIVJobIdCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

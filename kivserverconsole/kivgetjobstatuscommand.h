// KIVGetJobStatusCommand: GET_JOB_STATUS job_ID: fetches the result of a finished job and prints
// it as a result block (200).
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivjobidcommand.h"

class KIVGetJobStatusCommand : public KIVJobIdCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

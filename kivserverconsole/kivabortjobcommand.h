// KIVAbortJobCommand: ABORT_JOB jobID: removes a job from the server's transformation queue and
// stops its processing. Prints nothing when the server accepts (204).
// A new object for each execution; runs on the console's thread.
#pragma once

#include <cstdint>

#include "kivserverconsolecommand.h"

class KIVAbortJobCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  int32_t jobId_ = -1;  // the job to abort; -1 until setParams
};

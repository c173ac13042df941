// KIVGetJobStatusCommand: GET_JOB_STATUS job_ID: fetches the result of a finished job and prints
// it as a result block (200).
// A new object for each execution; runs on the console's thread.
#pragma once

#include <cstdint>

#include "kivserverconsolecommand.h"

class KIVGetJobStatusCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  int32_t jobId_ = -1;  // the job to ask about; -1 until setParams
};

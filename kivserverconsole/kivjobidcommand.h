// KIVJobIdCommand: what ABORT_JOB and GET_JOB_STATUS share:
// "<COMMAND> jobID", the job identifier a whole decimal number. Subclasses
// send the request for that job, and give their name and documentation. A
// new object for each execution; runs on the console's thread.
#pragma once

#include <cstdint>

#include "kivserverconsolecommand.h"

class KIVJobIdCommand : public KIVServerConsoleCommand {
 public:
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  KIVJobIdCommand() = default;

  // The job's identifier as the server takes it: a negative number goes out
  // with the same bits.
  uint32_t jobId() const { return static_cast<uint32_t>(jobId_); }

 private:
  int32_t jobId_ = -1;  // the job named on the line; -1 until setParams
};

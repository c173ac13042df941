// KIVSubmitJobCommand: SUBMIT_JOB workspace [options].
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivbasejobcommand.h"

class KIVSubmitJobCommand : public KIVBaseJobCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

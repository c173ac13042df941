// KIVSubmitJobCommand: SUBMIT_JOB workspace [options]: queues a job and prints its number.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivbasejobcommand.h"

class KIVSubmitJobCommand : public KIVBaseJobCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }
  bool performRequest(RestApiHelper& session, const ObsoleteString& repository,
                      const ObsoleteString& workspace, const KIVNameValueList& publishedParams,
                      const KIVNameValueList& kivDirectives, const KIVNameValueList& tmDirectives,
                      const KIVNameValueList& options) override;

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

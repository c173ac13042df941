// KIVRunWorkspaceCommand: RUN_WORKSPACE workspace [options]:
// runs a job to its end and prints its result. A new object for each execution; runs on
// the console's thread.
#pragma once

#include "kivbasejobcommand.h"

class KIVRunWorkspaceCommand : public KIVBaseJobCommand {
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

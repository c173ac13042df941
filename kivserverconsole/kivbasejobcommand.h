// KIVBaseJobCommand: what SUBMIT_JOB and RUN_WORKSPACE share. It takes the
// workspace argument ("repositoryName/workspaceName.kvw") and the published
// parameters and KIV directives (from the command line, or from an XML
// parameter file named with -XML_PARAMETER_FILE), and hands them with the TM
// directives to the subclass's performRequest. A new object for each
// execution; runs on the console's thread.
#pragma once

#include "kivnamevalue.h"
#include "kivserverconsolecommand.h"
#include "restapihelper.h"

class KIVBaseJobCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

  // Sends the job and prints the outcome; true when the server took it.
  virtual bool performRequest(RestApiHelper& session, const ObsoleteString& repository,
                              const ObsoleteString& workspace,
                              const KIVNameValueList& publishedParams,
                              const KIVNameValueList& kivDirectives,
                              const KIVNameValueList& tmDirectives,
                              const KIVNameValueList& options) = 0;

 protected:
  ObsoleteString requestSuffix_;   // " for repository workspace \"<arg>\"."
  ObsoleteString workspaceArg_;    // the first word after the command name
  ObsoleteString workspaceName_;   // empty unless the argument splits in two at "/"
  ObsoleteString repositoryName_;  // empty unless the argument splits in two at "/"
  KIVTValOrderedVector<ObsoleteString> publishedParams_;  // name, value, ...
  KIVTValOrderedVector<ObsoleteString> kivDirectives_;    // name, value, ...
};

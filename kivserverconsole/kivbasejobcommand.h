// KIVBaseJobCommand: what SUBMIT_JOB and RUN_WORKSPACE share. It takes the
// workspace argument ("repositoryName/workspaceName.kvw") and the published
// parameters and KIV directives (from the command line, or from an XML
// parameter file named with -XML_PARAMETER_FILE), and hands them with the TM
// directives to the subclass's request. A new object for each execution.
#pragma once

#include "kivserverconsolecommand.h"

class KIVBaseJobCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  ObsoleteString requestSuffix_;   // " for repository workspace \"<arg>\"."
  ObsoleteString workspaceArg_;    // the first word after the command name
  ObsoleteString workspaceName_;   // empty unless the argument splits in two at "/"
  ObsoleteString repositoryName_;  // empty unless the argument splits in two at "/"
  KIVTValOrderedVector<ObsoleteString> publishedParams_;  // name, value, ...
  KIVTValOrderedVector<ObsoleteString> kivDirectives_;    // name, value, ...
};

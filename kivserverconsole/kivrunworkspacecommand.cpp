#include "kivrunworkspacecommand.h"

#include <iostream>

#include "kivhttpstatus.h"
#include "kivserverconsoleutils.h"

bool KIVRunWorkspaceCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "RUN_WORKSPACE", &KIVRunWorkspaceCommand::constructCmd);

const ObsoleteString KIVRunWorkspaceCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tRUN_WORKSPACE workspace [parameters|KIV directives|TM directives|options]\n"
    "\n"
    "Runs a workspace. The workspace is specified as\n"
    "\"repositoryName/workspaceName.kvw\" for a workspace present in the \n"
    "KIV Server repository or as an absolute path for other workspaces.";

KIVServerConsoleCommand* KIVRunWorkspaceCommand::constructCmd() {
  return new KIVRunWorkspaceCommand();
}

bool KIVRunWorkspaceCommand::performRequest(
    RestApiHelper& session, const ObsoleteString& repository, const ObsoleteString& workspace,
    const KIVNameValueList& publishedParams, const KIVNameValueList& kivDirectives,
    const KIVNameValueList& tmDirectives, const KIVNameValueList& options) {
  // The line stands while the job runs.
  std::cout << "Running job on KIV Server" << requestSuffix_ << "\n";
  std::cout.flush();
  uint32_t jobId = 0;
  KIVResultMap result;
  bool finished = false;
  bool succeeded = false;
  RestApiHelper::Response response =
      session.transactJob(repository, workspace, publishedParams, kivDirectives, tmDirectives,
                          options, jobId, result, finished, succeeded);
  if (!checkResponse(response, kKIVStatusOk)) return false;
  KIVServerConsoleUtils::printJobResult(result);
  return true;
}

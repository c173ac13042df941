#include "kivsubmitjobcommand.h"

#include <iostream>

#include "kivhttpstatus.h"

bool KIVSubmitJobCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("SUBMIT_JOB", &KIVSubmitJobCommand::constructCmd);

const ObsoleteString KIVSubmitJobCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tSUBMIT_JOB workspace [parameters|KIV directives|TM directives|options]\n"
    "\n"
    "Submit a transformation job. The workspace is specified as\n"
    "\"repositoryName/workspaceName.kvw\" for a workspace present in the \n"
    "KIV Server repository or as an absolute path for other workspaces.";

KIVServerConsoleCommand* KIVSubmitJobCommand::constructCmd() { return new KIVSubmitJobCommand(); }

bool KIVSubmitJobCommand::performRequest(RestApiHelper& session, const ObsoleteString& repository,
                                         const ObsoleteString& workspace,
                                         const KIVNameValueList& publishedParams,
                                         const KIVNameValueList& kivDirectives,
                                         const KIVNameValueList& tmDirectives,
                                         const KIVNameValueList& options) {
  uint32_t jobId = 0;
  RestApiHelper::Response response = session.submitJob(repository, workspace, publishedParams,
                                                       kivDirectives, tmDirectives, options, jobId);
  if (!checkResponse(response, kKIVStatusAccepted)) return false;
  std::cout << "Job " << jobId << " has been submitted to KIV Server" << requestSuffix_ << "\n";
  std::cout.flush();
  return true;
}

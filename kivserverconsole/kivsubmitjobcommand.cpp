#include "kivsubmitjobcommand.h"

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

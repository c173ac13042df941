// The console's documentation texts as operators read them, kept apart from
// the program's sources so the tests pin every byte independently.
#pragma once

#include <map>
#include <string>

namespace consoletest {

inline const std::map<std::string, std::string>& commandDocs() {
  static const std::map<std::string, std::string> docs = {
      {"-F",
       "\n\nUsage:\n\tKIVServerConsole -f batch.txt [options]\n\nRuns every command in batch.txt. "
       "The -waitForResults option may be used\nto specify if commands should run in parallel or "
       "not."},
      {"ABORT_JOB",
       "\n\nUsage:\n\tABORT_JOB jobID [options]\n\nRemoves a job from the tranformation manager. "
       "If "
       "an KIV Server started\nprocessing the job, the processing will be aborted."},
      {"ADD_REPOSITORY",
       "\n\nUsage:\n\tADD_REPOSITORY repositoryName [description] [options]\n\nCreates a new "
       "repository named repositoryName with an optional description."},
      {"ADD_SERVICE",
       "\n\nUsage:\n\tADD_SERVICE serviceName displayName URLPattern [description [options]]\n\n"
       "Creates a new service named serviceName and having URLPattern as its URL.\nA service "
       "description may be added, surrounded by double quotes."},
      {"ENCRYPT_PASSWORD",
       "\n\nUsage:\n\tENCRYPT_PASSWORD [password]\n\nEncrypt a user password. This can be used to "
       "prevent \nhaving a clear text password in the console configuration \nfile. To do so, the "
       "configuration file's \"password\" parameter \nshould be replaced by the "
       "\"encryptedPassword\" parameter \nand the value provided by this command."},
      {"GET_JOB_STATUS",
       "\n\nUsage:\n\tGET_JOB_STATUS job_ID\n\nGet the result of a finished job by the job id."},
      {"HELP",
       "\n\nUsage:\n\tHELP [commandName]\n\nPrints general KIVServerConsole usage documentation or "
       "\nthe documentation of commandName, if specified."},
      {"LISTALL_REPOSITORIES",
       "\n\nUsage:\n\tLISTALL_REPOSITORIES [options]\n\nList all repositories present on the KIV "
       "Server."},
      {"LISTALL_SERVICES",
       "\n\nUsage:\n\tLISTALL_SERVICES [options]\n\nList all services present on the repository."},
      {"LISTALL_WORKSPACES",
       "\n\nUsage:\n\tLISTALL_WORKSPACES [options]\n\nLists all the workspaces currently on the "
       "repository."},
      {"LISTWORKSPACES_BY_SERVICE",
       "\nUsage:\n\tLISTWORKSPACES_BY_SERVICE [serviceName] [options]\n\nList all services and the "
       "workspaces currently registered with each.\nOptional parameter will list only the "
       "specified service."},
      {"REMOVE_CUSTOM_FORMAT",
       "\n\nUsage:\n\tREMOVE_CUSTOM_FORMAT repositoryName customFormatName [options]\n\nRemove the "
       "custom format from the specified repository folder."},
      {"REMOVE_CUSTOM_TRANSFORMER",
       "\n\nUsage:\n\tREMOVE_CUSTOM_TRANSFORMER repositoryName transformerName [options]\n\nRemove "
       "the specified custom transformer from the specified repository folder."},
      {"REMOVE_REPOSITORY",
       "\n\nUsage:\n\tREMOVE_REPOSITORY repositoryName [options]\n\nRemoves the repository named "
       "repositoryName from the KIV Server.\n\nAll items located in that repository will be "
       "removed."},
      {"REMOVE_SERVICE",
       "\nUsage:\n\tREMOVE_SERVICE serviceName [options]\n\nRemove the specified service from the "
       "repository"},
      {"REMOVE_WORKSPACE",
       "\n\nUsage:\n\tREMOVE_WORKSPACE repository workspaceName [options]\n\nRemove the specified "
       "workspace from the specified repository."},
      {"RUN_WORKSPACE",
       "\n\nUsage:\n\tRUN_WORKSPACE workspace [parameters|KIV directives|TM directives|options]\n\n"
       "Runs a workspace. The workspace is specified as\n\"repositoryName/workspaceName.kvw\" for "
       "a workspace present in the \nKIV Server repository or as an absolute path for other "
       "workspaces."},
      {"SUBMIT_JOB",
       "\n\nUsage:\n\tSUBMIT_JOB workspace [parameters|KIV directives|TM directives|options]\n\n"
       "Submit a transformation job. The workspace is specified as\n"
       "\"repositoryName/workspaceName.kvw\" for a workspace present in the \nKIV Server "
       "repository or as an absolute path for other workspaces."},
      {"UPDATE_SERVICE",
       "\n\tUPDATE_SERVICE serviceName displayName URLPattern [description [options]]\n\nUpdate "
       "the service named serviceName with new URLPattern\nand description."},
  };
  return docs;
}

// What the console prints for a command's usage: a line end, the text, and
// two line ends.
inline std::string usageOutput(const std::string& command) {
  return "\n" + commandDocs().at(command) + "\n\n";
}

}  // namespace consoletest

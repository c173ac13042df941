#include "kivbasejobcommand.h"

#include <iostream>

bool KIVBaseJobCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count < 2) return false;
  workspaceArg_ = params[1];
  publishedParams_ = getArgs().pubParams_;
  kivDirectives_ = getArgs().kivDirecs_;
  return true;
}

bool KIVBaseJobCommand::executeCmd() {
  std::cout << "This command is not available yet." << std::endl;
  return false;
}

// KIVRemoveWorkspaceCommand: REMOVE_WORKSPACE repository workspaceName: removes a workspace (a
// ".kvw" item) from a repository (204). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivremoveitemcommand.h"

class KIVRemoveWorkspaceCommand : public KIVRemoveItemCommand {
 public:
  KIVRemoveWorkspaceCommand() : KIVRemoveItemCommand(".*\\.kvw") {}
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

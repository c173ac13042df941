// KIVListallWorkspacesCommand: LISTALL_WORKSPACES: prints the server's workspaces as a table.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVListallWorkspacesCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

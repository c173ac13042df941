// KIVListallServicesCommand: LISTALL_SERVICES: prints the server's services as a table.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVListallServicesCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

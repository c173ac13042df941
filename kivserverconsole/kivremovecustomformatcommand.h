// KIVRemoveCustomFormatCommand: REMOVE_CUSTOM_FORMAT repositoryName customFormatName: removes a
// custom format (a ".kds" item) from a repository (204). Prints nothing on success. A new object
// for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVRemoveCustomFormatCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString itemName_;
  ObsoleteString repository_;
};

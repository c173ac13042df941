// KIVRemoveCustomFormatCommand: REMOVE_CUSTOM_FORMAT repositoryName customFormatName: removes a
// custom format (a ".kds" item) from a repository (204). Prints nothing on success. A new object
// for each execution; runs on the console's thread.
#pragma once

#include "kivremoveitemcommand.h"

class KIVRemoveCustomFormatCommand : public KIVRemoveItemCommand {
 public:
  KIVRemoveCustomFormatCommand() : KIVRemoveItemCommand(".*\\.kds") {}
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

// KIVRemoveCustomTransformerCommand: REMOVE_CUSTOM_TRANSFORMER repositoryName transformerName:
// removes a custom transformer (a ".kvx" item) from a repository (204). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivremoveitemcommand.h"

class KIVRemoveCustomTransformerCommand : public KIVRemoveItemCommand {
 public:
  KIVRemoveCustomTransformerCommand() : KIVRemoveItemCommand(".*\\.kvx") {}
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

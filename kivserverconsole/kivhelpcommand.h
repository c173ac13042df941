// KIVHelpCommand: HELP [commandName]: prints the general usage text with the list of
// commands, or the documentation of one command.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVHelpCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString topic_;  // the command to document; empty for the general text
};

// KIVAddRepositoryCommand: ADD_REPOSITORY repositoryName [description]: creates a repository
// (201). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVAddRepositoryCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString name_;
  ObsoleteString description_;
};

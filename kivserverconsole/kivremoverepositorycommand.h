// KIVRemoveRepositoryCommand: REMOVE_REPOSITORY repositoryName: removes a repository with
// everything in it (204). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivremovebynamecommand.h"

class KIVRemoveRepositoryCommand : public KIVRemoveByNameCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

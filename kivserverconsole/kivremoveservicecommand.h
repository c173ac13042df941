// KIVRemoveServiceCommand: REMOVE_SERVICE serviceName: removes a service (204). Prints nothing on
// success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivremovebynamecommand.h"

class KIVRemoveServiceCommand : public KIVRemoveByNameCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

// KIVUpdateServiceCommand: UPDATE_SERVICE serviceName displayName URLPattern [description]:
// replaces a service's settings (200). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivservicedefinitioncommand.h"

class KIVUpdateServiceCommand : public KIVServiceDefinitionCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  KIVUpdateServiceCommand();
  RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name,
                               const ObsoleteString& displayName, const ObsoleteString& urlPattern,
                               const ObsoleteString& description) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

// KIVAddServiceCommand: ADD_SERVICE serviceName displayName URLPattern [description]: creates a
// service (201). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivservicedefinitioncommand.h"

class KIVAddServiceCommand : public KIVServiceDefinitionCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  KIVAddServiceCommand();
  RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name,
                               const ObsoleteString& displayName, const ObsoleteString& urlPattern,
                               const ObsoleteString& description) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

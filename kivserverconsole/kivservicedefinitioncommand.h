// KIVServiceDefinitionCommand: the shared work of ADD_SERVICE and
// UPDATE_SERVICE: "<COMMAND> serviceName displayName URLPattern
// [description]", one request carrying the four settings, and nothing printed
// on success. Subclasses send the request and name the status that means
// success, their name and documentation. A new object for each execution;
// runs on the console's thread.
#pragma once

#include <cstdint>

#include "kivserverconsolecommand.h"
#include "restapihelper.h"

class KIVServiceDefinitionCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  explicit KIVServiceDefinitionCommand(uint16_t successStatus) : successStatus_(successStatus) {}

  // Sends the service's settings.
  virtual RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name,
                                       const ObsoleteString& displayName,
                                       const ObsoleteString& urlPattern,
                                       const ObsoleteString& description) = 0;

 private:
  const uint16_t successStatus_;
  ObsoleteString name_;
  ObsoleteString displayName_;
  ObsoleteString urlPattern_;
  ObsoleteString description_;
};

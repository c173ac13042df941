// KIVRemoveByNameCommand: the shared work of REMOVE_REPOSITORY and
// REMOVE_SERVICE: "<COMMAND> name", one removal request answered 204, and
// nothing printed on success. Subclasses send the request, and give their
// name and documentation. A new object for each execution; runs on the
// console's thread.
#pragma once

#include "kivserverconsolecommand.h"
#include "restapihelper.h"

class KIVRemoveByNameCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  KIVRemoveByNameCommand() = default;

  // Sends the removal of what `name` names.
  virtual RestApiHelper::Response send(RestApiHelper& session, const ObsoleteString& name) = 0;

 private:
  ObsoleteString name_;
};

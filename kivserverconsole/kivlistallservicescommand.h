// KIVListallServicesCommand: LISTALL_SERVICES: prints the server's services as a table.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivlistcommand.h"

class KIVListallServicesCommand : public KIVListCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  KIVListallServicesCommand();
  RestApiHelper::Response fetchRows(RestApiHelper& session, std::vector<Row>& rows) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};

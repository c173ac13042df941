// KIVListByServiceCommand: LISTWORKSPACES_BY_SERVICE [serviceName]: prints one row for each
// registration of a workspace with a service, optionally for one service only.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivlistcommand.h"

class KIVListByServiceCommand : public KIVListCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  KIVListByServiceCommand();
  RestApiHelper::Response fetchRows(RestApiHelper& session, std::vector<Row>& rows) override;

  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString serviceFilter_;  // the one service to list; empty for all
};

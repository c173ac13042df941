// KIVUpdateServiceCommand: UPDATE_SERVICE serviceName displayName URLPattern [description]:
// replaces a service's settings (200). Prints nothing on success.
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVUpdateServiceCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString name_;
  ObsoleteString displayName_;
  ObsoleteString urlPattern_;
  ObsoleteString description_;
};

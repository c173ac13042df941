// KIVEncryptPasswordCommand: ENCRYPT_PASSWORD password: prints the password in the enciphered form
// that the configuration file takes as "encryptedPassword".
// A new object for each execution; runs on the console's thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVEncryptPasswordCommand : public KIVServerConsoleCommand {
 public:
  static KIVServerConsoleCommand* constructCmd();

  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;

  ObsoleteString plainPassword_;  // the password to encrypt
};

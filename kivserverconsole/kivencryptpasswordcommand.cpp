#include "kivencryptpasswordcommand.h"

#include <iostream>

#include "kivserverconsoleutils.h"

bool KIVEncryptPasswordCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "ENCRYPT_PASSWORD", &KIVEncryptPasswordCommand::constructCmd);

const ObsoleteString KIVEncryptPasswordCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tENCRYPT_PASSWORD [password]\n"
    "\n"
    "Encrypt a user password. This can be used to prevent \n"
    "having a clear text password in the console configuration \n"
    "file. To do so, the configuration file's \"password\" parameter \n"
    "should be replaced by the \"encryptedPassword\" parameter \n"
    "and the value provided by this command.";

KIVServerConsoleCommand* KIVEncryptPasswordCommand::constructCmd() {
  return new KIVEncryptPasswordCommand();
}

bool KIVEncryptPasswordCommand::setParams(int count,
                                          const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  plainPassword_ = params[1];
  return true;
}

bool KIVEncryptPasswordCommand::executeCmd() {
  ObsoleteString encrypted = KIVServerConsoleUtils::encryptPassword(plainPassword_);
  // Without a usable key file there is nothing to print; the reason is out.
  if (encrypted.empty() && !plainPassword_.empty()) return false;
  std::cout << "Encrypted password:"
            << "\n"
            << "  "
            << "encryptedPassword"
            << "=" << encrypted << "\n\n";
  std::cout.flush();
  return true;
}

#include "kivserverconsoleargs.h"

#include <cctype>
#include <iostream>

#include "kivqconfigfile.h"
#include "kivserverconsoleutils.h"

ObsoleteString KIVServerConsoleArgs::defaultKIVServerHost_;
ObsoleteString KIVServerConsoleArgs::defaultWaitForResults_;
ObsoleteString KIVServerConsoleArgs::defaultUserID_;
ObsoleteString KIVServerConsoleArgs::defaultPassword_;
ObsoleteString KIVServerConsoleArgs::defaultPasswordProblem_;
ObsoleteString KIVServerConsoleArgs::configFilePath_;

namespace {

bool startsWith(const ObsoleteString& text, const ObsoleteString& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithIgnoreCase(const ObsoleteString& text, const ObsoleteString& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

KIVServerConsoleArgs::KIVServerConsoleArgs()
    : serverHost_(defaultKIVServerHost_),
      waitForResults_(defaultWaitForResults_),
      userName_(defaultUserID_),
      password_(defaultPassword_),
      passwordProblem_(defaultPasswordProblem_) {}

void KIVServerConsoleArgs::parseCmdLineParams(const KIVTValOrderedVector<ObsoleteString>& tokens) {
  const int32_t n = static_cast<int32_t>(tokens.size());
  if (n <= 2) {
    paramCount_ = n;
    return;
  }
  // Options are pairs at the end of the line; they are taken off from the
  // end, and the first pair that is no option ends them.
  for (int32_t k = n - 1; k >= 2; k -= 2) {
    const ObsoleteString& name = tokens[k - 1];
    const ObsoleteString& value = tokens[k];
    if (name.size() > 2 && startsWith(name, kServerConsolePriv_PubParamPrefix)) {
      pubParams_.push_back(name.substr(2));
      pubParams_.push_back(value);
    } else if (name.size() > 1 && startsWith(name, kServerConsolePriv_KIVDirecPrefix) &&
               name != kServerConsolePriv_PubParamPrefix) {
      if (name == kServerConsolePriv_XMLParameterFile) {
        xmlParameterFile_ = value;
      } else {
        kivDirecs_.push_back(name.substr(1));
        kivDirecs_.push_back(value);
      }
    } else if (name.size() > 4 && startsWithIgnoreCase(name, kServerConsolePriv_OptionPrefix)) {
      setConsoleOption(name.substr(4), value);
    } else if (name.size() > 3 && startsWithIgnoreCase(name, kServerConsolePriv_TMDirecPrefix)) {
      tmDirecs_.push_back(name.substr(3));
      tmDirecs_.push_back(value);
    } else {
      paramCount_ = k + 1;
      return;
    }
    paramCount_ = k - 1;
  }
}

void KIVServerConsoleArgs::setConsoleOption(const ObsoleteString& name,
                                            const ObsoleteString& value) {
  if (name == kServerConsolePriv_WaitForResults) {
    waitForResults_ = value;
  } else if (name == kServerConsolePriv_KIVServerHost) {
    serverHost_ = value;
  } else if (name == kServerConsolePriv_UserName) {
    userName_ = value;
  } else if (name == kServerConsolePriv_Password) {
    password_ = value;
    passwordProblem_.clear();
  }
}

int KIVServerConsoleArgs::readConfigFile(const ObsoleteString& path) {
  KIVQConfigFile file;
  int rc = file.loadFile(path.c_str());
  if (rc == 0) {
    rc = file.validate({kServerConsolePriv_KIVServerHost, kServerConsolePriv_UserName});
  }
  if (rc == 0) {
    rc = file.validateOneOf({kServerConsolePriv_Password, kServerConsolePriv_EncryptedPassword});
  }
  if (rc != 0) {
    std::cout << file.getErrorMessage() << "\n";
    std::cout.flush();
    return rc;
  }
  KIVTValOrderedVector<ObsoleteString> params;
  file.getConfigParms(params);
  configFilePath_ = path;
  buildArgsFromConfigFile(params);
  return 0;
}

void KIVServerConsoleArgs::buildArgsFromConfigFile(
    const KIVTValOrderedVector<ObsoleteString>& params) {
  for (size_t i = 0; i + 1 < params.size(); i += 2) {
    const ObsoleteString& name = params[i];
    const ObsoleteString& value = params[i + 1];
    if (name == kServerConsolePriv_WaitForResults) {
      defaultWaitForResults_ = value;
    } else if (name == kServerConsolePriv_KIVServerHost) {
      defaultKIVServerHost_ = value;
    } else if (name == kServerConsolePriv_UserName) {
      defaultUserID_ = value;
    } else if (name == kServerConsolePriv_Password) {
      defaultPassword_ = value;
      defaultPasswordProblem_.clear();
    } else if (name == kServerConsolePriv_EncryptedPassword) {
      // A password that does not decipher is not tried: a login with an
      // empty one would count as a failed login against the account.
      ObsoleteString problem;
      if (KIVServerConsoleUtils::decryptPassword(value, defaultPassword_, problem)) {
        defaultPasswordProblem_.clear();
      } else {
        defaultPasswordProblem_ = problem + "\nNot logging in: the encryptedPassword of the " +
                                  "configuration file " + configFilePath_ +
                                  " cannot be used. Run ENCRYPT_PASSWORD and put the new value " +
                                  "in that file, or give the password with OPT_password.";
      }
    }
  }
}

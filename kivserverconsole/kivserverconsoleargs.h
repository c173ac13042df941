// KIVServerConsoleArgs: the argument record of one command execution.
//
// The connection fields start from the static defaults that the
// configuration file set at start-up; the trailing options of a command line
// ("--name value", "-name value", "-XML_PARAMETER_FILE path", "OPT_name
// value", "TM_name value") change one record, for that one command only.
// The record is a plain value, copied into each command. The static defaults
// are written once by readConfigFile before any command runs and only read
// afterwards.
#pragma once

#include <cstdint>

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

// Option syntax of a command line.
inline const ObsoleteString kServerConsolePriv_PubParamPrefix = "--";
inline const ObsoleteString kServerConsolePriv_KIVDirecPrefix = "-";
inline const ObsoleteString kServerConsolePriv_TMDirecPrefix = "TM_";
inline const ObsoleteString kServerConsolePriv_OptionPrefix = "OPT_";
inline const ObsoleteString kServerConsolePriv_XMLParameterFile = "-XML_PARAMETER_FILE";

// Option and configuration-file key names.
inline const ObsoleteString kServerConsolePriv_KIVServerHost = "kivServerHost";
inline const ObsoleteString kServerConsolePriv_UserName = "username";
inline const ObsoleteString kServerConsolePriv_Password = "password";
inline const ObsoleteString kServerConsolePriv_EncryptedPassword = "encryptedPassword";
inline const ObsoleteString kServerConsolePriv_WaitForResults = "waitForResults";

class KIVServerConsoleArgs {
 public:
  // Fields 1 to 4 from the static defaults, the rest empty.
  KIVServerConsoleArgs();

  // Takes the trailing name/value options off the end of the token list into
  // this record and sets paramCount_ to the number of leading tokens (the
  // command name included) that remain parameters.
  void parseCmdLineParams(const KIVTValOrderedVector<ObsoleteString>& tokens);

  // Sets one connection field by its option name ("waitForResults",
  // "kivServerHost", "username", "password"); other names are ignored.
  void setConsoleOption(const ObsoleteString& name, const ObsoleteString& value);

  // Reads and validates the configuration file and sets the static defaults.
  // Returns 0, or prints the reason and returns the failure code (911).
  static int readConfigFile(const ObsoleteString& path);

  // Sets the static defaults from a flat name/value list of the file.
  static void buildArgsFromConfigFile(const KIVTValOrderedVector<ObsoleteString>& params);

  ObsoleteString serverHost_;
  ObsoleteString waitForResults_;  // stored only; no command reads it
  ObsoleteString userName_;
  ObsoleteString password_;  // clear text
  ObsoleteString xmlParameterFile_;
  KIVTValOrderedVector<ObsoleteString> pubParams_;  // name, value, name, value, ...
  KIVTValOrderedVector<ObsoleteString> kivDirecs_;  // name, value, ...
  KIVTValOrderedVector<ObsoleteString> tmDirecs_;   // name, value, ...
  int32_t paramCount_ = 0;
  // Why the password may not be used to log in, or empty: the
  // configuration file's encryptedPassword could not be deciphered and no
  // password was given instead.
  ObsoleteString passwordProblem_;

  static ObsoleteString defaultKIVServerHost_;
  static ObsoleteString defaultWaitForResults_;
  static ObsoleteString defaultUserID_;
  static ObsoleteString defaultPassword_;
  static ObsoleteString defaultPasswordProblem_;

 private:
  static ObsoleteString configFilePath_;  // the file that readConfigFile read
};

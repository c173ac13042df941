// KIVServerConsoleCommand: the base of every console command, and the
// registry of command names.
//
// Each command class registers a factory under its name while static objects
// are initialised (its isRegisteredCmd_ member calls registerCommand), so the
// registry is complete before main runs. Names are stored in upper case and
// looked up in upper case, so matching ignores case. getCommand returns a new
// object that the caller owns; each execution uses its own object:
// setArgs, setParams, then executeCmd (again after setArgs when a refused
// login is retried with new credentials).
//
// The registry is created on first registration and lives until the process
// ends; after static initialisation it is only read. Commands run one at a
// time on the console's thread.
#pragma once

#include <cstdint>
#include <map>

#include "kivserverconsoleargs.h"
#include "kivserverrestconnection.h"
#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

class RestApiHelper;

class KIVServerConsoleCommand {
 public:
  using Factory = KIVServerConsoleCommand* (*)();
  using CommandMap = std::map<ObsoleteString, Factory>;

  KIVServerConsoleCommand() = default;
  virtual ~KIVServerConsoleCommand() = default;

  // Runs the command; true when it succeeded.
  virtual bool executeCmd() = 0;
  // Checks and takes the parameters: `count` leading tokens of `params`
  // (the command name included) are parameters; false when they do not fit.
  virtual bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) = 0;
  // The command's usage text.
  virtual const ObsoleteString& getDocumentation() const = 0;

  // Registers `factory` under the upper-cased `name` unless that name is
  // already taken (the first registration wins). Always returns true.
  static bool registerCommand(const ObsoleteString& name, Factory factory);
  // A new command object for `name` (any case), or null.
  static KIVServerConsoleCommand* getCommand(ObsoleteString name);
  // The registry, ordered by name byte-wise; null before any registration.
  static const CommandMap* getCommandMap() { return commandMap_; }

  void setArgs(const KIVServerConsoleArgs& args) { args_ = args; }
  const KIVServerConsoleArgs& getArgs() const { return args_; }

 protected:
  // The pool's logged-in session for this command's host, user name and
  // password. A refused login raises its HTTP status (an int); a password
  // that the configuration file could not give (see passwordProblem_) is
  // not tried: that is said and 0 is raised.
  RestApiHelper& getRestSession() const;
  // True when the server answered `successStatus`; otherwise prints the
  // REST helper's one-line text for the failed response and returns false.
  static bool checkResponse(const KIVServerRestConnection::Response& response,
                            uint16_t successStatus);

 private:
  static CommandMap* commandMap_;

  KIVServerConsoleArgs args_;
};

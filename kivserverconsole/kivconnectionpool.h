// KIVConnectionPool: the console's logged-in server sessions.
//
// Commands never log in themselves: they ask the pool for a session for
// their host, user name and password. The first request for a connection
// makes a RestApiHelper and checks the login with one request; later
// requests for the same connection (the same cleaned-up host, user name and
// password) get the same helper without any request. A refused login is
// raised as its HTTP status (an int), after the pool has printed what the
// server answered. The pool owns its helpers until flushAllConnections,
// which main calls once at the end of the run.
//
// One pool per process, created on first use and never destroyed; used
// from the console's one thread only.
#pragma once

#include <map>
#include <memory>
#include <tuple>

#include "obsoletestring.h"
#include "restapihelper.h"

class KIVConnectionPool {
 public:
  static KIVConnectionPool* getInstance();

  // A logged-in helper for the connection, kept by the pool. Never null:
  // a refused login raises the response status as an int.
  RestApiHelper* getRestSession(const ObsoleteString& host, const ObsoleteString& userName,
                                const ObsoleteString& password);

  // Ends and destroys every session.
  void flushAllConnections();

 private:
  KIVConnectionPool() = default;

  // Cleaned-up host, user name, password.
  using SessionKey = std::tuple<ObsoleteString, ObsoleteString, ObsoleteString>;

  static KIVConnectionPool* instance_;
  std::map<SessionKey, std::unique_ptr<RestApiHelper>> sessions_;
};

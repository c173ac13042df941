// Keeps the Vault client token usable for the life of the client.
//
// Every token but a root token has a TTL, after which Vault refuses it. The
// daemon runs for weeks, so the client cannot simply keep the token it got
// at start-up. A TokenRenewer owns one thread that, for the token the API
// client holds:
//  - looks it up (auth/token/lookup-self) after start-up and after every
//    login: its remaining TTL ("ttl", seconds; 0 never runs out) and whether
//    it is renewable ("renewable");
//  - renews a renewable token (auth/token/renew-self, asking for the TTL it
//    was created with) at about two thirds of its TTL, with jitter, so that
//    a fleet of daemons does not renew in step;
//  - logs in again with the configured method when Vault refuses a renewal,
//    when a renewal comes back with a shorter TTL than asked (the token
//    reached its maximum TTL) or, for a token that is not renewable, at two
//    thirds of its TTL;
//  - for a token given directly (no login method), which cannot be replaced,
//    logs an error in those cases while the token still works, saying when
//    it runs out, and leaves it be;
//  - retries a renewal, lookup or login that failed for another reason
//    (no answer, a server error) after a jittered, doubling pause.
//
// Requests of other threads that Vault refuses with 403 call Refused(),
// which logs in again at most once for all the requests refused with the
// same token.
//
// Tokens never appear in a log line or an error text. Thread-safe. The
// destructor stops the thread, cancelling a request it has in flight; the
// API client must outlive the renewer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "backends/vault/api.h"
#include "util/jitter.h"
#include "util/result.h"

namespace quillet::backends::vault {

// When the renewer acts. The defaults are those of a real daemon; tests
// shorten them.
struct RenewTiming {
  // How long one second of a TTL that Vault reports lasts.
  std::chrono::milliseconds second{1000};
  // The share of the TTL after which a token is renewed or replaced, and
  // the jitter of that moment as a share of it.
  double renewAt = 2.0 / 3.0;
  double spread = 0.1;
  // Pauses after a failed lookup, renewal or login: the first, and the cap
  // they double up to.
  std::chrono::milliseconds retryFirst{std::chrono::seconds(1)};
  std::chrono::milliseconds retryMax{std::chrono::seconds(60)};
};

class TokenRenewer {
 public:
  // Logs in again with the configured method and makes the new token the
  // API client's. Empty for a token given directly.
  using LoginFn = std::function<Error(std::stop_token)>;

  // Starts the thread. api must outlive the renewer.
  TokenRenewer(API& api, LoginFn login, RenewTiming timing = {});
  ~TokenRenewer();
  TokenRenewer(const TokenRenewer&) = delete;
  TokenRenewer& operator=(const TokenRenewer&) = delete;

  // For a request sent with the token `used` that Vault answered 403.
  // True: the client now holds another token (a login here or elsewhere
  // replaced it); retry the request once. False: the refusal stands (the
  // token is still valid, so the refusal is the token's policy, or the
  // token was given directly and cannot be replaced). An error: the login
  // failed.
  Result<bool> Refused(const std::string& used);

 private:
  enum class Step { kLookup, kRenew, kLogin, kIdle };
  using Clock = std::chrono::steady_clock;

  void Run(std::stop_token stop);
  // Each performs its step and says which comes next and when.
  Step Lookup(std::stop_token stop, Clock::time_point& at);
  Step Renew(std::stop_token stop, Clock::time_point& at);
  Step LogIn(std::stop_token stop, Clock::time_point& at);
  // The moment renewAt of a TTL of `seconds` from now, with jitter.
  Clock::time_point Due(int64_t seconds) const;
  std::chrono::milliseconds Seconds(int64_t seconds) const;

  API& api_;
  const LoginFn login_;
  const RenewTiming timing_;
  std::mutex loginMu_;  // one login at a time; held while the token is replaced
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool relogged_ = false;  // guarded by mu_: Refused() replaced the token
  // Owned by the thread.
  int64_t increment_ = 0;  // the TTL asked for at each renewal, in seconds
  std::string judged_;     // the token that a planned login is to replace
  util::Backoff retry_;    // pauses after failures
  std::jthread thread_;    // last: started once everything above is set
};

}  // namespace quillet::backends::vault

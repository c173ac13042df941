#include "backends/vault/token_renewer.h"

#include <algorithm>

#include "log/log.h"
#include "util/duration.h"

namespace quillet::backends::vault {
namespace {

constexpr char kLookupSelf[] = "auth/token/lookup-self";
constexpr char kRenewSelf[] = "auth/token/renew-self";

// A whole number of seconds from a lookup answer; 0 when absent or odd.
int64_t SecondsField(const net::JsonValue& data, std::string_view name) {
  const net::JsonValue* field = data.Find(name);
  if (!field || !field->is_number()) return 0;
  auto seconds = net::NumberAsDouble(*field);
  if (!seconds.ok() || *seconds <= 0) return 0;
  return *seconds >= 1e12 ? int64_t{1000000000000} : static_cast<int64_t>(*seconds);
}

bool BoolField(const net::JsonValue& data, std::string_view name) {
  const net::JsonValue* field = data.Find(name);
  return field && field->is_bool() && field->boolean();
}

// 4xx: Vault looked at the request and said no (the token is not renewable,
// ran out or was revoked). Anything else may pass.
bool Refusal(const Exchange& exchange) { return exchange.status >= 400 && exchange.status < 500; }

}  // namespace

TokenRenewer::TokenRenewer(API& api, LoginFn login, RenewTiming timing)
    : api_(api),
      login_(std::move(login)),
      timing_(timing),
      retry_(timing.retryFirst, timing.retryMax),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

TokenRenewer::~TokenRenewer() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds TokenRenewer::Seconds(int64_t seconds) const {
  constexpr int64_t kMaxSeconds = int64_t{3} << 30;  // far beyond any TTL Vault gives
  return timing_.second * std::clamp<int64_t>(seconds, 0, kMaxSeconds);
}

TokenRenewer::Clock::time_point TokenRenewer::Due(int64_t seconds) const {
  auto share = std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(Seconds(seconds).count()) * timing_.renewAt));
  return Clock::now() + util::Jitter(share, timing_.spread);
}

void TokenRenewer::Run(std::stop_token stop) {
  Step step = Step::kLookup;
  Clock::time_point at = Clock::now();
  while (true) {
    {
      std::unique_lock lock(mu_);
      auto replaced = [&] { return relogged_; };
      if (step == Step::kIdle) {
        cv_.wait(lock, stop, replaced);
      } else {
        cv_.wait_until(lock, stop, at, replaced);
      }
      if (stop.stop_requested()) return;
      if (relogged_) {
        // Another thread logged in: start over with the new token.
        relogged_ = false;
        retry_.Reset();
        step = Step::kLookup;
      }
    }
    switch (step) {
      case Step::kLookup:
        step = Lookup(stop, at);
        break;
      case Step::kRenew:
        step = Renew(stop, at);
        break;
      case Step::kLogin:
        step = LogIn(stop, at);
        break;
      case Step::kIdle:
        break;
    }
    if (stop.stop_requested()) return;
  }
}

TokenRenewer::Step TokenRenewer::Lookup(std::stop_token stop, Clock::time_point& at) {
  Exchange exchange;
  auto answer = api_.Read(kLookupSelf, &exchange, stop);
  if (stop.stop_requested()) return Step::kIdle;
  judged_ = exchange.token;
  if (answer.ok() && (!answer->has_value() || !(*answer)->data)) {
    answer = Error("Vault answer: no token data");
  }
  if (!answer.ok()) {
    if (exchange.status == 403) {
      if (login_) {
        log::Info("Vault no longer accepts the client token; logging in again");
        at = Clock::now();
        return Step::kLogin;
      }
      log::Error("Vault no longer accepts the token given to the daemon (" +
                 answer.error().message() +
                 "); a token given directly cannot be replaced, so reads fail until the daemon "
                 "is given a new token");
      return Step::kIdle;
    }
    auto pause = retry_.Next();
    log::Warning("looking up the Vault client token failed: " + answer.error().message() +
                 "; trying again in " + util::FormatGoDuration(pause));
    at = Clock::now() + pause;
    return Step::kLookup;
  }
  retry_.Reset();
  const net::JsonValue& data = *(*answer)->data;
  const int64_t ttl = SecondsField(data, "ttl");
  const int64_t creationTtl = SecondsField(data, "creation_ttl");
  const net::JsonValue* expires = data.Find("expire_time");
  // A TTL of 0 is either a token that never runs out (a root token: no
  // expiry time) or one in its last second, which is acted on at once.
  if (ttl == 0 && creationTtl == 0 && (!expires || expires->is_null())) {
    log::Debug("the Vault client token does not expire");
    return Step::kIdle;
  }
  // Ask for the TTL the token was made with at every renewal; an answer
  // with less means the token reached its maximum TTL.
  increment_ = std::max<int64_t>({creationTtl, ttl, 1});
  if (BoolField(data, "renewable")) {
    log::Debug("the Vault client token expires in " + std::to_string(ttl) +
               "s; renewing it before then");
    at = Due(ttl);
    return Step::kRenew;
  }
  if (login_) {
    log::Debug("the Vault client token expires in " + std::to_string(ttl) +
               "s and is not renewable; logging in again before then");
    at = Due(ttl);
    return Step::kLogin;
  }
  log::Error("the Vault token given to the daemon is not renewable and expires in " +
             std::to_string(ttl) +
             "s; a token given directly cannot be replaced, so reads fail after that until the "
             "daemon is given a new token");
  return Step::kIdle;
}

TokenRenewer::Step TokenRenewer::Renew(std::stop_token stop, Clock::time_point& at) {
  Exchange exchange;
  auto answer =
      api_.Post(kRenewSelf, {{"increment", std::to_string(increment_) + "s"}}, &exchange, stop);
  if (stop.stop_requested()) return Step::kIdle;
  judged_ = exchange.token;
  if (!answer.ok()) {
    if (!Refusal(exchange)) {
      auto pause = retry_.Next();
      log::Warning("renewing the Vault client token failed: " + answer.error().message() +
                   "; trying again in " + util::FormatGoDuration(pause));
      at = Clock::now() + pause;
      return Step::kRenew;
    }
    if (login_) {
      log::Info("Vault refused to renew the client token (" + answer.error().message() +
                "); logging in again");
      at = Clock::now();
      return Step::kLogin;
    }
    log::Error("Vault refused to renew the token given to the daemon (" + answer.error().message() +
               "); a token given directly cannot be replaced, so reads fail once it expires "
               "until the daemon is given a new token");
    return Step::kIdle;
  }
  retry_.Reset();
  const int64_t lease = answer->has_value() ? (*answer)->lease_duration : 0;
  const bool renewable = answer->has_value() && (*answer)->renewable;
  if (lease <= 0) {
    // No lease in the answer: find out from the token itself.
    at = Clock::now();
    return Step::kLookup;
  }
  if (lease >= increment_ && renewable) {
    log::Debug("renewed the Vault client token for " + std::to_string(lease) + "s");
    at = Due(lease);
    return Step::kRenew;
  }
  // Capped: the token cannot live longer than this.
  if (login_) {
    log::Info("the Vault client token reached its maximum TTL (" + std::to_string(lease) +
              "s left); logging in again");
    at = Clock::now();
    return Step::kLogin;
  }
  log::Error("the Vault token given to the daemon reaches its maximum TTL in " +
             std::to_string(lease) +
             "s and cannot be renewed further; a token given directly cannot be replaced, so "
             "reads fail after that until the daemon is given a new token");
  return Step::kIdle;
}

TokenRenewer::Step TokenRenewer::LogIn(std::stop_token stop, Clock::time_point& at) {
  Error err;
  {
    std::lock_guard lock(loginMu_);
    if (api_.Token() != judged_) {
      // A refused request has replaced the token meanwhile; judge the new one.
      at = Clock::now();
      return Step::kLookup;
    }
    err = login_(stop);
  }
  if (stop.stop_requested()) return Step::kIdle;
  if (!err.ok()) {
    auto pause = retry_.Next();
    log::Warning("logging in to Vault again failed: " + err.message() + "; trying again in " +
                 util::FormatGoDuration(pause));
    at = Clock::now() + pause;
    return Step::kLogin;
  }
  retry_.Reset();
  log::Info("logged in to Vault again with a new client token");
  at = Clock::now();
  return Step::kLookup;
}

Result<bool> TokenRenewer::Refused(const std::string& used) {
  std::lock_guard lock(loginMu_);
  // The token changes only under loginMu_: when it is no longer the one
  // refused, a login since then replaced it.
  if (api_.Token() != used) return true;
  if (!login_) return false;
  // A token that Vault still looks up is valid: the refusal is its policy,
  // and a login would only get a token with the same policy.
  Exchange exchange;
  auto lookup = api_.Read(kLookupSelf, &exchange);
  if (lookup.ok() || exchange.status != 403) return false;
  if (Error err = login_(std::stop_token{}); !err.ok()) return err;
  log::Info("logged in to Vault again after the client token was refused");
  {
    std::lock_guard state(mu_);
    relogged_ = true;
  }
  cv_.notify_all();
  return true;
}

}  // namespace quillet::backends::vault

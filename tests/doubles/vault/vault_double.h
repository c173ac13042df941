// An in-process stand-in for a Vault server, written from Vault's HTTP API
// documentation: the login endpoints of the auth methods, token lookup, and
// key-value secrets engines of version 1 and 2.
//
// Auth methods are enabled at a mount path with their credentials:
//   approle     PUT /v1/auth/<mount>/login                {role_id, secret_id}
//   app-id      PUT /v1/auth/<mount>/login                {app_id, user_id}
//   github      PUT /v1/auth/<mount>/login                {token}
//   userpass    PUT /v1/auth/<mount>/login/<username>     {password}
//   kubernetes  PUT /v1/auth/<mount>/login                {jwt, role}
//   cert        PUT /v1/auth/<mount>/login                (TLS client certificate)
// A good login answers {"auth": {"client_token": ..., "lease_duration": ttl,
// "renewable": ...}} with a fresh token made with the login token options;
// a bad one 400, an unknown route 404, both with {"errors": [...]}.
//   GET  /v1/auth/token/lookup-self   the token's data ("ttl" left,
//                                     "creation_ttl", "renewable",
//                                     "explicit_max_ttl", "expire_time", ...)
//   POST /v1/auth/token/renew-self    {"increment": "3s" or 3}: a renewable
//                                     token gets that TTL (its creation TTL
//                                     when none is asked), capped at its
//                                     explicit maximum TTL; the answer's
//                                     auth carries the new lease_duration.
//                                     A token that is not renewable: 400
//                                     "lease is not renewable".
// Every other request needs a valid X-Vault-Token: an unknown, revoked or
// expired token gets 403 {"errors":["permission denied"]}, as Vault answers.
// Tokens run on a clock whose second lasts Options::second, so tests can
// use TTLs of a few "seconds" that pass in a fraction of that.
//
// Key-value engines: a version 1 mount serves GET /v1/<mount>/<path> as
// {"data": fields}; a version 2 mount serves GET /v1/<mount>/data/<path> as
// {"data": {"data": fields, "metadata": {..., "version": n}}} and lists
// under /v1/<mount>/metadata/. Lists are GET with ?list=true (Vault also
// takes a LIST method, which the HTTP server underneath cannot parse) and
// answer {"data": {"keys": [...]}} with folders ending in
// "/". Missing paths answer 404 {"errors": []}. Secret fields are JSON texts
// so tests control the exact digits of numbers. SetRaw overrides the answer
// of one path and method for odd answers.
//
// Thread-safe; a test may change data while the double serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "served.h"

namespace testdoubles {

class VaultDouble {
 public:
  struct Options {
    std::string tlsCert, tlsKey, clientCa;  // TLS when tlsCert is set
    // How long one second of a token's TTL lasts.
    std::chrono::milliseconds second{1000};
  };

  // The life of a token, in seconds of the double's clock. A TTL of 0 never
  // runs out (as a root token's); an explicit maximum of 0 is none.
  struct TokenOptions {
    int64_t ttl = 0;
    bool renewable = false;
    int64_t explicitMaxTtl = 0;
  };

  VaultDouble() : VaultDouble(Options{}) {}
  explicit VaultDouble(Options options);
  ~VaultDouble();

  std::string url() const { return served_.url(); }

  // Auth methods; each login hands out a fresh token.
  void EnableAppRole(const std::string& mount, const std::string& roleId,
                     const std::string& secretId);
  void EnableAppId(const std::string& mount, const std::string& appId, const std::string& userId);
  void EnableGithub(const std::string& mount, const std::string& token);
  void EnableUserpass(const std::string& mount, const std::string& user,
                      const std::string& password);
  void EnableKubernetes(const std::string& mount, const std::string& jwt, const std::string& role);
  void EnableCert(const std::string& mount);
  // A token accepted as is (also by lookup-self); by default it never
  // runs out.
  void AddToken(const std::string& token) { AddToken(token, TokenOptions()); }
  void AddToken(const std::string& token, TokenOptions options);
  // The life of the tokens that later logins hand out; by default Vault's
  // 768h, renewable.
  void SetLoginTokens(TokenOptions options);
  // Revokes every token: from now on each is refused with 403.
  void RevokeAllTokens();
  // Successful logins so far, and renewals of tokens.
  int Logins() const;
  int Renewals() const;

  // Key-value engines.
  void MountKV(const std::string& mount, int version);
  // fieldsJson: the secret's fields as a JSON object text, kept verbatim.
  void PutSecret(const std::string& mount, const std::string& path, const std::string& fieldsJson);
  // Raw answer for method ("GET" or "LIST") on the full API path, e.g.
  // "/v1/secret/odd".
  void SetRaw(const std::string& method, const std::string& apiPath, int status,
              const std::string& body);

  // Hostile: the first `answers` list requests of any path below mount
  // answer these keys (folders with a trailing "/" make folders list folders
  // without end); later ones answer 404, so that a client without bounds
  // still comes to an end.
  void ListWithoutEnd(const std::string& mount, const std::vector<std::string>& keys, int answers);

  struct Request {
    std::string method;  // LIST for list requests, whichever way they were sent
    std::string path;    // e.g. /v1/auth/userpass/login/alice
    std::string body;
    std::string token;
  };
  std::vector<Request> Requests() const;

 private:
  struct AuthMethod {
    std::string type;
    std::map<std::string, std::string> fields;  // expected body fields
  };
  struct Answer {
    int status;
    std::string body;
  };
  using Clock = std::chrono::steady_clock;
  struct Token {
    TokenOptions options;
    Clock::time_point issued;
    std::optional<Clock::time_point> expires;  // none: never runs out
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  Answer Login(const std::string& mount, const std::string& rest, const httplib::Request& req);
  Answer Secrets(const std::string& method, const std::string& path);
  std::string NewTokenLocked();
  Token MakeTokenLocked(TokenOptions options) const;
  // The token if it is known and has not run out.
  const Token* ValidLocked(const std::string& token) const;
  Answer LookupSelfLocked(const std::string& token) const;
  Answer RenewSelfLocked(const std::string& token, const httplib::Request& req);
  int64_t SecondsLeft(Clock::time_point until) const;

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, AuthMethod> auth_;                        // mount -> method
  std::map<std::string, int> kvMounts_;                           // mount -> version
  std::map<std::string, std::map<std::string, std::string>> kv_;  // mount -> path -> fields
  std::map<std::string, Answer> raw_;                             // "METHOD /v1/..." -> answer
  std::string endlessMount_;                                      // ListWithoutEnd
  std::string endlessKeys_;                                       // its answer
  int endlessAnswers_ = 0;
  std::map<std::string, Token> tokens_;
  TokenOptions loginTokens_{2764800, true, 0};
  std::vector<Request> requests_;
  int tokenCounter_ = 0;
  int logins_ = 0;
  int renewals_ = 0;
  ServedHttp served_;
};

}  // namespace testdoubles

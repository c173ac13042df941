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
// A good login answers {"auth": {"client_token": ...}}; a bad one 400, an
// unknown route 404, both with {"errors": [...]}.
//   GET /v1/auth/token/lookup-self   the token's data, or 403
// Every other request needs a valid X-Vault-Token (403 "permission denied").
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

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "served.h"

namespace testdoubles {

class VaultDouble {
 public:
  struct Options {
    std::string tlsCert, tlsKey, clientCa;  // TLS when tlsCert is set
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
  // A token accepted as is (also by lookup-self).
  void AddToken(const std::string& token);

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
  void Serve(const httplib::Request& req, httplib::Response& res);
  Answer Login(const std::string& mount, const std::string& rest, const httplib::Request& req);
  Answer Secrets(const std::string& method, const std::string& path);
  std::string NewTokenLocked();

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, AuthMethod> auth_;                        // mount -> method
  std::map<std::string, int> kvMounts_;                           // mount -> version
  std::map<std::string, std::map<std::string, std::string>> kv_;  // mount -> path -> fields
  std::map<std::string, Answer> raw_;                             // "METHOD /v1/..." -> answer
  std::string endlessMount_;                                      // ListWithoutEnd
  std::string endlessKeys_;                                       // its answer
  int endlessAnswers_ = 0;
  std::map<std::string, bool> tokens_;
  std::vector<Request> requests_;
  int tokenCounter_ = 0;
  ServedHttp served_;
};

}  // namespace testdoubles

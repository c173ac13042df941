#include "vault_double.h"

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <set>

namespace testdoubles {
namespace {

std::string Envelope(const std::string& dataJson, const std::string& authJson = "null") {
  return R"({"request_id":"6e3d2a6c-0000-4000-8000-000000000000","lease_id":"","renewable":false,)"
         R"("lease_duration":0,"data":)" +
         dataJson + R"(,"wrap_info":null,"warnings":null,"auth":)" + authJson + "}";
}

std::string Errors(const std::string& message) {
  nlohmann::json j = {{"errors", nlohmann::json::array()}};
  if (!message.empty()) j["errors"].push_back(message);
  return j.dump();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

VaultDouble::VaultDouble(Options options)
    : options_(std::move(options)),
      served_(options_.tlsCert.empty()
                  ? ServedHttp()
                  : ServedHttp(options_.tlsCert, options_.tlsKey, options_.clientCa)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  served_.server().Get(R"(/v1/(.*))", handler);
  served_.server().Put(R"(/v1/(.*))", handler);
  served_.server().Post(R"(/v1/(.*))", handler);
  served_.Start();
}

VaultDouble::~VaultDouble() { served_.Stop(); }

void VaultDouble::EnableAppRole(const std::string& mount, const std::string& roleId,
                                const std::string& secretId) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"approle", {{"role_id", roleId}, {"secret_id", secretId}}};
}

void VaultDouble::EnableAppId(const std::string& mount, const std::string& appId,
                              const std::string& userId) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"app-id", {{"app_id", appId}, {"user_id", userId}}};
}

void VaultDouble::EnableGithub(const std::string& mount, const std::string& token) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"github", {{"token", token}}};
}

void VaultDouble::EnableUserpass(const std::string& mount, const std::string& user,
                                 const std::string& password) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"userpass", {{"username", user}, {"password", password}}};
}

void VaultDouble::EnableKubernetes(const std::string& mount, const std::string& jwt,
                                   const std::string& role) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"kubernetes", {{"jwt", jwt}, {"role", role}}};
}

void VaultDouble::EnableCert(const std::string& mount) {
  std::lock_guard lock(mu_);
  auth_[mount] = {"cert", {}};
}

void VaultDouble::AddToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_[token] = true;
}

void VaultDouble::MountKV(const std::string& mount, int version) {
  std::lock_guard lock(mu_);
  kvMounts_[mount] = version;
}

void VaultDouble::PutSecret(const std::string& mount, const std::string& path,
                            const std::string& fieldsJson) {
  std::lock_guard lock(mu_);
  kv_[mount][path] = fieldsJson;
}

void VaultDouble::SetRaw(const std::string& method, const std::string& apiPath, int status,
                         const std::string& body) {
  std::lock_guard lock(mu_);
  raw_[method + " " + apiPath] = {status, body};
}

void VaultDouble::ListWithoutEnd(const std::string& mount, const std::vector<std::string>& keys,
                                 int answers) {
  std::lock_guard lock(mu_);
  endlessMount_ = mount;
  endlessKeys_ = Envelope(nlohmann::json{{"keys", keys}}.dump());
  endlessAnswers_ = answers;
}

std::vector<VaultDouble::Request> VaultDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string VaultDouble::NewTokenLocked() {
  std::string token = "hvs.test-token-" + std::to_string(++tokenCounter_);
  tokens_[token] = true;
  return token;
}

void VaultDouble::Serve(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  bool list = req.get_param_value("list") == "true";
  std::string method = list ? "LIST" : (req.method == "POST" ? "PUT" : req.method);
  std::string token = req.get_header_value("X-Vault-Token");
  requests_.push_back({method, req.path, req.body, token});
  const std::string path = req.matches[1];

  Answer answer{404, Errors("")};
  if (auto raw = raw_.find(method + " " + req.path); raw != raw_.end()) {
    answer = raw->second;
  } else if (path == "auth/token/lookup-self") {
    if (tokens_.count(token)) {
      answer = {200, Envelope(R"({"policies":["default"],"ttl":0,"renewable":false})")};
    } else {
      answer = {403, Errors("permission denied")};
    }
  } else if (StartsWith(path, "auth/")) {
    std::string rest = path.substr(5);
    answer = {404, Errors("no handler for route \"" + path + "\". route entry not found.")};
    for (const auto& entry : auth_) {
      const std::string& mount = entry.first;
      if (method == "PUT" && StartsWith(rest, mount + "/login")) {
        answer = Login(mount, rest.substr(mount.size() + 1), req);
        break;
      }
    }
  } else if (!tokens_.count(token)) {
    answer = {403, Errors("permission denied")};
  } else if (method == "LIST" && !endlessMount_.empty() &&
             StartsWith(path + "/", endlessMount_ + "/")) {
    if (endlessAnswers_ > 0) {
      --endlessAnswers_;
      answer = {200, endlessKeys_};
    }
  } else {
    answer = Secrets(method, path);
  }
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

VaultDouble::Answer VaultDouble::Login(const std::string& mount, const std::string& rest,
                                       const httplib::Request& req) {
  const AuthMethod& m = auth_[mount];
  bool ok = false;
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  auto field = [&](const std::string& name) -> std::string {
    if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return "\x01";
    return body[name].get<std::string>();
  };
  if (m.type == "userpass") {
    ok = rest == "login/" + m.fields.at("username") && field("password") == m.fields.at("password");
  } else if (m.type == "cert") {
    ok = rest == "login" && req.ssl && SSL_get0_peer_certificate(req.ssl) != nullptr;
  } else if (rest == "login") {
    ok = true;
    for (const auto& [name, want] : m.fields) ok = ok && field(name) == want;
  } else {
    return {404, Errors("no handler for route \"auth/" + mount + "/" + rest + "\"")};
  }
  if (!ok) return {400, Errors("invalid credentials")};
  nlohmann::json auth = {{"client_token", NewTokenLocked()},
                         {"accessor", "test-accessor"},
                         {"policies", {"default"}},
                         {"lease_duration", 2764800},
                         {"renewable", true}};
  return {200, Envelope("null", auth.dump())};
}

VaultDouble::Answer VaultDouble::Secrets(const std::string& method, const std::string& path) {
  std::string mount;
  for (const auto& [m, version] : kvMounts_) {
    if ((path == m || StartsWith(path, m + "/")) && m.size() > mount.size()) mount = m;
  }
  if (mount.empty()) return {404, Errors("no handler for route \"" + path + "\"")};
  int version = kvMounts_[mount];
  std::string rel = path.size() > mount.size() ? path.substr(mount.size() + 1) : "";
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  const auto& secrets = kv_[mount];

  if (version == 2) {
    if (method == "LIST") {
      if (!StartsWith(rel + "/", "metadata/")) return {405, Errors("unsupported operation")};
      rel = rel.size() > 9 ? rel.substr(9) : "";
    } else if (StartsWith(rel, "data/")) {
      auto it = secrets.find(rel.substr(5));
      if (it == secrets.end()) return {404, Errors("")};
      return {200, Envelope(R"({"data":)" + it->second +
                            R"(,"metadata":{"created_time":"2024-01-01T00:00:00.000000000Z",)"
                            R"("custom_metadata":null,"deletion_time":"","destroyed":false,)"
                            R"("version":1}})")};
    } else {
      return {404, Errors("")};
    }
  } else if (method != "LIST") {
    auto it = secrets.find(rel);
    if (it == secrets.end()) return {404, Errors("")};
    return {200, Envelope(it->second)};
  }

  // A list: the next path element of every secret below rel.
  std::set<std::string> keys;
  std::string folder = rel.empty() ? "" : rel + "/";
  for (const auto& [p, fields] : secrets) {
    if (!StartsWith(p, folder) || p.size() == folder.size()) continue;
    std::string tail = p.substr(folder.size());
    size_t slash = tail.find('/');
    keys.insert(slash == std::string::npos ? tail : tail.substr(0, slash + 1));
  }
  if (keys.empty()) return {404, Errors("")};
  nlohmann::json data = {{"keys", keys}};
  return {200, Envelope(data.dump())};
}

}  // namespace testdoubles

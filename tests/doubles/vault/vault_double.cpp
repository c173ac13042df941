#include "vault_double.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <ctime>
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

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A renewal increment as Vault takes it: seconds as a number or a numeric
// text, or a duration text ("3s", "5m", "1h"). -1 when it cannot be read.
int64_t IncrementSeconds(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return -1;
  std::string text = value.get<std::string>();
  size_t digits = 0;
  while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return -1;
  int64_t n = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit.empty() || unit == "s") return n;
  if (unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  return -1;
}

}  // namespace

VaultDouble::VaultDouble(Options options)
    : options_(std::move(options)),
      served_(options_.tlsCert.empty()
                  ? ServedHttp()
                  : ServedHttp(options_.tlsCert, options_.tlsKey, options_.clientCa)) {
  served_.ServeAtOnce(64);  // tests run many clients and waits at once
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

void VaultDouble::AddToken(const std::string& token, TokenOptions options) {
  std::lock_guard lock(mu_);
  tokens_[token] = MakeTokenLocked(options);
}

void VaultDouble::SetLoginTokens(TokenOptions options) {
  std::lock_guard lock(mu_);
  loginTokens_ = options;
}

void VaultDouble::RevokeAllTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

int VaultDouble::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int VaultDouble::Renewals() const {
  std::lock_guard lock(mu_);
  return renewals_;
}

VaultDouble::Token VaultDouble::MakeTokenLocked(TokenOptions options) const {
  Token t{options, Clock::now(), std::nullopt};
  if (options.ttl > 0) t.expires = t.issued + options_.second * options.ttl;
  return t;
}

const VaultDouble::Token* VaultDouble::ValidLocked(const std::string& token) const {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return nullptr;
  if (it->second.expires && Clock::now() >= *it->second.expires) return nullptr;
  return &it->second;
}

// Whole seconds of the double's clock from now until `until`, rounded down
// as Vault reports a TTL.
int64_t VaultDouble::SecondsLeft(Clock::time_point until) const {
  auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return left / options_.second;
}

VaultDouble::Answer VaultDouble::LookupSelfLocked(const std::string& token) const {
  const Token* t = ValidLocked(token);
  if (!t) return {403, Errors("permission denied")};
  int64_t ttl = t->expires ? SecondsLeft(*t->expires) : 0;
  nlohmann::json expire = nullptr;
  if (t->expires) {
    expire = Rfc3339(std::chrono::system_clock::now() + options_.second * ttl);
  }
  nlohmann::json data = {{"accessor", "test-accessor"},
                         {"creation_time", 1700000000},
                         {"creation_ttl", t->options.ttl},
                         {"display_name", "token"},
                         {"entity_id", ""},
                         {"expire_time", expire},
                         {"explicit_max_ttl", t->options.explicitMaxTtl},
                         {"id", token},
                         {"issue_time", "2024-01-01T00:00:00Z"},
                         {"meta", nullptr},
                         {"num_uses", 0},
                         {"orphan", true},
                         {"path", "auth/token/create"},
                         {"policies", {"default"}},
                         {"renewable", t->options.renewable},
                         {"ttl", ttl},
                         {"type", "service"}};
  return {200, Envelope(data.dump())};
}

VaultDouble::Answer VaultDouble::RenewSelfLocked(const std::string& token,
                                                 const httplib::Request& req) {
  auto it = tokens_.find(token);
  if (!ValidLocked(token)) return {403, Errors("permission denied")};
  Token& t = it->second;
  if (!t.options.renewable || t.options.ttl == 0) {
    return {400, Errors("lease is not renewable")};
  }
  int64_t ttl = t.options.ttl;
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("increment")) {
    ttl = IncrementSeconds(body["increment"]);
    if (ttl < 0) return {400, Errors("invalid increment")};
    if (ttl == 0) ttl = t.options.ttl;
  }
  if (t.options.explicitMaxTtl > 0) {
    auto max = t.issued + options_.second * t.options.explicitMaxTtl;
    ttl = std::min(ttl, SecondsLeft(max));
    if (ttl <= 0) return {403, Errors("permission denied")};
    t.expires = std::min(max, Clock::now() + options_.second * ttl);
  } else {
    t.expires = Clock::now() + options_.second * ttl;
  }
  ++renewals_;
  nlohmann::json auth = {{"client_token", token},   {"accessor", "test-accessor"},
                         {"policies", {"default"}}, {"token_policies", {"default"}},
                         {"metadata", nullptr},     {"lease_duration", ttl},
                         {"renewable", true},       {"entity_id", ""},
                         {"token_type", "service"}, {"orphan", true}};
  return {200, Envelope("null", auth.dump())};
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
  tokens_[token] = MakeTokenLocked(loginTokens_);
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
  } else if (path == "auth/token/lookup-self" && method == "GET") {
    answer = LookupSelfLocked(token);
  } else if (path == "auth/token/renew-self" && method == "PUT") {
    answer = RenewSelfLocked(token, req);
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
  } else if (!ValidLocked(token)) {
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
  ++logins_;
  nlohmann::json auth = {{"client_token", NewTokenLocked()},
                         {"accessor", "test-accessor"},
                         {"policies", {"default"}},
                         {"lease_duration", loginTokens_.ttl},
                         {"renewable", loginTokens_.renewable && loginTokens_.ttl > 0}};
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

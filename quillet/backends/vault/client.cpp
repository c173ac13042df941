#include "backends/vault/client.h"

#include "backends/path_segment.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/syserror.h"

namespace quillet::backends::vault {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Param(const Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// The parameter's value, or the error that names it.
Result<std::string> Required(const Params& params, const std::string& name) {
  std::string value = Param(params, name);
  if (value.empty()) return Error(name + " is missing from configuration");
  return value;
}

}  // namespace

APIConfig getConfig(const std::string& address, const std::string& cert, const std::string& key,
                    const std::string& caCert) {
  APIConfig config;
  config.address = address;
  if (!cert.empty() && !key.empty()) {
    config.tls.cert_file = cert;
    config.tls.key_file = key;
  }
  config.tls.ca_file = caCert;
  return config;
}

bool canLogIn(const std::string& authType) {
  return authType == "app-role" || authType == "app-id" || authType == "github" ||
         authType == "userpass" || authType == "kubernetes" || authType == "cert";
}

namespace {

// Sends the login request of authType and hands back Vault's answer; for
// "token" it sets the token and looks it up instead. An auth type outside
// the table sends nothing and answers nothing.
Result<std::optional<Secret>> loginRequest(API& c, const std::string& authType,
                                           const Params& params, const Settings& settings,
                                           std::stop_token stop) {
  std::string mount = Param(params, "path");
  if (mount.empty()) mount = authType == "app-role" ? "approle" : authType;
  const std::string loginPath = "/auth/" + mount + "/login";

  if (authType == "app-role") {
    auto role = Required(params, "role-id");
    if (!role.ok()) return role.error();
    auto secret = Required(params, "secret-id");
    if (!secret.ok()) return secret.error();
    return c.Login(loginPath, Fields{{"role_id", *role}, {"secret_id", *secret}}, stop);
  }
  if (authType == "app-id") {
    auto app = Required(params, "app-id");
    if (!app.ok()) return app.error();
    auto user = Required(params, "user-id");
    if (!user.ok()) return user.error();
    return c.Login(loginPath, Fields{{"app_id", *app}, {"user_id", *user}}, stop);
  }
  if (authType == "github") {
    auto token = Required(params, "token");
    if (!token.ok()) return token.error();
    return c.Login(loginPath, Fields{{"token", *token}}, stop);
  }
  if (authType == "token") {
    auto token = Required(params, "token");
    if (!token.ok()) return token.error();
    c.SetToken(*token);
    return c.Read("/auth/token/lookup-self", nullptr, stop);
  }
  if (authType == "userpass") {
    auto user = Required(params, "username");
    if (!user.ok()) return user.error();
    auto password = Required(params, "password");
    if (!password.ok()) return password.error();
    return c.Login(loginPath + "/" + *user, Fields{{"password", *password}}, stop);
  }
  if (authType == "kubernetes") {
    // Read at every login: the service-account token is rotated.
    Result<std::string> jwt = util::ReadWholeFile(settings.kubernetesTokenFile);
    if (!jwt.ok()) return jwt.error();
    auto role = Required(params, "role-id");
    if (!role.ok()) return role.error();
    return c.Login(loginPath, Fields{{"jwt", *jwt}, {"role", *role}}, stop);
  }
  if (authType == "cert") return c.Login(loginPath, Fields{}, stop);
  return std::optional<Secret>();
}

}  // namespace

Error authenticate(API& c, const std::string& authType, const Params& params,
                   const Settings& settings) {
  auto answer = loginRequest(c, authType, params, settings, {});
  if (!answer.ok()) return answer.error();

  // A token given directly, or taken from VAULT_TOKEN, needs no login answer.
  if (!c.Token().empty()) return Error::None();
  if (!answer->has_value() || !(*answer)->client_token) return Error("Unable to authenticate");
  log::Debug("client authenticated with auth backend: " + authType);
  c.SetToken(*(*answer)->client_token);
  return Error::None();
}

Error relogin(API& c, const std::string& authType, const Params& params, const Settings& settings,
              std::stop_token stop) {
  if (!canLogIn(authType)) return Error("Unable to authenticate");
  auto answer = loginRequest(c, authType, params, settings, stop);
  if (!answer.ok()) return answer.error();
  if (!answer->has_value() || !(*answer)->client_token || (*answer)->client_token->empty()) {
    return Error("Unable to authenticate");
  }
  log::Debug("client authenticated again with auth backend: " + authType);
  c.SetToken(*(*answer)->client_token);
  return Error::None();
}

Result<std::unique_ptr<Client>> New(const std::string& address, const std::string& authType,
                                    const Params& params, const Settings& settings) {
  if (authType.empty()) return Error("you have to set the auth type when using the vault backend");
  log::Info("Vault authentication backend set to " + authType);
  APIConfig config =
      getConfig(address, Param(params, "cert"), Param(params, "key"), Param(params, "caCert"));
  auto api = API::New(std::move(config));
  if (!api.ok()) return api.error();
  if (Error err = authenticate(**api, authType, params, settings); !err.ok()) return err;
  TokenRenewer::LoginFn login;
  if (canLogIn(authType)) {
    login = [c = api->get(), authType, params, settings](std::stop_token stop) {
      return relogin(*c, authType, params, settings, stop);
    };
  }
  return std::make_unique<Client>(std::move(*api), settings.walk, std::move(login),
                                  settings.renewal);
}

Error walkTree(const ListFn& list, const std::string& requested, std::set<std::string>& branches,
               const WalkLimits& limits) {
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> pending{{requested, 0}};
  size_t bytes = requested.size();
  for (const std::string& walked : branches) bytes += walked.size();
  const auto tooMuch = [&](const std::string& what) {
    return Error("listing " + requested + " from vault: " + what + "; giving up the walk");
  };

  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    log::Debug("listing " + next.path + " from vault");
    std::string path = std::move(next.path);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!branches.insert(path).second) continue;

    auto answer = list(path);
    if (!answer.ok()) {
      log::Debug("there was an error extracting " + path);
      continue;
    }
    if (!answer->has_value() || !(*answer)->data) continue;
    const net::JsonValue* keys = (*answer)->data->Find("keys");
    if (!keys) continue;
    if (!keys->is_array()) {
      log::Warning("key list type of '" + path + "' is not supported (" +
                   std::string(keys->TypeName()) + ")");
      continue;
    }
    for (const net::JsonValue& key : keys->items()) {
      if (!key.is_string()) {
        log::Warning("type of '" + path + "' is not supported (" + std::string(keys->TypeName()) +
                     ")");
        continue;
      }
      // One path segment, with the trailing "/" that marks a folder.
      std::string_view segment = key.text();
      if (!segment.empty() && segment.back() == '/') segment.remove_suffix(1);
      if (!IsPathSegment(segment)) {
        WarnNotPathSegment(key.text(), path);
        continue;
      }
      if (next.depth >= limits.maxDepth) {
        return tooMuch("more than " + std::to_string(limits.maxDepth) + " folder levels");
      }
      std::string child = util::JoinPath(path, key.text());
      bytes += child.size();
      pending.push_back({std::move(child), next.depth + 1});
      if (branches.size() + pending.size() > limits.maxPaths) {
        return tooMuch("more than " + std::to_string(limits.maxPaths) + " paths");
      }
      if (bytes > limits.maxBytes) {
        return tooMuch("paths of more than " + std::to_string(limits.maxBytes) + " bytes in all");
      }
    }
  }
  return Error::None();
}

void flatten(const std::string& key, const net::JsonValue& value, ValueMap& vars) {
  switch (value.kind()) {
    case net::JsonValue::Kind::kObject:
      for (const auto& [name, member] : value.members()) {
        if (!IsPathSegment(name)) {
          WarnNotPathSegment(name, key);
          continue;
        }
        flatten(util::JoinPath(key, name), member, vars);
      }
      return;
    case net::JsonValue::Kind::kString:
      log::Debug("storing value of " + key);
      vars[key] = value.text();
      return;
    default:
      log::Warning("type of '" + key + "' is not supported (" + std::string(value.TypeName()) +
                   ")");
  }
}

Result<std::optional<Secret>> Client::request(const std::string& path, bool list) {
  Exchange exchange;
  auto answer = list ? client_->List(path, &exchange) : client_->Read(path, &exchange);
  if (answer.ok() || exchange.status != 403) return answer;
  Result<bool> replaced = renewer_->Refused(exchange.token);
  if (!replaced.ok()) {
    return Error(answer.error().message() +
                 "; logging in to Vault again failed: " + replaced.error().message());
  }
  if (!*replaced) return answer;
  return list ? client_->List(path) : client_->Read(path);
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  std::set<std::string> branches;
  const ListFn list = [this](const std::string& path) { return request(path, true); };
  for (const std::string& key : keys) {
    if (Error err = walkTree(list, key, branches, limits_); !err.ok()) return err;
  }

  ValueMap vars;
  for (const std::string& path : branches) {
    log::Debug("getting " + path + " from vault");
    auto answer = request(path, false);
    if (!answer.ok()) {
      log::Debug("there was an error extracting " + path);
      return answer.error();
    }
    if (!answer->has_value() || !(*answer)->data) continue;
    const net::JsonValue& data = *(*answer)->data;

    const net::JsonValue* metadata = data.Find("metadata");
    if (metadata && metadata->is_object()) {
      // Version 2 of the key-value engine: the fields are in "data".
      const net::JsonValue* version = metadata->Find("version");
      const net::JsonValue* fields = data.Find("data");
      if (version && version->is_number() && fields && fields->is_object()) {
        vars[path] = net::ToSortedJson(*fields);
        flatten(path, *fields, vars);
      }
      continue;
    }
    if (data.members().size() == 1 && data.members().front().first == "value" &&
        data.members().front().second.is_string()) {
      vars[path] = data.members().front().second.text();
      continue;
    }
    vars[path] = net::ToSortedJson(data);
    flatten(path, data, vars);
  }
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string&, const std::vector<std::string>&, uint64_t,
                                     std::stop_token stop) {
  WaitForStop(stop);
  return uint64_t{0};
}

}  // namespace quillet::backends::vault

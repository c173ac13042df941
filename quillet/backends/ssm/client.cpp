#include "backends/ssm/client.h"

#include <set>

#include "log/log.h"

namespace quillet::backends::ssm {

namespace {

using nlohmann::json;

// Whether a parameter of an answer is a SecureString (decrypted for us).
bool isSecure(const json& p) {
  auto t = p.find("Type");
  return t != p.end() && t->is_string() && t->get_ref<const std::string&>() == "SecureString";
}

// Name and value of one parameter of an answer, when both are texts.
bool nameAndValue(const json& p, std::string* name, std::string* value) {
  if (!p.is_object()) return false;
  auto n = p.find("Name");
  auto v = p.find("Value");
  if (n == p.end() || v == p.end() || !n->is_string() || !v->is_string()) return false;
  *name = *n;
  *value = *v;
  return true;
}

}  // namespace

net::aws::ServiceInfo SSMService() {
  net::aws::ServiceInfo info;
  info.signingName = "ssm";
  info.targetPrefix = "AmazonSSM";
  info.jsonVersion = "1.1";
  return info;
}

Result<std::unique_ptr<Client>> New() { return New(net::aws::ProcessEnv()); }

Result<std::unique_ptr<Client>> New(const net::aws::EnvLookup& env, PagingLimits limits) {
  net::aws::ServiceSettings settings;
  settings.service = SSMService();
  settings.endpointName = "ssm";
  settings.localVar = "SSM_LOCAL";
  settings.localPort = 8001;
  settings.instanceRegionFirst = true;  // the instance's own region; off EC2 the usual sources
  auto service = net::aws::NewServiceClient(settings, env);
  if (!service.ok()) return service.error();
  log::Debug("Region: " + (*service)->region());
  if (!env("SSM_LOCAL").empty()) log::Debug("SSM_LOCAL is set");
  return std::make_unique<Client>(std::move(*service), limits);
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  ValueMap vars;
  for (const std::string& key : keys) {
    log::Debug("Processing key=" + key);
    // A failed path read is not reported: what it gathered counts, and with
    // nothing the key is read as a single parameter.
    Error ignored;
    Result<ValueMap> read = getParametersWithPrefix(key, &ignored);
    if (!read.ok()) return read.error();
    ValueMap found = std::move(*read);
    if (found.empty()) {
      std::string code;
      Result<ValueMap> one = getParameter(key, &code);
      if (!one.ok() && code != "ParameterNotFound") return one.error();
      if (one.ok()) found = std::move(*one);
    }
    for (auto& [name, value] : found) vars[name] = std::move(value);
  }
  return vars;
}

Result<ValueMap> Client::getParametersWithPrefix(const std::string& path, Error* err) {
  ValueMap out;
  json request = {{"Path", path}, {"Recursive", true}, {"WithDecryption", true}};
  std::set<std::string> tokens;
  size_t pages = 0, items = 0, tokenBytes = 0;
  while (true) {
    Result<json> page = client->Call("GetParametersByPath", request);
    if (!page.ok()) {
      *err = page.error();
      return out;
    }
    if (auto params = page->find("Parameters"); params != page->end() && params->is_array()) {
      items += params->size();
      if (items > limits.maxItems) {
        return Error("GetParametersByPath for " + path + " gave more than " +
                     std::to_string(limits.maxItems) + " parameters");
      }
      for (const json& p : *params) {
        std::string name, value;
        if (!nameAndValue(p, &name, &value)) continue;
        noteType(name, isSecure(p));
        out[name] = value;
      }
    }
    auto next = page->find("NextToken");
    if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) break;
    if (!tokens.insert(next->get<std::string>()).second) {
      return Error("GetParametersByPath for " + path +
                   " did not advance: a NextToken came back a second time");
    }
    tokenBytes += next->get_ref<const std::string&>().size();
    if (++pages >= limits.maxPages || tokenBytes > limits.maxTokenBytes) {
      return Error("GetParametersByPath for " + path + " gave more than " +
                   std::to_string(limits.maxPages) + " pages or " +
                   std::to_string(limits.maxTokenBytes) + " bytes of NextTokens");
    }
    request["NextToken"] = *next;
  }
  return out;
}

Result<ValueMap> Client::getParameter(const std::string& name, std::string* errorCode) {
  Result<json> got =
      client->Call("GetParameter", json{{"Name", name}, {"WithDecryption", true}}, errorCode);
  if (!got.ok()) return got.error();
  auto p = got->find("Parameter");
  std::string pname, value;
  if (p == got->end() || !nameAndValue(*p, &pname, &value)) {
    return Error("GetParameter for " + name + " gave no parameter name and value");
  }
  noteType(pname, isSecure(*p));
  return ValueMap{{pname, value}};
}

void Client::noteType(const std::string& name, bool secure) {
  std::lock_guard lock(secureMu_);
  if (secure) {
    secure_.insert(name);
  } else if (!secure_.empty()) {
    secure_.erase(name);
  }
}

bool Client::HoldsSecrets(const ValueMap& values) const {
  std::lock_guard lock(secureMu_);
  if (secure_.empty()) return false;
  for (const auto& [name, value] : values) {
    if (secure_.contains(name)) return true;
  }
  return false;
}

}  // namespace quillet::backends::ssm

#include "backends/vault/api.h"

#include <cstdlib>

namespace quillet::backends::vault {
namespace {

// "Error making API request. URL: GET <url> Code: 403. Errors: * permission denied"
std::string ResponseError(const std::string& method, const std::string& url,
                          const net::HttpResponse& response) {
  std::string text = "Error making API request. URL: " + method + " " + url +
                     " Code: " + std::to_string(response.status) + ".";
  auto doc = net::ParseJson(response.body);
  const net::JsonValue* errors = doc.ok() ? doc->Find("errors") : nullptr;
  if (errors && errors->is_array()) {
    text += " Errors:";
    for (const net::JsonValue& e : errors->items()) {
      if (e.is_string()) text += " * " + e.text();
    }
  }
  return text;
}

Result<std::optional<Secret>> ParseSecret(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<Secret>();
  auto doc = net::ParseJson(body);
  if (!doc.ok()) return Error("Vault answer: " + doc.error().message());
  if (!doc->is_object()) return Error("Vault answer: not a JSON object");
  Secret secret;
  if (const net::JsonValue* data = doc->Find("data"); data && !data->is_null()) {
    if (!data->is_object()) return Error("Vault answer: \"data\" is not an object");
    secret.data = *data;
  }
  if (const net::JsonValue* auth = doc->Find("auth"); auth && auth->is_object()) {
    const net::JsonValue* token = auth->Find("client_token");
    secret.client_token = token && token->is_string() ? token->text() : "";
    if (const net::JsonValue* lease = auth->Find("lease_duration"); lease && lease->is_number()) {
      auto seconds = net::NumberAsDouble(*lease);
      if (seconds.ok() && *seconds > 0) {
        secret.lease_duration = *seconds >= 1e12 ? int64_t{1000000000000} : int64_t(*seconds);
      }
    }
    const net::JsonValue* renewable = auth->Find("renewable");
    secret.renewable = renewable && renewable->is_bool() && renewable->boolean();
  }
  return std::optional<Secret>(std::move(secret));
}

std::string Relative(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? "" : path.substr(start);
}

}  // namespace

Result<std::unique_ptr<API>> API::New(APIConfig config) {
  std::string address = config.address;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.find("://") == std::string::npos) {
    return Error("invalid Vault address " + config.address + ": missing http:// or https://");
  }
  net::HttpClientOptions options;
  options.tls = config.tls;
  options.timeout = config.timeout;
  options.proxy_from_environment = false;  // a plain transport, as Vault's own client is given
  auto http = net::HttpClient::New(std::move(options));
  if (!http.ok()) return http.error();
  std::unique_ptr<API> api(new API(std::move(*http), std::move(address), std::move(config)));
  if (const char* token = std::getenv("VAULT_TOKEN"); token && *token) api->SetToken(token);
  return api;
}

std::string API::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void API::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

Result<std::optional<Secret>> API::Read(const std::string& path, Exchange* exchange,
                                        std::stop_token stop) {
  return Send("GET", path, "", std::nullopt, true, exchange, stop);
}

Result<std::optional<Secret>> API::List(const std::string& path, Exchange* exchange,
                                        std::stop_token stop) {
  return Send("GET", path, "?list=true", std::nullopt, true, exchange, stop);
}

namespace {

std::string Body(const API::Fields& fields) {
  std::string body;
  if (!fields.empty()) {
    body = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) body += ",";
      body += net::JsonQuote(fields[i].first) + ":" + net::JsonQuote(fields[i].second);
    }
    body += "}";
  }
  return body;
}

}  // namespace

Result<std::optional<Secret>> API::Write(const std::string& path, const Fields& fields,
                                         Exchange* exchange, std::stop_token stop) {
  return Send("PUT", path, "", Body(fields), true, exchange, stop);
}

Result<std::optional<Secret>> API::Post(const std::string& path, const Fields& fields,
                                        Exchange* exchange, std::stop_token stop) {
  return Send("POST", path, "", Body(fields), true, exchange, stop);
}

Result<std::optional<Secret>> API::Login(const std::string& path, const Fields& fields,
                                         std::stop_token stop) {
  return Send("PUT", path, "", Body(fields), false, nullptr, stop);
}

Result<std::optional<Secret>> API::Send(const std::string& method, const std::string& path,
                                        const std::string& query, std::optional<std::string> body,
                                        bool withToken, Exchange* exchange, std::stop_token stop) {
  net::HttpRequest request;
  request.method = method;
  request.url = address_ + "/v1/" + net::PathEscape(Relative(path)) + query;
  std::string token = withToken ? Token() : "";
  if (!token.empty()) request.headers.emplace_back("X-Vault-Token", token);
  if (exchange) *exchange = Exchange{std::move(token), 0};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto response = http_->Do(request, stop);
  if (!response.ok()) return response.error();
  if (exchange) exchange->status = static_cast<int>(response->status);
  // Reads and lists of a missing path are simply empty; a write there fails.
  if (response->status == 404 && method == "GET") return std::optional<Secret>();
  if (response->status < 200 || response->status >= 300) {
    return Error(ResponseError(method, request.url, *response));
  }
  return ParseSecret(response->body);
}

}  // namespace quillet::backends::vault

#include "backends/consul/kv.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>

#include "net/json.h"
#include "util/gofmt.h"

namespace quillet::backends::consul {
namespace {

// Ordinary (non-blocking) requests give up after this long.
constexpr std::chrono::seconds kRequestTimeout{60};
// Consul holds a blocking query for at most 10 minutes plus up to a
// sixteenth of that as jitter; a server silent for longer is given up on.
constexpr std::chrono::minutes kBlockingTimeout{12};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Standard padded Base64, as Consul encodes values.
Result<std::string> DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data in Consul value");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("illegal base64 data in Consul value");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<uint64_t> ParseIndex(const net::HttpResponse& response) {
  const std::string* header = response.Header("X-Consul-Index");
  std::string text = header ? *header : "";
  uint64_t index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error("Failed to parse X-Consul-Index: " + util::Quote(text));
  }
  return index;
}

Result<std::vector<KVPair>> ParsePairs(const std::string& body) {
  auto doc = net::ParseJson(body);
  if (!doc.ok()) return Error("Consul answer: " + doc.error().message());
  if (doc->is_null()) return std::vector<KVPair>{};
  if (!doc->is_array()) return Error("Consul answer: expected a list of entries");
  std::vector<KVPair> pairs;
  pairs.reserve(doc->items().size());
  for (const net::JsonValue& entry : doc->items()) {
    const net::JsonValue* key = entry.Find("Key");
    if (!key || !key->is_string()) return Error("Consul answer: entry without a key");
    KVPair pair{key->text(), ""};
    const net::JsonValue* value = entry.Find("Value");
    if (value && value->is_string()) {
      auto decoded = DecodeBase64(value->text());
      if (!decoded.ok()) return decoded.error();
      pair.Value = std::move(*decoded);
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace

Result<std::unique_ptr<KV>> KV::New(KVConfig config) {
  std::string address = config.address;
  if (address.empty()) address = Env("CONSUL_HTTP_ADDR");
  if (address.empty()) address = "127.0.0.1:8500";
  std::string scheme = config.scheme.empty() ? "http" : config.scheme;
  if (size_t sep = address.find("://"); sep != std::string::npos) {
    scheme = address.substr(0, sep);
    address = address.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") {
    return Error("Unknown protocol scheme: " + scheme);
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (config.token.empty()) config.token = Env("CONSUL_HTTP_TOKEN");

  net::HttpClientOptions options;
  options.tls = config.tls;
  auto http = net::HttpClient::New(std::move(options));
  if (!http.ok()) return http.error();
  return std::unique_ptr<KV>(new KV(std::move(*http), scheme + "://" + address, std::move(config)));
}

Result<KVList> KV::List(const std::string& prefix, uint64_t waitIndex, std::stop_token stop) {
  net::HttpRequest request;
  request.url = baseUrl_ + "/v1/kv/" + net::PathEscape(prefix) + "?recurse=";
  if (waitIndex > 0) {
    request.url += "&index=" + std::to_string(waitIndex);
    request.timeout = kBlockingTimeout;  // held by Consul; also ended by stop
  } else {
    request.timeout = kRequestTimeout;
  }
  request.basic_auth = config_.basic_auth;
  if (!config_.token.empty()) request.headers.emplace_back("X-Consul-Token", config_.token);

  auto response = http_->Do(request, stop);
  if (!response.ok()) return response.error();

  KVList list;
  if (response->status != 200 && response->status != 404) {
    return Error("Unexpected response code: " + std::to_string(response->status));
  }
  // A missing index is 0: the caller then starts its watch again.
  if (response->Header("X-Consul-Index")) {
    auto index = ParseIndex(*response);
    if (!index.ok()) return index.error();
    list.lastIndex = *index;
  }
  if (response->status == 404) return list;
  auto pairs = ParsePairs(response->body);
  if (!pairs.ok()) return pairs.error();
  list.pairs = std::move(*pairs);
  return list;
}

}  // namespace quillet::backends::consul

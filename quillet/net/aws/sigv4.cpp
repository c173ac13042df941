/*
 * Builds an AWS Signature Version 4 for a request and attaches it as headers. Sign fixes the
 * timestamp, adds the headers that must be covered, then passes the canonical request through
 * StringToSign and Signature, using a key from SigningKey. The same date stamp feeds both the
 * scope and the key, and the same scope goes into the signed text and the Authorization header, so
 * these must not be computed separately. Host is not added here; a caller that needs it signed
 * puts it in the request first.
 */
#include "net/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace quillet::net::aws {

namespace {

// Appears both in the string to sign and in the Authorization header, and the two must agree.
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Maps just A-Z, so the result does not depend on the process locale.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims the ends and folds every run of blanks (and the line breaks of a
// folded header) into one space.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is held back until another character follows, so leading and trailing blanks
      // vanish: "  a   b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// Uses gmtime_r because gmtime shares a static buffer between threads. The longest format used
// here yields 16 characters, well within buf; strftime returns 0 if a text does not fit, which
// would give an empty string.
std::string FormatUtc(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// lowerName must already be lower case, since only the header's side is folded.
bool HasHeader(const HeaderList& headers, std::string_view lowerName) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return LowerASCII(h.first) == lowerName; });
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xe1 gives "e1".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return FormatUtc(t, "%Y%m%dT%H%M%SZ");
}

std::string DateStamp(std::chrono::system_clock::time_point t) { return FormatUtc(t, "%Y%m%d"); }

// Produces method, path, query, header lines, a blank line, the signed names and the body hash,
// separated by line feeds. The layout must match byte for byte what the service rebuilds from the
// request it receives.
std::string CanonicalRequest(const SigningRequest& req, std::string* signedHeaders) {
  std::string out = req.method + "\n";
  out += UriEncode(req.path.empty() ? "/" : req.path, true) + "\n";

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(req.query.size());
  for (const auto& [name, value] : req.query) {
    query.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorts after encoding because the order can differ: ":" comes after "1" as plain text, but its
  // encoded form "%3A" comes before it. Equal names are ordered by value.
  std::sort(query.begin(), query.end());
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) out += "&";
    out += query[i].first + "=" + query[i].second;
  }
  out += "\n";

  // Repeated headers are joined with commas in the order they appear.
  std::map<std::string, std::string> headers;
  // The map sorts by lower-case name, so the header lines and the names list come out in the same
  // order.
  for (const auto& [name, value] : req.headers) {
    std::string key = LowerASCII(name);
    auto [it, inserted] = headers.try_emplace(key, CanonicalHeaderValue(value));
    if (!inserted) it->second += "," + CanonicalHeaderValue(value);
  }
  std::string names;
  for (const auto& [name, value] : headers) {
    out += name + ":" + value + "\n";
    if (!names.empty()) names += ";";
    names += name;
  }
  // Each header line already ends in a line feed, so this first one makes the required blank line.
  out += "\n" + names + "\n";
  out += Sha256Hex(req.body);
  if (signedHeaders != nullptr) *signedHeaders = names;
  return out;
}

std::string CredentialScope(std::string_view dateStamp, std::string_view region,
                            std::string_view service) {
  std::string out(dateStamp);
  out += "/";
  out += region;
  out += "/";
  out += service;
  out += "/aws4_request";
  return out;
}

std::string StringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest) {
  std::string out = kAlgorithm;
  out += "\n";
  out += amzDate;
  out += "\n";
  out += scope;
  out += "\n";
  out += Sha256Hex(canonicalRequest);
  return out;
}

std::string SigningKey(std::string_view secretKey, std::string_view dateStamp,
                       std::string_view region, std::string_view service) {
  std::string kSecret = "AWS4";
  kSecret += secretKey;
  // Each HMAC result keys the next one as raw bytes; hex text here would give a different key. The
  // final key therefore fits one date, region and service.
  std::string kDate = HmacSha256(kSecret, dateStamp);
  std::string kRegion = HmacSha256(kDate, region);
  std::string kService = HmacSha256(kRegion, service);
  return HmacSha256(kService, "aws4_request");
}

std::string Signature(std::string_view signingKey, std::string_view stringToSign) {
  return HexEncode(HmacSha256(signingKey, stringToSign));
}

void Sign(SigningRequest& req, const Credentials& creds, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now) {
  std::string amzDate = AmzDate(now);
  if (HasHeader(req.headers, "x-amz-date")) {
    // A timestamp already in the request wins over now; if the header is repeated, the last one is
    // used.
    for (const auto& h : req.headers) {
      if (LowerASCII(h.first) == "x-amz-date") amzDate = h.second;
    }
  } else {
    req.headers.emplace_back("X-Amz-Date", amzDate);
  }
  // The token has to be in the list before CanonicalRequest runs, or it would be sent unsigned.
  if (!creds.SessionToken.empty() && !HasHeader(req.headers, "x-amz-security-token")) {
    req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  }
  // Taken from the header's text rather than from now, so scope and timestamp share a day:
  // "20150830T123600Z" gives "20150830".
  std::string dateStamp = amzDate.substr(0, 8);
  std::string signedHeaders;
  std::string canonical = CanonicalRequest(req, &signedHeaders);
  std::string scope = CredentialScope(dateStamp, region, service);
  std::string sts = StringToSign(amzDate, scope, canonical);
  std::string signature =
      Signature(SigningKey(creds.SecretAccessKey, dateStamp, region, service), sts);
  // Added last because CanonicalRequest signs every header present, and the signature cannot cover
  // itself.
  req.headers.emplace_back(
      "Authorization", std::string(kAlgorithm) + " Credential=" + creds.AccessKeyId + "/" + scope +
                           ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
}

}  // namespace quillet::net::aws

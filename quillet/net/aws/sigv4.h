// AWS Signature Version 4 request signing.
//
// A request is signed in four steps, each a pure function here so that every
// intermediate text can be checked on its own: the canonical request, the
// string to sign, the signing key derived from the secret key, and the
// signature. `Sign` runs them all and adds the X-Amz-Date, X-Amz-Security-Token
// and Authorization headers to the request.
//
// Everything here is stateless and thread-safe. The secret key and the
// session token only ever reach the HMAC and the token header; nothing here
// logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/aws/credentials.h"

namespace quillet::net::aws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of an HTTP request that take part in the signature. `path` and
// the query names and values are plain (not yet percent-encoded) texts; the
// signer encodes them the way AWS does. Header names keep their letter case
// here; a name may appear more than once.
struct SigningRequest {
  std::string method;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;
  std::string body;
};

// The hexadecimal SHA-256 digest of data (lower case).
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256(key, data) as raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);

// RFC 3986 percent-encoding with AWS's rules: unreserved characters
// (A-Z a-z 0-9 - _ . ~) stay, every other byte becomes %XX in upper case;
// "/" stays too when keepSlash is set (for paths).
std::string UriEncode(std::string_view text, bool keepSlash);

// "20150830T123600Z" and "20150830" for a time point (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);
std::string DateStamp(std::chrono::system_clock::time_point t);

// The canonical request. signedHeaders receives the list of signed header
// names ("host;x-amz-date"). Every header of the request is signed.
std::string CanonicalRequest(const SigningRequest& req, std::string* signedHeaders);

// "<date>/<region>/<service>/aws4_request"
std::string CredentialScope(std::string_view dateStamp, std::string_view region,
                            std::string_view service);

std::string StringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest);

// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service),
// "aws4_request"), as raw bytes.
std::string SigningKey(std::string_view secretKey, std::string_view dateStamp,
                       std::string_view region, std::string_view service);

// Hex HMAC of the string to sign under the signing key.
std::string Signature(std::string_view signingKey, std::string_view stringToSign);

// Signs req in place for the given time: adds X-Amz-Date unless the request
// already carries one (the test vectors do), X-Amz-Security-Token when the
// credentials have a session token, and Authorization.
void Sign(SigningRequest& req, const Credentials& creds, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace quillet::net::aws

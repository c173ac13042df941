// KIVServerRestConnection::Response: the outcome of one request to the KIV
// Server. A plain value.
#pragma once

#include <cstdint>
#include <string>

// The helper library's own name for it.
// NOLINTNEXTLINE(readability-identifier-naming)
namespace KIVServerRestConnection {

struct Response {
  // The HTTP status of the answer; 0 when no usable answer came (the server
  // could not be reached, TLS verification failed, or the answer of a
  // successful request could not be read).
  uint16_t status = 0;
  // The body the server sent back.
  std::string body;
  // Why there was no usable answer, when status is 0. Never holds
  // credentials.
  std::string transportError;
  // The reason phrase of the answer's status line, as the server sent it;
  // empty when it sent none (HTTP/2 has none).
  std::string reason;
};

}  // namespace KIVServerRestConnection

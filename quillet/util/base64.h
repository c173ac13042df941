// The standard base64 alphabet (RFC 4648, as Go's base64.StdEncoding), for
// the decoders that need their own rules around it (PEM's blanks and line
// breaks, the template function's strictness).
#pragma once

namespace quillet::util {

// 0..63 for a symbol of the standard alphabet, -1 otherwise.
inline int Base64Symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace quillet::util

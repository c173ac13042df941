// System error texts in the form operators know from Go programs:
// "open /etc/x: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillet::util {

// strerror(err) with its first letter in lower case.
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>".
std::string PathError(std::string_view op, std::string_view path, int err);

// Reads a whole file; the error is a PathError ("open ..." or "read ...").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quillet::util

// ObsoleteString: the console's byte string.
//
// The platform's own string type had value semantics, the operations of the
// standard string and byte-wise ordering; std::string is exactly that, so it
// stands in directly. Not thread-safe for concurrent writes (like std::string).
#pragma once

#include <string>

using ObsoleteString = std::string;

// Go-flavoured text forms used in the daemon's messages.
//
// The daemon's messages follow Go's fmt verbs where the message format names
// one: %q is Quote, %#v of a list of texts is GoStringSlice, %v of a list of
// texts is BracketList. Kept in one place so that every message agrees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::util {

// Go's strconv.Quote: a double-quoted literal with Go escapes; printable
// Unicode stays as it is, invalid UTF-8 bytes become \x escapes. The same
// bytes as the template engine's %q (both are gotext::Quote).
std::string Quote(std::string_view s);

// Go's %#v of a []string: []string{"a", "b"}.
std::string GoStringSlice(const std::vector<std::string>& items);

// Go's %v of a []string: [a b].
std::string BracketList(const std::vector<std::string>& items);

}  // namespace quillet::util

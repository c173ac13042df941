#include "util/gofmt.h"

#include "gotext/quote.h"
#include "util/strings.h"

namespace quillet::util {

std::string Quote(std::string_view s) { return gotext::Quote(s); }

std::string GoStringSlice(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Quote(items[i]);
  }
  out += "}";
  return out;
}

std::string BracketList(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

}  // namespace quillet::util

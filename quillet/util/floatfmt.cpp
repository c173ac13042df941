#include "util/floatfmt.h"

#include <charconv>
#include <cmath>

namespace quillet::util {

std::string FormatFloatPlain(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then laid out plainly.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t j = i; j < e; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  int exp = std::stoi(sci.substr(e + 1));
  // The value is 0.d1d2d3... * 10^(exp+1).
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  // "0" has the single digit 0; drop a "0." fraction artefact such as "0.0".
  if (digits == "0") return f == 0 && std::signbit(f) ? "-0" : "0";
  return out;
}

}  // namespace quillet::util

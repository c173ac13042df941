#include "util/duration.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace quillet::util {
namespace {

// Go's time package quoting: bytes of non-ASCII and control characters as
// \x escapes, '"' and '\' escaped.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::min<std::chrono::nanoseconds>(d, kMaxWait), [] { return false; });
  return !stop.stop_requested();
}

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return Invalid(orig);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // The fraction: digits past what 64 bits hold are dropped, as Go does.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);  // no digits, e.g. ".s"
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == name) unit = k.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(name) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  if (neg)
    return std::chrono::nanoseconds(d == kLimit ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(d));
  if (d > kLimit - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// What to write instead of the bare number text.
std::string WriteInstead(std::string_view number) {
  if (!number.empty() && number[0] == '-') return "write \"0s\" or more, such as \"30s\"";
  const std::string n(number);
  return "write \"" + n + "s\" for " + n + (n == "1" ? " second" : " seconds");
}

// Whether text is a number without a unit: digits, at most one '.', a sign.
bool IsBareNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  bool digit = false, dot = false;
  for (char c : text) {
    if (IsDigit(c)) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseSettingDuration(std::string_view text) {
  auto d = ParseGoDuration(text);
  if (!d.ok()) {
    if (IsBareNumber(text)) return Error(d.error().message() + "; " + WriteInstead(text));
    return d.error();
  }
  if (*d < d->zero()) {
    return Error("negative duration " + Quote(text) + "; " + WriteInstead("-"));
  }
  return *d;
}

std::string BareNumberDuration(std::string_view number) {
  return "a duration is a text with a unit, not the number " + std::string(number) + "; " +
         WriteInstead(number);
}

Result<WaitSpec> ParseWait(std::string_view text) {
  WaitSpec w;
  if (text.empty()) return w;
  const size_t colon = text.find(':');
  auto bad = [&](const std::string& why) {
    return Error("invalid wait " + Quote(text) + ": " + why);
  };
  auto min = ParseSettingDuration(text.substr(0, colon));
  if (!min.ok()) return bad(min.error().message());
  std::chrono::nanoseconds max = *min > kMaxWait / 4 ? kMaxWait : *min * 4;
  if (colon != std::string_view::npos) {
    auto given = ParseSettingDuration(text.substr(colon + 1));
    if (!given.ok()) return bad(given.error().message());
    if (*given < *min) return bad("MAX is less than MIN");
    max = *given;
  }
  // Beyond kMaxWait is as good as forever, and kMaxWait is safe to add to a
  // clock's "now".
  w.min = std::min<std::chrono::nanoseconds>(*min, kMaxWait);
  w.max = std::min<std::chrono::nanoseconds>(max, kMaxWait);
  return w;
}

std::string FormatGoDuration(std::chrono::nanoseconds dur) {
  // Go's Duration.String, written from the right.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t d = dur.count();
  uint64_t u = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Writes v's fraction of prec digits, dropping trailing zeros.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000) {
    // Less than a second: one unit, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // U+00B5 'µ' is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace quillet::util

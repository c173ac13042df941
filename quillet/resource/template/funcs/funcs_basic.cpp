/*
 * Implements text, conversion, Base64, arithmetic and range helpers on plain C++ values, keeping
 * no state between calls. Bad input comes back as an Error inside a Result, with wording that the
 * tests compare literally. The integer helpers compute in uint64_t, because unsigned arithmetic
 * wraps where signed overflow is undefined in C++.
 */
#include "resource/template/funcs/funcs_basic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/base64.h"
#include "util/gofmt.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {
namespace {

// Indexed by a six-bit value, 0 to 63. Only the encoder uses it; Base64Decode maps symbols back
// through util::Base64Symbol, so the two must agree.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

Error Base64Corrupt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// util::Quote supplies the quotation marks and escapes, so callers pass the raw input.
Error NumError(std::string_view fn, std::string_view input, std::string_view why) {
  return Error("strconv." + std::string(fn) + ": parsing " + util::Quote(input) + ": " +
               std::string(why));
}

}  // namespace

std::string ReplaceText(std::string_view s, std::string_view old_text, std::string_view new_text,
                        int64_t n) {
  // Replacing a text by itself changes nothing, so both cases return a plain copy and the code
  // below can assume real work.
  if (n == 0 || old_text == new_text) return std::string(s);
  std::string out;
  out.reserve(s.size());
  int64_t done = 0;
  // An empty old_text needs its own loop: find would keep matching at the same position and start
  // would never advance.
  if (old_text.empty()) {
    // Matches before the first character and after each one.
    size_t i = 0;
    while (true) {
      // The insertion comes before the end test at the loop's foot, so a match after the last
      // character counts too. "abc" with "-" and n = 2 inserts before a and before b, then copies
      // the rest: "-a-bc". An empty s still gets one insertion.
      if (n < 0 || done < n) {
        out += new_text;
        ++done;
      } else {
        out.append(s.substr(i));
        break;
      }
      if (i >= s.size()) break;
      int w = 0;
      util::DecodeRune(s, i, &w);
      // Copies the source bytes rather than re-encoding the decoded rune, so malformed UTF-8
      // passes through unchanged.
      out.append(s.substr(i, static_cast<size_t>(w)));
      i += static_cast<size_t>(w);
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || done < n) {
    size_t pos = s.find(old_text, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out += new_text;
    // Resuming behind the match keeps matches from overlapping and never rescans inserted text:
    // "aaaa" with "aa" to "b" gives "bb".
    start = pos + old_text.size();
    ++done;
  }
  out.append(s.substr(start));
  return out;
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (util::HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::string Getenv(const std::string& name, const std::vector<std::string>& defaults) {
  const char* v = std::getenv(name.c_str());
  if (v != nullptr && *v != '\0') return v;
  if (!defaults.empty()) return defaults.front();
  return "";
}

Result<std::string> Hostname() {
  // Zero-filled and one byte larger than the size passed to gethostname, so the name stays
  // terminated even if the call truncates it without a terminator.
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return Error("hostname: " + util::ErrnoText(errno));
  }
  return std::string(buf);
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // The exact output length, since each started group of three bytes gives four symbols: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain; the missing low bits stay zero. "a" is 0x61, so v = 0x610000, whose
    // top two six-bit groups are 24 and 16: "YQ", then "==".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    // One quantum: up to four symbols, line breaks skipped.
    uint32_t sym[4] = {0, 0, 0, 0};
    int j = 0;
    int symbols = 4;
    bool finished = false;
    while (j < 4) {
      if (si == src.size()) {
        // The only successful exit for input without padding: it must end exactly between quanta.
        // Empty input and input of line breaks alone also leave here, with an empty result.
        if (j == 0) return out;
        // A partial quantum without padding.
        return Base64Corrupt(si - static_cast<size_t>(j));
      }
      char c = src[si++];
      int v = util::Base64Symbol(static_cast<unsigned char>(c));
      if (v >= 0) {
        sym[j++] = static_cast<uint32_t>(v);
        continue;
      }
      if (IsLineBreak(c)) continue;
      // Padding may only stand in the third or fourth place, as fewer than two symbols cannot make
      // a byte. si has already moved on, so si - 1 is the refused character: "Y===" reports 1.
      if (c != '=' || j < 2) return Base64Corrupt(si - 1);
      if (j == 2) {
        // A second "=" must follow, line breaks aside.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Base64Corrupt(src.size());
        // si still points at the unexpected character here, so the reported offset is the byte
        // before it: "YQ=x" reports 2, which the tests pin.
        if (src[si] != '=') return Base64Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Base64Corrupt(si);  // data after the padding
      symbols = j;
      finished = true;
      break;
    }
    // Places that padding left unfilled are still zero. "YR==" gives 24 << 18 | 17 << 12 =
    // 0x611000; only the top byte 0x61 is written and the leftover bits are dropped.
    uint32_t v = sym[0] << 18 | sym[1] << 12 | sym[2] << 6 | sym[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (symbols >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (symbols == 4) out += static_cast<char>(v & 0xFF);
    if (finished) return out;
  }
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, "invalid syntax");
}

Result<int64_t> Atoi(std::string_view s) { return util::Atoi(s); }

int64_t AddInt(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t SubInt(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t MulInt(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Result<int64_t> DivInt(int64_t a, int64_t b) {
  if (b == 0) return Error("runtime error: integer divide by zero");
  // Negates in unsigned arithmetic, because the most negative value has no positive counterpart
  // and dividing it by -1 would overflow. It comes back as itself.
  if (b == -1) return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(a));
  return a / b;
}

Result<int64_t> ModInt(int64_t a, int64_t b) {
  if (b == 0) return Error("runtime error: integer divide by zero");
  // Any remainder by -1 is zero, while a % b would be undefined for the most negative a.
  if (b == -1) return int64_t{0};
  return a % b;
}

Result<std::vector<int64_t>> Seq(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  // Must precede the unsigned subtraction, which would wrap for a reversed range and could yield a
  // small, plausible count.
  if (last < first) return out;
  uint64_t count = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);  // minus one
  // count is one less than the number of elements, hence >=: 1 to 2^20 gives 2^20 - 1 and passes,
  // 0 to 2^20 is refused. The check also keeps count + 1 below from wrapping.
  if (count >= kMaxSeqLength) {
    return Error("seq: range of " + std::to_string(first) + " to " + std::to_string(last) +
                 " is too long (at most " + std::to_string(kMaxSeqLength) + " elements)");
  }
  out.reserve(count + 1);
  for (int64_t i = first;; ++i) {
    out.push_back(i);
    // Tested before the increment, so a range ending at the largest int64_t stops without
    // overflowing i; a condition i <= last could never turn false there.
    if (i == last) break;
  }
  return out;
}

}  // namespace quillet::resource::template_

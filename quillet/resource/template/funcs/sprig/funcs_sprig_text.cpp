// Sprig's string, default and flow functions. Sprig's helpers (goutils,
// xstrings) are ported with their quirks kept: nospace and initials look at
// single bytes, so text outside ASCII comes out as Sprig gives it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gotext/quote.h"
#include "gotext/unicode.h"
#include "gotext/utf8.h"
#include "resource/template/funcs/sprig/funcs_sprig.h"
#include "resource/template/funcs/sprig/funcs_sprig_parts.h"
#include "texttemplate/format.h"
#include "util/strings.h"

namespace quillet::resource::template_::sprig {
namespace {

using texttemplate::Function;
using texttemplate::List;
using texttemplate::MakeFunc;
using texttemplate::Map;
using texttemplate::Type;
using texttemplate::Value;
using texttemplate::Variadic;

// --- Unicode helpers on single runes --------------------------------------

char32_t MapRune(char32_t r, std::string (*fn)(std::string_view)) {
  // Runs one rune through a whole-string case function by encoding it, mapping the bytes and
  // decoding the first rune of the result.
  std::string s;
  gotext::AppendRune(&s, r);
  std::string m = fn(s);
  size_t width = 0;
  char32_t out = gotext::DecodeRune(m, 0, &width);
  // The mapping counts only if it gives exactly one rune. Had fn turned one letter into "SS",
  // width 1 would differ from size 2 and r would come back unchanged.
  return width == m.size() ? out : r;
}
// ASCII is settled by arithmetic, which spares the two temporary strings MapRune builds for each
// rune.
char32_t RuneToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  return MapRune(r, util::ToUpper);
}
char32_t RuneToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  return MapRune(r, util::ToLower);
}
// unicode.ToTitle: upper case, except for the digraphs that have a title
// form of their own and Georgian, whose letters are their own title case.
char32_t RuneToTitle(char32_t r) {
  // The digraphs come in threes (upper, title, lower), so integer division finds the group and the
  // title form is its second member: 0x01C9 is 5 past the start, 5 / 3 * 3 is 3, and the result is
  // 0x01C8.
  if (r >= 0x01C4 && r <= 0x01CC) return 0x01C5 + (r - 0x01C4) / 3 * 3;
  if (r >= 0x01F1 && r <= 0x01F3) return 0x01F2;
  if ((r >= 0x10D0 && r <= 0x10FA) || (r >= 0x10FD && r <= 0x10FF)) return r;
  return RuneToUpper(r);
}
bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  // Beyond ASCII a letter is upper case when lowering changes it, so letters without case, such as
  // ideographs, are not upper case.
  return gotext::IsLetter(r) && RuneToLower(r) != r;
}
// unicode.IsPunct: exact for ASCII and Latin-1, the common punctuation
// blocks beyond.
bool IsPunct(char32_t r) {
  if (r < 0x80) {
    switch (r) {
      case '!':
      case '"':
      case '#':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case ',':
      case '-':
      case '.':
      case '/':
      case ':':
      case ';':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '{':
      case '}':
        return true;
      default:
        return false;
    }
  }
  if (r < 0x100) {
    return r == 0xA1 || r == 0xA7 || r == 0xAB || r == 0xB6 || r == 0xB7 || r == 0xBB || r == 0xBF;
  }
  return (r >= 0x2010 && r <= 0x2027) || (r >= 0x2030 && r <= 0x2043) ||
         (r >= 0x2045 && r <= 0x2051) || (r >= 0x2053 && r <= 0x205E) ||
         (r >= 0x3001 && r <= 0x3003) || (r >= 0x3008 && r <= 0x3011) ||
         (r >= 0xFF01 && r <= 0xFF03) || (r >= 0xFF05 && r <= 0xFF0A);
}
bool IsNumber(char32_t r) { return gotext::IsDigit(r); }

// The runes of s, invalid bytes as U+FFFD, as Go's range over a string.
template <typename F>
void ForEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = gotext::DecodeRune(s, i, &width);
    // The callback also gets the offset and width, because the rune alone cannot tell an invalid
    // byte (width 1) from a U+FFFD really present in the text (width 3).
    f(r, i, width);
    i += width;
  }
}

// strings.Map: every rune mapped; invalid bytes come out as U+FFFD.
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t r, size_t, size_t) { gotext::AppendRune(&out, f(r)); });
  return out;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string Upper(std::string_view s) {
  // Only text with a byte of 0x80 or more takes the rune path, where bytes that do not decode are
  // replaced by U+FFFD.
  return IsASCII(s) ? util::ToUpper(s) : MapRunes(s, RuneToUpper);
}
std::string Lower(std::string_view s) {
  return IsASCII(s) ? util::ToLower(s) : MapRunes(s, RuneToLower);
}

// strings.Title: the first letter of each word in title case.
std::string Title(std::string_view s) {
  // In ASCII everything but letters, digits and the underscore ends a word; beyond ASCII only
  // spaces do. So "it's" becomes "It'S", while "foo_bar" becomes "Foo_bar".
  auto is_separator = [](char32_t r) {
    if (r <= 0x7F) {
      return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
               r == '_');
    }
    if (gotext::IsLetter(r) || gotext::IsDigit(r)) return false;
    return gotext::IsSpace(r);
  };
  // Starting from a space makes the first rune of the text count as the start of a word.
  char32_t prev = ' ';
  return MapRunes(s, [&](char32_t r) {
    char32_t out = is_separator(prev) ? RuneToTitle(r) : r;
    prev = r;
    return out;
  });
}

// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t width = 0;
    char32_t r = gotext::DecodeRune(s, start, &width);
    if (!gotext::IsSpace(r)) break;
    start += width;
  }
  size_t end = s.size();
  // Text made only of spaces has already moved start to the end, so this loop does not run and the
  // result is empty.
  while (end > start) {
    size_t width = 0;
    char32_t r = gotext::DecodeLastRune(s, end, &width);
    if (!gotext::IsSpace(r)) break;
    end -= width;
  }
  // The result is a view into s and lives no longer than the caller's buffer; the registered
  // functions copy it into a string.
  return s.substr(start, end - start);
}

// strings.Trim(s, cutset): runes of cutset off both ends.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  std::vector<char32_t> cut;
  // The cutset is decoded once up front. An invalid byte in it becomes U+FFFD and so matches
  // invalid bytes at the ends of s too.
  ForEachRune(cutset, [&](char32_t r, size_t, size_t) { cut.push_back(r); });
  auto in_cut = [&](char32_t r) {
    for (char32_t c : cut) {
      if (c == r) return true;
    }
    return false;
  };
  size_t start = 0;
  while (start < s.size()) {
    size_t width = 0;
    char32_t r = gotext::DecodeRune(s, start, &width);
    if (!in_cut(r)) break;
    start += width;
  }
  size_t end = s.size();
  while (end > start) {
    size_t width = 0;
    char32_t r = gotext::DecodeLastRune(s, end, &width);
    if (!in_cut(r)) break;
    end -= width;
  }
  return s.substr(start, end - start);
}

// strings.Repeat, refusing results beyond kMaxSprigResult.
Result<std::string> Repeat(std::string_view s, int64_t count) {
  if (count == 0) return std::string();
  // Must come before the cast below, which would turn a negative count into a huge one and report
  // the wrong error.
  if (count < 0) return Error("strings: negative Repeat count");
  // Dividing the limit avoids a product that could overflow, and the test for empty s keeps the
  // divisor from being zero.
  if (!s.empty() && static_cast<uint64_t>(count) > kMaxSprigResult / s.size()) {
    return Error("strings: Repeat count causes overflow");
  }
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out += s;
  return out;
}

std::string RuntimeSliceError(std::string detail) {
  return "runtime error: slice bounds out of range " + std::move(detail);
}

// Sprig's substr: s[start:end] with Go's slice panics.
Result<std::string> Substr(int64_t start, int64_t end, std::string_view s) {
  // The length is made signed so that comparing it with a negative start or end works as written.
  const auto len = static_cast<int64_t>(s.size());
  // A negative start means from the beginning, and a negative or too large end further down means
  // to the end of s. With "hello", (-1, 3) gives "hel", (2, -1) gives "llo" and (1, 3) gives "el".
  // Offsets count bytes, so a multi-byte character can be cut.
  if (start < 0) {
    if (end < 0) return Error(RuntimeSliceError("[:" + std::to_string(end) + "]"));
    if (end > len) {
      return Error(
          RuntimeSliceError("[:" + std::to_string(end) + "] with length " + std::to_string(len)));
    }
    return std::string(s.substr(0, static_cast<size_t>(end)));
  }
  if (end < 0 || end > len) {
    // Without this test substr would throw for a start past the end. A start equal to the length
    // is allowed and gives an empty string.
    if (start > len) {
      return Error(
          RuntimeSliceError("[" + std::to_string(start) + ":" + std::to_string(len) + "]"));
    }
    return std::string(s.substr(static_cast<size_t>(start)));
  }
  // Here end lies within 0 to len, so this one test also bounds start. Without it the negative
  // length below would be cast to a huge one and the tail returned instead of an error.
  if (start > end) {
    return Error(RuntimeSliceError("[" + std::to_string(start) + ":" + std::to_string(end) + "]"));
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string Trunc(int64_t c, std::string_view s) {
  const auto len = static_cast<int64_t>(s.size());
  // A negative c keeps the last -c bytes: -3 on "hello" gives 5 - 3 = 2 and so "llo". Adding c
  // instead of negating it stays in range even for the smallest int64_t. When c reaches back to
  // the start or beyond, s is returned whole.
  if (c < 0 && len + c > 0) return std::string(s.substr(static_cast<size_t>(len + c)));
  if (c >= 0 && len > c) return std::string(s.substr(0, static_cast<size_t>(c)));
  return std::string(s);
}

// goutils.Abbreviate by way of Sprig's abbrev (widths below 4 keep s).
std::string Abbrev(int64_t width, std::string_view s) {
  if (width < 4 || static_cast<int64_t>(s.size()) <= width) return std::string(s);
  // The three dots count towards the width: width 5 turns "hello world" into "he...". The width is
  // in bytes, not characters.
  return std::string(s.substr(0, static_cast<size_t>(width - 3))) + "...";
}

// unicode.IsSpace of a single byte taken as a rune (goutils' byte loops).
bool ByteIsSpace(unsigned char c) {
  // 0x85 and 0xA0 are spaces as Latin-1 runes but also occur inside UTF-8 sequences, so the second
  // byte of "à" (C3 A0) counts as a space here.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

// goutils.DeleteWhiteSpace: byte by byte; with any space removed, every
// other byte is written as the rune of that value.
std::string Nospace(std::string_view s) {
  std::string out;
  bool removed = false;
  for (unsigned char c : s) {
    if (ByteIsSpace(c)) {
      removed = true;
    } else {
      gotext::AppendRune(&out, c);
    }
  }
  // Without a space the input is returned untouched, so "é" survives, but "é x" comes out as "Ã©x"
  // because its two bytes were each written as a rune.
  return removed ? out : std::string(s);
}

// goutils.Initials: the first byte of each word, written as a rune.
std::string Initials(std::string_view s) {
  std::string out;
  // Starts true so that the first word needs no space before it: "First Try" gives "FT".
  bool gap = true;
  for (unsigned char c : s) {
    if (ByteIsSpace(c)) {
      gap = true;
    } else if (gap) {
      gotext::AppendRune(&out, c);
      gap = false;
    }
  }
  return out;
}

// goutils.WrapCustom(s, width, "\n", false).
std::string Wrap(int64_t width, std::string_view s) {
  if (s.empty()) return "";
  // The upper bound keeps w + offset + 1 from overflowing, and the lower bound gives each line
  // room for at least one byte.
  const size_t w = width < 1 ? 1 : static_cast<size_t>(std::min<int64_t>(width, INT32_MAX));
  const size_t len = s.size();
  size_t offset = 0;
  std::string out;
  // offset never passes len, so this unsigned subtraction cannot wrap. Only ' ' is a place to
  // break; newlines already in s are ordinary bytes and do not restart the count.
  while (len - offset > w) {
    // Spaces at the start of a line are dropped rather than counted against its width.
    if (s[offset] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line, so a space right after a full line still serves
    // as the break. With width 5, "hello world" has its space at index 5 and splits into "hello"
    // and "world".
    const size_t end = w + offset + 1;
    const size_t space = s.substr(offset, end - offset).rfind(' ');
    if (space != std::string_view::npos) {
      out += s.substr(offset, space);
      out += '\n';
      offset += space + 1;
    } else {
      // A word longer than the width is not cut but runs on to the next space: width 3 turns
      // "abcdef gh" into "abcdef" and "gh".
      const size_t long_end = w + offset;
      const size_t index = s.find(' ', long_end);
      if (index == std::string_view::npos) {
        out += s.substr(offset);
        // Ends the loop and leaves the append after it with nothing to add.
        offset = len;
      } else {
        out += s.substr(offset, index - offset);
        out += '\n';
        offset = index + 1;
      }
    }
  }
  out += s.substr(offset);
  return out;
}

Result<std::string> Indent(int64_t spaces, std::string_view v) {
  // A negative or oversized count fails here, before any text is built.
  auto pad = Repeat(" ", spaces);
  if (!pad.ok()) return pad.error();
  std::string out = *pad;
  for (char c : v) {
    out += c;
    // The pad follows every newline, so blank lines are padded and text ending in a newline ends
    // in a pad.
    if (c == '\n') out += *pad;
    // Checked inside the loop because each newline adds a whole pad: a small text with many lines
    // could otherwise multiply a large pad far beyond the limit.
    if (out.size() > kMaxSprigResult) return Error("strings: Repeat count causes overflow");
  }
  return out;
}

// The non-nil arguments, each appended by append, separated by spaces (the
// way Sprig's quote, squote and cat skip nil and join with " ").
template <typename Append>
std::string JoinNonNil(const Variadic<Value>& args, Append append) {
  std::string out;
  bool first = true;
  for (const Value& v : args) {
    if (v.is_nil()) continue;
    // A flag is used instead of testing out for emptiness, so an empty first argument still gets
    // its separator: cat "" "a" gives " a".
    if (!first) out += ' ';
    first = false;
    append(out, v);
  }
  return out;
}

std::string Quote(const Variadic<Value>& args) {
  return JoinNonNil(args,
                    [](std::string& out, const Value& v) { gotext::AppendQuote(&out, Strval(v)); });
}

std::string Squote(const Variadic<Value>& args) {
  // The value is only wrapped in single quotes; quotes inside it are not escaped.
  return JoinNonNil(args, [](std::string& out, const Value& v) {
    out += '\'';
    out += texttemplate::Sprint(v);
    out += '\'';
  });
}

std::string Cat(const Variadic<Value>& args) {
  return JoinNonNil(args, [](std::string& out, const Value& v) { out += texttemplate::Sprint(v); });
}

// --- xstrings' case conversions --------------------------------------------

bool IsConnector(char32_t r) { return r == '-' || r == '_' || gotext::IsSpace(r); }

// xstrings' isAlphabet: a letter, but not a CJK ideograph.
bool IsAlphabet(char32_t r) {
  // Ideographs are letters to gotext but not here, so NextWord puts them in kOther words.
  if (!gotext::IsLetter(r)) return false;
  if (r < 0x3400) return true;
  if (r >= 0x4E00 && r <= 0x9FCC) return false;
  if (r >= 0x3400 && r <= 0x4D85) return false;
  if (r >= 0x20000 && r <= 0x2B81D) return false;
  return true;
}

std::string CamelCase(std::string_view str) {
  if (str.empty()) return "";
  std::string buf;
  char32_t r0 = 0, r1 = 0;
  size_t size = 0;
  // Connectors before the first word are copied as they are, and the first other rune is
  // upper-cased.
  while (!str.empty()) {
    r0 = gotext::DecodeRune(str, 0, &size);
    str.remove_prefix(size);
    if (!IsConnector(r0)) {
      r0 = RuneToUpper(r0);
      break;
    }
    gotext::AppendRune(&buf, r0);
  }
  if (str.empty()) {
    if (size != 0) gotext::AppendRune(&buf, r0);
    return buf;
  }
  // Output runs one rune behind: r0 is the current rune and r1 the one before it, written only
  // once r0 shows whether it stays. A connector followed by a word is dropped and the word
  // capitalised, so "some_words" gives "SomeWords". In a run of connectors all but the last are
  // kept, so "a__b" gives "A_B".
  while (!str.empty()) {
    r1 = r0;
    r0 = gotext::DecodeRune(str, 0, &size);
    str.remove_prefix(size);
    if (IsConnector(r0) && IsConnector(r1)) {
      gotext::AppendRune(&buf, r1);
      continue;
    }
    if (IsConnector(r1)) {
      r0 = RuneToUpper(r0);
    } else {
      // Letters inside a word are lowered, so "HTTP_server" gives "HttpServer".
      r0 = RuneToLower(r0);
      gotext::AppendRune(&buf, r1);
    }
  }
  // The last rune is still pending when the input ends, so a trailing connector is kept.
  gotext::AppendRune(&buf, r0);
  return buf;
}

// The kinds of word NextWord cuts from a string. kUpperCase covers both a run of capitals ("HTTP")
// and a capitalised word ("Server"); kInvalid means that no rune decoded.
enum class WordType { kInvalid, kNumber, kUpperCase, kAlphabet, kConnector, kPunct, kOther };

constexpr char32_t kRuneError = 0xFFFD;

// xstrings' nextValidRune: the next rune that decodes, and the bytes taken
// to reach past it; prev when none is left.
char32_t NextValidRune(std::string_view str, char32_t prev, size_t* size) {
  *size = 0;
  while (!str.empty()) {
    size_t sz = 0;
    char32_t r = gotext::DecodeRune(str, 0, &sz);
    *size += sz;
    if (r != kRuneError) return r;
    str.remove_prefix(sz);
  }
  // Handing back the previous rune makes the caller's class test pass again, so undecodable bytes
  // at the end join the current word, with size covering all of them.
  return prev;
}

// xstrings' nextWord.
WordType NextWord(std::string_view str, std::string_view* word, std::string_view* remaining) {
  *word = {};
  *remaining = {};
  // word and remaining always divide str without loss, and remaining is what the caller passes in
  // next. As str is a copy, that caller may use the same variable for input and output, as
  // CamelToLower does.
  if (str.empty()) return WordType::kInvalid;
  size_t offset = 0;
  std::string_view rest = str;
  size_t size = 0;
  char32_t r = NextValidRune(rest, kRuneError, &size);
  offset += size;
  WordType wt;
  // Nothing decodes, so all of str becomes the word and the empty remainder ends the caller's
  // loop.
  if (r == kRuneError) {
    *word = str.substr(0, offset);
    *remaining = str.substr(offset);
    return WordType::kInvalid;
  }
  // Advances over runes for which keep holds.
  auto scan = [&](auto keep) {
    // The first rune is already counted in offset. The rune that makes keep fail is not consumed
    // and begins the next word.
    rest.remove_prefix(size);
    while (!rest.empty()) {
      r = NextValidRune(rest, r, &size);
      if (!keep(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  };
  if (IsConnector(r)) {
    wt = WordType::kConnector;
    scan([](char32_t c) { return IsConnector(c); });
  } else if (IsPunct(r)) {
    wt = WordType::kPunct;
    scan([](char32_t c) { return IsPunct(c); });
  } else if (IsUpper(r)) {
    // Capitals are tested before IsAlphabet, which also accepts them. One capital takes the small
    // letters after it; several capitals form a word of their own.
    wt = WordType::kUpperCase;
    rest.remove_prefix(size);
    if (!rest.empty()) {
      r = NextValidRune(rest, r, &size);
      if (IsUpper(r)) {
        size_t prev_size = size;
        offset += size;
        rest.remove_prefix(size);
        while (!rest.empty()) {
          r = NextValidRune(rest, r, &size);
          if (!IsUpper(r)) break;
          prev_size = size;
          offset += size;
          rest.remove_prefix(size);
        }
        // When a small letter follows a run of capitals, the last capital belongs to the next
        // word: in "HTTPServer" the run is "HTTPS", and giving back one byte leaves "HTTP" and
        // "Server". A run that reaches the end keeps its last capital, hence the test that rest is
        // not empty.
        if (!rest.empty() && IsAlphabet(r)) {
          offset -= prev_size;
          rest = str.substr(offset);
        }
      } else if (IsAlphabet(r)) {
        offset += size;
        rest.remove_prefix(size);
        while (!rest.empty()) {
          r = NextValidRune(rest, r, &size);
          if (!IsAlphabet(r) || IsUpper(r)) break;
          offset += size;
          rest.remove_prefix(size);
        }
      }
    }
  } else if (IsAlphabet(r)) {
    wt = WordType::kAlphabet;
    // Stopping at a capital is what splits "fooBar" into "foo" and "Bar".
    scan([](char32_t c) { return IsAlphabet(c) && !IsUpper(c); });
  } else if (IsNumber(r)) {
    wt = WordType::kNumber;
    scan([](char32_t c) { return IsNumber(c); });
  } else {
    wt = WordType::kOther;
    rest.remove_prefix(size);
    while (!rest.empty()) {
      r = NextValidRune(rest, r, &size);
      if (size == 0 || IsConnector(r) || IsAlphabet(r) || IsNumber(r) || IsPunct(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  }
  *word = str.substr(0, offset);
  *remaining = rest;
  return wt;
}

void ToLowerWord(std::string* buf, WordType wt, std::string_view str, char32_t connector) {
  // The other kinds hold neither capitals nor connectors, so their bytes are copied as they are,
  // undecodable ones included.
  if (wt != WordType::kUpperCase && wt != WordType::kConnector) {
    *buf += str;
    return;
  }
  ForEachRune(str, [&](char32_t r, size_t i, size_t width) {
    if (IsConnector(r)) {
      gotext::AppendRune(buf, connector);
    } else if (IsUpper(r)) {
      gotext::AppendRune(buf, RuneToLower(r));
    } else if (r == kRuneError && width == 1) {
      // Width 1 marks a byte that does not decode; it is written as U+FFFD instead of being copied
      // raw.
      gotext::AppendRune(buf, r);
    } else {
      *buf += str.substr(i, width);
    }
  });
}

// xstrings' camelCaseToLowerCase (snakecase and kebabcase).
std::string CamelToLower(std::string_view str, char32_t connector) {
  if (str.empty()) return "";
  std::string buf;
  std::string_view word, remaining;
  WordType wt = NextWord(str, &word, &remaining);
  // Each round writes the current word, then reads the next one to decide whether a connector goes
  // between them. "HTTPServer" writes "http", sees "Server", adds the connector and leaves
  // "server" to the final write.
  while (!remaining.empty()) {
    // A connector word is written by its own case below; writing it here too would double it.
    if (wt != WordType::kConnector) ToLowerWord(&buf, wt, word, connector);
    WordType prev = wt;
    std::string_view last = word;
    wt = NextWord(remaining, &word, &remaining);
    switch (prev) {
      case WordType::kNumber:
        // Small letters and digits after a leading number stay attached to it, so "1stPlace" gives
        // "1st_place".
        while (wt == WordType::kAlphabet || wt == WordType::kNumber) {
          ToLowerWord(&buf, wt, word, connector);
          wt = NextWord(remaining, &word, &remaining);
        }
        if (wt != WordType::kInvalid && wt != WordType::kPunct && wt != WordType::kConnector) {
          gotext::AppendRune(&buf, connector);
        }
        break;
      case WordType::kConnector:
        ToLowerWord(&buf, prev, last, connector);
        break;
      // Punctuation separates words by itself, so "a.b" stays "a.b".
      case WordType::kPunct:
        break;
      default: {
        if (wt != WordType::kNumber) {
          if (wt != WordType::kConnector && wt != WordType::kPunct) {
            gotext::AppendRune(&buf, connector);
          }
          break;
        }
        // Digits that end the text stay attached to the word before them, as in "foo12"; the final
        // write adds them.
        if (remaining.empty()) break;
        // The digits must be saved, because the next call overwrites word and their place depends
        // on what follows them.
        std::string_view number = word;
        wt = NextWord(remaining, &word, &remaining);
        // Digits not followed by small letters belong to the word before them: "foo12Bar" gives
        // "foo12_bar".
        if (wt != WordType::kAlphabet) {
          ToLowerWord(&buf, WordType::kNumber, number, connector);
          if (wt != WordType::kConnector && wt != WordType::kPunct) {
            gotext::AppendRune(&buf, connector);
          }
          break;
        }
        // Digits followed by small letters start a new word: "foo2nd" gives "foo_2nd".
        gotext::AppendRune(&buf, connector);
        ToLowerWord(&buf, WordType::kNumber, number, connector);
        while (wt == WordType::kAlphabet || wt == WordType::kNumber) {
          ToLowerWord(&buf, wt, word, connector);
          wt = NextWord(remaining, &word, &remaining);
        }
        if (wt != WordType::kInvalid && wt != WordType::kConnector && wt != WordType::kPunct) {
          gotext::AppendRune(&buf, connector);
        }
      }
    }
  }
  // Writes the word still pending when the input ran out; it is empty if an inner loop has already
  // used up the text.
  ToLowerWord(&buf, wt, word, connector);
  return buf;
}

// --- splitting ---------------------------------------------------------------

// strings.SplitN.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> parts;
  // n is the largest number of parts: zero gives none, and a negative n sets no limit.
  if (n == 0) return parts;
  if (sep.empty()) {
    // Explode into UTF-8 sequences, the last taking the rest.
    const size_t count = gotext::RuneCount(s);
    const uint64_t limit = (n < 0 || static_cast<uint64_t>(n) > count) ? count : n;
    size_t i = 0;
    // Stops one part short of the limit so that the rest goes in whole: "abc" with n = 2 gives "a"
    // and "bc". An empty s gives no parts here, but one empty part when there is a separator.
    while (i < s.size() && parts.size() + 1 < limit) {
      size_t width = 0;
      gotext::DecodeRune(s, i, &width);
      parts.emplace_back(s.substr(i, width));
      i += width;
    }
    if (i < s.size()) parts.emplace_back(s.substr(i));
    return parts;
  }
  while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

Value Splitn(std::string_view sep, int64_t n, std::string_view orig) {
  Map m;
  std::vector<std::string> parts = SplitN(orig, sep, n);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The keys are numbered from zero: splitting "a/b/c" at "/" with n = 2 gives _0 = "a" and _1 =
    // "b/c".
    m.emplace("_" + std::to_string(i), Value(std::move(parts[i])));
  }
  return Value(std::move(m));
}

// Sprig's strslice.
std::vector<std::string> ToStrings(const Value& v) {
  std::vector<std::string> out;
  if (v.is_list()) {
    out.reserve(v.list().size());
    for (const Value& e : v.list()) {
      // Nil elements are dropped, so the result can be shorter than the list and positions may
      // shift.
      if (!e.is_nil()) out.push_back(Strval(e));
    }
    return out;
  }
  if (!v.is_nil()) out.push_back(Strval(v));
  return out;
}

// --- defaults ----------------------------------------------------------------

Value Default(const Value& d, const Variadic<Value>& given) {
  // Only the first given value counts. As Empty decides, an explicit false or 0 is replaced by the
  // default as well.
  if (given.empty() || Empty(given[0])) return d;
  return given[0];
}

Value Coalesce(const Variadic<Value>& values) {
  for (const Value& v : values) {
    if (!Empty(v)) return v;
  }
  // When no value qualifies the result is nil, not an error.
  return Value();
}

}  // namespace

std::string Strval(const Value& v) {
  if (v.is_string()) return std::string(v.str());
  if (v.is_object()) {
    std::string s;
    // An object that can describe itself supplies its own text; otherwise it falls through to the
    // general formatting.
    if (v.object().String(&s)) return s;
  }
  return texttemplate::Sprint(v);
}

bool Empty(const Value& v) {
  switch (v.kind()) {
    case texttemplate::Kind::kInvalid:
    case texttemplate::Kind::kNil:
      return true;
    case texttemplate::Kind::kBool:
      return !v.boolean();
    case texttemplate::Kind::kInt:
      return v.int_value() == 0;
    case texttemplate::Kind::kUint:
      return v.uint_value() == 0;
    case texttemplate::Kind::kFloat:
      return v.float_value() == 0;
    case texttemplate::Kind::kComplex:
      return v.complex_value() == std::complex<double>(0, 0);
    case texttemplate::Kind::kString:
      return v.str().empty();
    case texttemplate::Kind::kList:
      return v.list().empty();
    case texttemplate::Kind::kMap:
      return v.map().empty();
    case texttemplate::Kind::kObject:
    case texttemplate::Kind::kFunc:
      // Objects and functions count as present whatever they hold, so default and coalesce keep
      // them.
      return false;
  }
  return false;
}

// Assigning through m[...] replaces an entry of the same name already in m. The text to work on is
// mostly the last argument, so that it can come from a pipeline; several wrappers therefore swap
// the order for their helper.
void AddTextFuncs(texttemplate::FuncMap& m) {
  // Strings.
  m["trim"] = MakeFunc([](std::string_view s) { return std::string(TrimSpace(s)); });
  m["trimAll"] = MakeFunc(
      [](std::string_view cutset, std::string_view s) { return std::string(Trim(s, cutset)); });
  m["trimPrefix"] = MakeFunc([](std::string_view prefix, std::string_view s) {
    // Removes the prefix once, even if it is repeated.
    return std::string(util::HasPrefix(s, prefix) ? s.substr(prefix.size()) : s);
  });
  m["upper"] = MakeFunc([](std::string_view s) { return Upper(s); });
  m["lower"] = MakeFunc([](std::string_view s) { return Lower(s); });
  m["title"] = MakeFunc([](std::string_view s) { return Title(s); });
  m["repeat"] = MakeFunc(
      [](int64_t count, std::string_view s) -> Result<std::string> { return Repeat(s, count); });
  m["substr"] = MakeFunc([](int64_t start, int64_t end, std::string_view s) -> Result<std::string> {
    return Substr(start, end, s);
  });
  m["trunc"] = MakeFunc([](int64_t c, std::string_view s) { return Trunc(c, s); });
  m["abbrev"] = MakeFunc([](int64_t width, std::string_view s) { return Abbrev(width, s); });
  m["nospace"] = MakeFunc([](std::string_view s) { return Nospace(s); });
  m["initials"] = MakeFunc([](std::string_view s) { return Initials(s); });
  m["wrap"] = MakeFunc([](int64_t width, std::string_view s) { return Wrap(width, s); });
  m["quote"] = MakeFunc([](Variadic<Value> args) { return Quote(args); });
  m["squote"] = MakeFunc([](Variadic<Value> args) { return Squote(args); });
  m["cat"] = MakeFunc([](Variadic<Value> args) { return Cat(args); });
  m["indent"] = MakeFunc(
      [](int64_t spaces, std::string_view v) -> Result<std::string> { return Indent(spaces, v); });
  m["nindent"] = MakeFunc([](int64_t spaces, std::string_view v) -> Result<std::string> {
    auto out = Indent(spaces, v);
    if (!out.ok()) return out.error();
    // The newline goes before the first pad, so 2 and "a" give a newline, two spaces and "a".
    return "\n" + *out;
  });
  m["plural"] = MakeFunc([](std::string_view one, std::string_view many, int64_t count) {
    // Only exactly 1 picks the singular; 0 and negative counts pick the plural.
    return std::string(count == 1 ? one : many);
  });
  m["snakecase"] = MakeFunc([](std::string_view s) { return CamelToLower(s, '_'); });
  m["kebabcase"] = MakeFunc([](std::string_view s) { return CamelToLower(s, '-'); });
  m["camelcase"] = MakeFunc([](std::string_view s) { return CamelCase(s); });
  m["hasPrefix"] = MakeFunc(
      [](std::string_view prefix, std::string_view s) { return util::HasPrefix(s, prefix); });
  m["hasSuffix"] = MakeFunc(
      [](std::string_view suffix, std::string_view s) { return util::HasSuffix(s, suffix); });
  m["splitList"] =
      MakeFunc([](std::string_view sep, std::string_view s) { return SplitN(s, sep, -1); });
  // Built by hand instead of with MakeFunc so that the result type can be declared as
  // map[string]string. The accessors in the body must match the argument types listed here.
  m["splitn"] = Function(
      {Type::kString, Type::kInt, Type::kString}, false,
      [](std::span<const Value> a) -> Result<Value> {
        return Splitn(a[0].str(), a[1].int_value(), a[2].str());
      },
      "map[string]string");
  m["toString"] = MakeFunc([](Value v) { return Strval(v); });
  m["toStrings"] = MakeFunc([](Value v) -> Value {
    // A list that already holds strings is passed through as it is, with no conversion.
    if (v.is_list() && v.TypeName() == "[]string") return v;
    return Value(ToStrings(v));
  });

  // Defaults and flow.
  m["default"] = MakeFunc([](Value d, Variadic<Value> given) { return Default(d, given); });
  m["empty"] = MakeFunc([](Value v) { return Empty(v); });
  m["coalesce"] = MakeFunc([](Variadic<Value> values) { return Coalesce(values); });
  // The condition comes last so that it can be piped in: true with "a" and "b" gives "a".
  m["ternary"] = MakeFunc([](Value vt, Value vf, bool v) { return v ? vt : vf; });
  // Does not produce a string: msg becomes the error that the call returns.
  m["fail"] = MakeFunc([](std::string msg) -> Result<std::string> { return Error(msg); });
}

}  // namespace quillet::resource::template_::sprig

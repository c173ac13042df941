// Sprig's encoding, number, list and dict functions. Numbers convert as
// spf13/cast does (a failed conversion is 0, as Sprig drops cast's error);
// JSON is written as Go's encoding/json writes it.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gotext/floatfmt.h"
#include "gotext/utf8.h"
#include "resource/template/funcs/funcs_basic.h"
#include "resource/template/funcs/funcs_json.h"
#include "resource/template/funcs/sprig/funcs_sprig.h"
#include "resource/template/funcs/sprig/funcs_sprig_parts.h"
#include "texttemplate/strconv.h"
#include "util/strconv.h"

namespace quillet::resource::template_::sprig {
namespace {

using texttemplate::Function;
using texttemplate::Kind;
using texttemplate::List;
using texttemplate::MakeFunc;
using texttemplate::Map;
using texttemplate::Type;
using texttemplate::Value;
using texttemplate::Variadic;

// Marks a result as Go's int64. A bare int64_t handed to the engine stands for Go's int, a
// different type to templates.
Value Int64(int64_t i) { return Value::SizedInt(i, 64); }

// --- encodings and hashes --------------------------------------------------

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Takes five bytes at a time and writes them as eight symbols of five bits each. Empty input gives
// an empty string.
std::string Base32Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 6 bytes give (6 + 4) / 5 * 8 = 16 characters, padding included.
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    // Bytes past the end of the data stay zero, so a short last group can go through the same
    // shifts as a full one.
    uint8_t b[5] = {0, 0, 0, 0, 0};
    const size_t n = std::min<size_t>(5, data.size() - i);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(data[i + k]);
    // For the single byte "f" (0x66) the first two indexes are 12 and 24, which are M and Y, and
    // the output is "MY======".
    const uint8_t idx[8] = {
        static_cast<uint8_t>(b[0] >> 3),
        static_cast<uint8_t>(((b[0] << 2) | (b[1] >> 6)) & 31),
        static_cast<uint8_t>((b[1] >> 1) & 31),
        static_cast<uint8_t>(((b[1] << 4) | (b[2] >> 4)) & 31),
        static_cast<uint8_t>(((b[2] << 1) | (b[3] >> 7)) & 31),
        static_cast<uint8_t>((b[3] >> 2) & 31),
        static_cast<uint8_t>(((b[3] << 3) | (b[4] >> 5)) & 31),
        static_cast<uint8_t>(b[4] & 31),
    };
    // Symbols needed for n bytes, which is 8n / 5 rounded up: 2 bytes are 16 bits and take 4
    // symbols. The remaining places are filled with '='.
    static constexpr size_t kSymbols[6] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) out += k < kSymbols[n] ? kBase32Alphabet[idx[k]] : '=';
  }
  return out;
}

// Gives the five-bit value of a symbol, A to Z being 0 to 25 and 2 to 7 being 26 to 31, or -1 for
// anything else, lower case and '=' included.
int Base32Symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

Error Base32Corrupt(size_t offset) {
  return Error("illegal base32 data at input byte " + std::to_string(offset));
}

// base32.StdEncoding.DecodeString, CR and LF skipped, with Go's offsets.
Result<std::string> Base32Decode(std::string_view text) {
  // Line breaks are taken out before decoding, so the offsets in error texts count characters of
  // the stripped text.
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') src += c;
  }
  const size_t olen = src.size();
  std::string out;
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      // The text ended inside a group, and the offset names where that group began: "MY" stops
      // with j = 2 and reports 2 - 2 = 0.
      if (pos == olen) return Base32Corrupt(olen - j);
      const unsigned char in = static_cast<unsigned char>(src[pos++]);
      const size_t left = olen - pos;
      // A '=' counts as padding only after two symbols and with fewer than eight characters left.
      // Elsewhere it falls through to the symbol lookup and is refused there.
      if (in == '=' && j >= 2 && left < 8) {
        // The padding must fill the group. In "MY==" the first '=' has j = 2 and left = 1, and 3
        // is less than 7, so the error is reported at the end, offset 4.
        if (left + j < 8 - 1) return Base32Corrupt(olen);
        // The other places of the group must hold '=' too; a symbol after the first '=' is an
        // error.
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (left > k && src[pos + k] != '=') return Base32Corrupt(pos + k - 1);
        }
        dlen = j;
        end = true;
        // The encoder ends a group after 2, 4, 5, 7 or 8 symbols, so these lengths match no whole
        // number of bytes.
        if (dlen == 1 || dlen == 3 || dlen == 6) return Base32Corrupt(pos - 1);
        break;
      }
      const int sym = Base32Symbol(in);
      if (sym < 0) return Base32Corrupt(pos - 1);
      dbuf[j++] = static_cast<uint8_t>(sym);
    }
    uint8_t d[5];
    // Joins the five-bit values back into bytes, the casts dropping the bits that belong to a
    // neighbour. For "MY======", 12 << 3 | 24 >> 2 is 102, the letter "f".
    d[4] = static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]);
    d[3] = static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3);
    d[2] = static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1);
    d[1] = static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4);
    d[0] = static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2);
    // Whole bytes held by dlen symbols: 2 give 1, 4 give 2, 5 give 3, 7 give 4 and 8 give 5. The
    // lengths marked 0 do not get this far.
    static constexpr size_t kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    out.append(reinterpret_cast<const char*>(d), kBytes[dlen]);
  }
  return out;
}

// Hashes data in one call and writes the digest as lower-case hex, two digits a byte: 40
// characters for SHA-1, 64 for SHA-256.
std::string HexDigest(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Keeps two running sums, a over the bytes and b over the values of a. The one-byte text "a" (97)
// makes both 98, so the result is 98 * 65536 + 98 = 6422626. Empty data gives 1.
uint32_t Adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    // Reducing at each step keeps both sums below 65521, so neither overflows and b fits in the
    // upper 16 bits.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// --- JSON ---------------------------------------------------------------------

void AppendJSONString(std::string* out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  // Bytes below 0x80 are handled one by one. Anything else is decoded as a whole rune, so that bad
  // UTF-8 can be told from good.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        *out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        *out += '\\';
        *out += static_cast<char>(c);
      } else if (c == '\n') {
        *out += "\\n";
      } else if (c == '\r') {
        *out += "\\r";
      } else if (c == '\t') {
        *out += "\\t";
      } else {
        *out += "\\u00";
        *out += kHex[c >> 4];
        *out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t width = 0;
    const char32_t r = gotext::DecodeRune(s, i, &width);
    // A width of 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text is three bytes
    // wide and is copied unchanged.
    if (r == 0xFFFD && width == 1) {
      *out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      *out += s.substr(i, width);
    }
    i += width;
  }
  *out += '"';
}

// encoding/json's float64: shortest digits, exponent form outside
// [1e-6, 1e21), "e-07" written "e-7".
void AppendJSONFloat(std::string* out, double f) {
  const double abs = std::fabs(f);
  // Zero is excluded by name, since it lies below 1e-6 but must be written without an exponent.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string b;
  gotext::AppendFloat(&b, f, exp ? 'e' : 'f', -1);
  if (exp) {
    const size_t n = b.size();
    // Only a negative exponent with a leading zero is shortened: "1e-07" becomes "1e-7", while
    // "1e-10" has a '1' in that place and stays.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  *out += b;
}

// json.Marshal (indent empty) or json.MarshalIndent(v, "", indent).
Error AppendJSON(std::string* out, const Value& v, bool escape_html, std::string_view indent,
                 int depth) {
  // Does nothing in the compact form, which lets both forms share the code below.
  auto newline = [&](int d) {
    if (indent.empty()) return;
    *out += '\n';
    for (int i = 0; i < d; ++i) *out += indent;
  };
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil:
      *out += "null";
      return Error();
    case Kind::kBool:
      *out += v.boolean() ? "true" : "false";
      return Error();
    case Kind::kInt:
      *out += std::to_string(v.int_value());
      return Error();
    case Kind::kUint:
      *out += std::to_string(v.uint_value());
      return Error();
    case Kind::kFloat: {
      const double f = v.float_value();
      // JSON has no way to write these, so the whole conversion fails. Text already appended stays
      // in out, and ToJSON throws it away.
      if (std::isnan(f) || std::isinf(f)) {
        return Error(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                                 : f > 0       ? "+Inf"
                                                                               : "-Inf"));
      }
      AppendJSONFloat(out, f);
      return Error();
    }
    case Kind::kString:
      AppendJSONString(out, v.str(), escape_html);
      return Error();
    case Kind::kList: {
      // As in Go, a nil list is written as null, while an empty one that is not nil is written as
      // [].
      if (v.is_nil_list()) {
        *out += "null";
        return Error();
      }
      *out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) *out += ',';
        first = false;
        newline(depth + 1);
        if (Error err = AppendJSON(out, e, escape_html, indent, depth + 1); !err.ok()) return err;
      }
      // The closing bracket gets its own line only after at least one element, so an empty list
      // stays "[]" in the indented form as well.
      if (!first) newline(depth);
      *out += ']';
      return Error();
    }
    case Kind::kMap: {
      *out += '{';
      bool first = true;
      for (const auto& [key, e] : v.map()) {
        if (!first) *out += ',';
        first = false;
        newline(depth + 1);
        AppendJSONString(out, key, escape_html);
        *out += indent.empty() ? ":" : ": ";
        if (Error err = AppendJSON(out, e, escape_html, indent, depth + 1); !err.ok()) return err;
      }
      if (!first) newline(depth);
      *out += '}';
      return Error();
    }
    case Kind::kObject: {
      const texttemplate::Object& obj = v.object();
      std::string text;
      // An object without fields that can print itself becomes a JSON string. One with fields
      // becomes an object in field order, so a key-store pair reads {"Key":"a","Value":"b"} in
      // compact form.
      if (obj.NumFields() == 0 && obj.String(&text)) {
        AppendJSONString(out, text, escape_html);
        return Error();
      }
      *out += '{';
      for (size_t i = 0; i < obj.NumFields(); ++i) {
        if (i > 0) *out += ',';
        newline(depth + 1);
        AppendJSONString(out, obj.FieldName(i), escape_html);
        *out += indent.empty() ? ":" : ": ";
        if (Error err = AppendJSON(out, obj.FieldValue(i), escape_html, indent, depth + 1);
            !err.ok()) {
          return err;
        }
      }
      if (obj.NumFields() > 0) newline(depth);
      *out += '}';
      return Error();
    }
    case Kind::kFunc:
    case Kind::kComplex:
      // Functions and complex numbers have no JSON form, and one of them anywhere inside v fails
      // the whole conversion.
      return Error("json: unsupported type: " + std::string(v.TypeName()));
  }
  return Error();
}

Result<std::string> ToJSON(const Value& v, bool escape_html, std::string_view indent) {
  std::string out;
  // On an error the partly written text is dropped, so callers see complete JSON or none.
  if (Error err = AppendJSON(&out, v, escape_html, indent, 0); !err.ok()) return err;
  return out;
}

// json.Unmarshal into an interface{}; nil when the text is not one JSON
// value (Sprig drops the error).
Value FromJSON(std::string_view text) {
  // One value of any kind, by way of the array decoder: "[" text "]" holds
  // exactly one element only when text is exactly one value.
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped += '[';
  wrapped += text;
  wrapped += ']';
  auto list = DecodeJSONArray(wrapped);
  // Empty text yields an array of no elements and "1,2" one of two, so both give nil like text
  // that does not decode.
  if (!list.ok() || list->list().size() != 1) return Value();
  return list->list()[0];
}

// --- numbers ------------------------------------------------------------------

// cast's trimZeroDecimal: "1.000" -> "1".
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end and cuts at the dot only if nothing but zeros, and at least one, follow it.
  // "1.50" stops at the 5 and "100" at the 1, and both come back whole.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (found_zero) return s.substr(0, i - 1);
        break;
      case '0':
        found_zero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

// Go's int64(f) on amd64: truncation, and the "integer indefinite" value
// for NaN and values out of range.
int64_t FloatToInt64(double f) {
  // The upper bound is 2^63 and is itself out of range, while -2^63 still fits, hence >= on one
  // side and < on the other. The test must come before the cast, which is undefined in C++ for
  // such values.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(f);
}

// cast.ToInt64 (and cast.ToInt, the same on 64-bit machines).
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.int_value();
    case Kind::kUint:
      // Values above the int64 maximum wrap as in Go: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(v.uint_value());
    case Kind::kFloat:
      return FloatToInt64(v.float_value());
    case Kind::kBool:
      return v.boolean() ? 1 : 0;
    case Kind::kString: {
      // A fraction of zeros is cut before parsing, so "3.00" is read as 3. Text that does not
      // parse counts as 0.
      auto i = util::ParseIntBase0(TrimZeroDecimal(v.str()), 64);
      return i.ok() ? *i : 0;
    }
    default:
      // Nil, lists, dicts and other kinds without a conversion count as 0 instead of failing.
      return 0;
  }
}

// The words strconv.ParseFloat reads besides numbers: an optionally signed
// "inf" or "infinity", and "nan", in any case.
std::optional<double> SpecialFloat(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Tested before a sign is taken off, so a signed "nan" is not accepted here, unlike a signed
  // "inf".
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  double sign = 1;
  std::string_view rest = lower;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  }
  if (rest == "inf" || rest == "infinity") return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// cast.ToFloat64.
double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<double>(v.int_value());
    case Kind::kUint:
      return static_cast<double>(v.uint_value());
    case Kind::kFloat:
      return v.float_value();
    case Kind::kBool:
      return v.boolean() ? 1 : 0;
    case Kind::kString: {
      // The words are tried first; whatever is not one of them goes to the number parser.
      if (auto special = SpecialFloat(v.str())) return *special;
      bool range_error = false;
      auto f = texttemplate::detail::ParseFloat(v.str(), &range_error);
      // A number too large for a double gives 0, as cast's error is dropped, and not infinity.
      return f && !range_error ? *f : 0;
    }
    default:
      return 0;
  }
}

// Shifts the wanted digits left of the point, rounds to a whole number and shifts back. 1.25 to 1
// place becomes 12.5, whose fraction .5 reaches the default threshold, so it goes up to 13 and
// returns 1.3.
double Round(const Value& a, int64_t places, const Variadic<double>& opt) {
  // The optional argument is the fraction from which a value is rounded up; further ones are
  // ignored.
  const double round_on = opt.empty() ? .5 : opt[0];
  const double val = ToFloat64(a);
  const double pow = std::pow(10.0, static_cast<double>(places));
  const double digit = pow * val;
  double whole = 0;
  const double frac = std::modf(digit, &whole);
  const double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
  return r / pow;
}

// Sprig's untilStep, refusing more than kMaxSprigResult elements.
Result<Value> UntilStep(int64_t start, int64_t stop, int64_t step) {
  // Works out the number of elements first, then fills the list. stop itself is left out: 0, 5, 2
  // gives 0, 2, 4.
  std::vector<int64_t> v;
  // The element count, in 128 bits so that no bound overflows.
  __int128 count = 0;
  // A step of 0, or one that leads away from stop, leaves the count at 0 and gives an empty list,
  // where a plain loop would not end.
  if (stop < start) {
    if (step < 0)
      count = (static_cast<__int128>(start) - stop + (-static_cast<__int128>(step)) - 1) /
              -static_cast<__int128>(step);
  } else if (step > 0) {
    // Division rounded up: for 0, 5, 2 it is (5 - 0 + 2 - 1) / 2 = 3. The descending branch does
    // the same with the signs turned.
    count = (static_cast<__int128>(stop) - start + step - 1) / step;
  }
  // Must come before the reserve, or a huge range would ask for its memory first.
  if (count > static_cast<__int128>(kMaxSprigResult)) {
    return Error("untilStep: more than " + std::to_string(kMaxSprigResult) + " elements");
  }
  v.reserve(static_cast<size_t>(count));
  for (int64_t k = 0; k < static_cast<int64_t>(count); ++k) {
    // Each element is computed from its position, so no step is taken past the last one, where a
    // running 64-bit sum could overflow.
    v.push_back(static_cast<int64_t>(start + static_cast<__int128>(k) * step));
  }
  return Value(v);
}

// --- lists ------------------------------------------------------------------

// The error of a list function given something that is not a list: Sprig
// names the kind; reflect itself fails on nil.
Error NotAList(std::string_view format_before, const Value& v, std::string_view after = "") {
  if (v.is_nil()) return Error(std::string(kNilDereference));
  return Error(std::string(format_before) + std::string(KindName(v)) + std::string(after));
}

bool InList(const List& haystack, const Value& needle) {
  for (const Value& h : haystack) {
    // DeepEqual compares type names as well, so numbers of different Go types do not match even
    // when their values do.
    if (DeepEqual(needle, h)) return true;
  }
  return false;
}

// A function of one list argument (Sprig's reflect-based list functions).
Function ListFunc(std::string_view error_prefix, Result<Value> (*fn)(const List&)) {
  // The prefix is kept as a view and must outlive the function, which the literals passed below
  // do. fn is a plain function pointer, so a lambda given for it cannot capture anything.
  return MakeFunc([error_prefix, fn](Value v) -> Result<Value> {
    if (!v.is_list()) return NotAList(error_prefix, v);
    return fn(v.list());
  });
}

Value SortAlpha(const Value& v) {
  if (!v.is_list()) {
    // A single value becomes a list of one text, so sortAlpha does not fail on something that is
    // not a list.
    return Value(std::vector<std::string>{v.is_nil() ? "<nil>" : Strval(v)});
  }
  std::vector<std::string> out;
  out.reserve(v.list().size());
  for (const Value& e : v.list()) {
    // Nil elements are left out, so the result can be shorter than the input, though a nil given
    // alone becomes "<nil>".
    if (!e.is_nil()) out.push_back(Strval(e));
  }
  // Sorts by bytes, not by language rules: "B" comes before "a".
  std::sort(out.begin(), out.end());
  return Value(out);
}

// --- dicts ------------------------------------------------------------------

// mergo.Merge(&dst, src) on map[string]interface{}: keys missing from dst,
// or empty there, take src's value; dicts on both sides merge in place.
void MergeInto(Map& dst, const Map& src) {
  for (const auto& [key, s] : src) {
    // A nil in src neither adds a key nor replaces a value.
    if (s.is_nil()) continue;
    auto it = dst.find(key);
    if (s.is_map() && it != dst.end() && it->second.is_map()) {
      // Recurses into the dict held by dst itself, so what dst already has there is kept and only
      // gaps are filled.
      MergeInto(it->second.MutableMap(), s.map());
    }
    // Stops here when dst already holds something and src brings a dict or a list; lists are not
    // joined.
    if (it != dst.end() && !Empty(it->second) && (s.is_map() || s.is_list())) continue;
    if (it == dst.end()) {
      dst.emplace(key, s);
    } else if (Empty(it->second)) {
      // Only an empty value is replaced. Merging {a: 2, b: "x", c: 3} into {a: 1, b: ""} leaves a
      // at 1, sets b to "x" and adds c.
      it->second = s;
    }
  }
}

}  // namespace

// Names a value's kind as Go's reflect package would, for the error texts of the list functions.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
      // Integers come in several widths, and the type name tells them apart.
      return v.TypeName();
    case Kind::kFloat:
      return "float64";
    case Kind::kComplex:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kObject:
      // Objects with fields count as Go structs, those without as pointers.
      return v.object().NumFields() > 0 ? "struct" : "ptr";
    case Kind::kFunc:
      return "func";
  }
  return "invalid";
}

bool DeepEqual(const Value& a, const Value& b) {
  // Kind and type name must agree before any contents are compared, so the code below can read
  // both sides the same way.
  if (a.kind() != b.kind() || a.TypeName() != b.TypeName()) return false;
  // An empty answer means the pair was not settled as scalars, and the comparison goes on by kind.
  if (std::optional<bool> same = texttemplate::SameScalar(a, b)) return *same;
  switch (a.kind()) {
    case Kind::kList: {
      const List& x = a.list();
      const List& y = b.list();
      // As with Go's DeepEqual, a nil list and an empty one are different.
      if (a.is_nil_list() != b.is_nil_list() || x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const Map& x = a.map();
      const Map& y = b.map();
      if (x.size() != y.size()) return false;
      // Walks both maps in step, which relies on both giving their keys in the same order. The
      // size check above lets the loop test only one end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !DeepEqual(i->second, j->second)) return false;
      }
      return true;
    }
    case Kind::kObject:
      return a.object().Equal(b.object());
    default:
      // Functions (Go's DeepEqual: equal only when both are nil).
      return false;
  }
}

void AddEncodeFuncs(texttemplate::FuncMap& m) {
  m["b64enc"] = MakeFunc([](std::string_view s) { return Base64Encode(s); });
  m["b64dec"] = MakeFunc([](std::string_view s) {
    auto out = Base64Decode(s);
    // Bad input does not fail the render: the error's text becomes the result, as in Sprig. b32dec
    // does the same, so "MY" yields "illegal base32 data at input byte 0".
    return out.ok() ? *out : out.error().message();
  });
  m["b32enc"] = MakeFunc([](std::string_view s) { return Base32Encode(s); });
  m["b32dec"] = MakeFunc([](std::string_view s) {
    auto out = Base32Decode(s);
    return out.ok() ? *out : out.error().message();
  });
  m["sha1sum"] = MakeFunc([](std::string_view s) { return HexDigest(s, EVP_sha1()); });
  m["sha256sum"] = MakeFunc([](std::string_view s) { return HexDigest(s, EVP_sha256()); });
  m["adler32sum"] = MakeFunc([](std::string_view s) { return std::to_string(Adler32(s)); });
  m["toJson"] = MakeFunc([](Value v) {
    auto out = ToJSON(v, true, "");
    // A value that cannot be written gives an empty string here and in toPrettyJson, while
    // toRawJson passes the error on and fails.
    return out.ok() ? *out : std::string();
  });
  m["toPrettyJson"] = MakeFunc([](Value v) {
    auto out = ToJSON(v, true, "  ");
    return out.ok() ? *out : std::string();
  });
  m["toRawJson"] = MakeFunc([](Value v) -> Result<std::string> { return ToJSON(v, false, ""); });
  m["fromJson"] = MakeFunc([](std::string_view s) { return FromJSON(s); });
}

void AddNumberFuncs(texttemplate::FuncMap& m) {
  m["int"] = MakeFunc([](Value v) { return ToInt64(v); });
  m["int64"] = MakeFunc([](Value v) { return Int64(ToInt64(v)); });
  m["float64"] = MakeFunc([](Value v) { return ToFloat64(v); });
  // The addition is unsigned so that the largest int64 wraps to the smallest, as in Go, instead of
  // overflowing.
  m["add1"] = MakeFunc(
      [](Value v) { return Int64(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(v)) + 1)); });
  m["max"] = MakeFunc([](Value a, Variadic<Value> rest) {
    // Each argument is turned into an integer before the comparison, so the max of 1.9 and 1 is 1.
    // min works alike.
    int64_t best = ToInt64(a);
    for (const Value& v : rest) best = std::max(best, ToInt64(v));
    return Int64(best);
  });
  m["min"] = MakeFunc([](Value a, Variadic<Value> rest) {
    int64_t best = ToInt64(a);
    for (const Value& v : rest) best = std::min(best, ToInt64(v));
    return Int64(best);
  });
  m["floor"] = MakeFunc([](Value v) { return std::floor(ToFloat64(v)); });
  m["ceil"] = MakeFunc([](Value v) { return std::ceil(ToFloat64(v)); });
  m["round"] =
      MakeFunc([](Value a, int64_t places, Variadic<double> opt) { return Round(a, places, opt); });
  // The step follows the sign of count, so until -3 gives 0, -1, -2 and until 0 an empty list.
  m["until"] = MakeFunc([](int64_t count) { return UntilStep(0, count, count < 0 ? -1 : 1); });
  m["untilStep"] = MakeFunc(
      [](int64_t start, int64_t stop, int64_t step) { return UntilStep(start, stop, step); });
}

void AddCollectFuncs(texttemplate::FuncMap& m) {
  m["list"] = MakeFunc([](Variadic<Value> v) { return List(v.begin(), v.end()); });
  m["first"] = ListFunc("Cannot find first on type ", [](const List& l) -> Result<Value> {
    // An empty list has no first element and gives nil instead of an error; last does the same.
    return l.empty() ? Value() : l.front();
  });
  m["last"] = ListFunc("Cannot find last on type ", [](const List& l) -> Result<Value> {
    return l.empty() ? Value() : l.back();
  });
  m["rest"] = ListFunc("Cannot find rest on type ", [](const List& l) -> Result<Value> {
    // Must be checked first, since begin() + 1 is not valid on an empty list. The result is a nil
    // list, which toJson writes as null.
    if (l.empty()) return Value::NilList("");
    return Value(List(l.begin() + 1, l.end()));
  });
  m["initial"] = ListFunc("Cannot find initial on type ", [](const List& l) -> Result<Value> {
    if (l.empty()) return Value::NilList("");
    return Value(List(l.begin(), l.end() - 1));
  });
  m["uniq"] = ListFunc("Cannot find uniq on type ", [](const List& l) -> Result<Value> {
    List out;
    for (const Value& e : l) {
      // The first of several equal elements stays, in its old place. Each element is compared with
      // all those kept so far, so the cost grows with the square of the length.
      if (!InList(out, e)) out.push_back(e);
    }
    return Value(std::move(out));
  });
  m["compact"] = ListFunc("Cannot compact on type ", [](const List& l) -> Result<Value> {
    List out;
    for (const Value& e : l) {
      if (!Empty(e)) out.push_back(e);
    }
    return Value(std::move(out));
  });
  m["append"] = MakeFunc([](Value l, Value v) -> Result<Value> {
    if (!l.is_list()) return NotAList("Cannot push on type ", l);
    // Works on a copy, so the list given keeps its length; prepend builds a new list too.
    List out(l.list());
    out.push_back(v);
    return Value(std::move(out));
  });
  m["prepend"] = MakeFunc([](Value l, Value v) -> Result<Value> {
    if (!l.is_list()) return NotAList("Cannot prepend on type ", l);
    List out;
    out.reserve(l.list().size() + 1);
    out.push_back(v);
    out.insert(out.end(), l.list().begin(), l.list().end());
    return Value(std::move(out));
  });
  m["concat"] = MakeFunc([](Variadic<Value> lists) -> Result<Value> {
    List out;
    for (const Value& l : lists) {
      // One argument that is not a list fails the whole call, even after others were gathered.
      if (!l.is_list()) return NotAList("Cannot concat type ", l, " as list");
      out.insert(out.end(), l.list().begin(), l.list().end());
    }
    // No arguments, or only empty lists, give a nil list, not an empty one.
    if (out.empty()) return Value::NilList("");
    return Value(std::move(out));
  });
  m["without"] = MakeFunc([](Value l, Variadic<Value> omit) -> Result<Value> {
    if (!l.is_list()) return NotAList("Cannot find without on type ", l);
    List omitted(omit.begin(), omit.end());
    List out;
    for (const Value& e : l.list()) {
      if (!InList(omitted, e)) out.push_back(e);
    }
    return Value(std::move(out));
  });
  m["has"] = MakeFunc([](Value needle, Value haystack) -> Result<bool> {
    // Nil holds nothing, so the answer is false; any other value that is not a list is an error.
    if (haystack.is_nil()) return false;
    if (!haystack.is_list()) return NotAList("Cannot find has on type ", haystack);
    return InList(haystack.list(), needle);
  });
  m["sortAlpha"] = MakeFunc([](Value v) { return SortAlpha(v); });

  // Dicts.
  m["dict"] = MakeFunc([](Variadic<Value> v) {
    Map d;
    // Arguments are read as key and value in turn. A last key without a value gets "", so "a" 1
    // "b" makes {a: 1, b: ""}, and a repeated key keeps its last value.
    for (size_t i = 0; i < v.size(); i += 2) {
      d.insert_or_assign(Strval(v[i]), i + 1 < v.size() ? v[i + 1] : Value(""));
    }
    return d;
  });
  m["hasKey"] = MakeFunc([](Map d, std::string_view key) { return d.find(key) != d.end(); });
  m["keys"] = MakeFunc([](Variadic<Map> dicts) {
    std::vector<std::string> out;
    // Keys are gathered dict by dict, so one found in two dicts is listed twice.
    for (const Map& d : dicts) {
      for (const auto& [key, v] : d) out.push_back(key);
    }
    return out;
  });
  m["values"] = MakeFunc([](Map d) {
    List out;
    out.reserve(d.size());
    for (const auto& [key, v] : d) out.push_back(v);
    return out;
  });
  m["pluck"] = MakeFunc([](std::string_view key, Variadic<Map> dicts) {
    List out;
    for (const Map& d : dicts) {
      // Dicts without the key are skipped, so positions in the result need not match those of the
      // arguments.
      if (auto it = d.find(key); it != d.end()) out.push_back(it->second);
    }
    return out;
  });
  m["pick"] = MakeFunc([](Map d, Variadic<std::string> keys) {
    Map out;
    for (const std::string& k : keys) {
      // Keys that d lacks are left out and not added as nil.
      if (auto it = d.find(k); it != d.end()) out.insert_or_assign(k, it->second);
    }
    return out;
  });
  m["omit"] = MakeFunc([](Map d, Variadic<std::string> keys) {
    // d is this function's own copy, so the caller's dict keeps its keys, unlike with unset.
    for (const std::string& k : keys) d.erase(k);
    return d;
  });
  // set, unset and merge change the dict they are given, as Go's maps do.
  m["set"] = Function(
      {Type::kMap, Type::kString, Type::kAny}, false,
      [](std::span<const Value> a) -> Result<Value> {
        // Refused before the map is touched, with the text of Go's own panic for this case.
        if (a[0].is_nil_map()) return Error("assignment to entry in nil map");
        a[0].MutableMap().insert_or_assign(std::string(a[1].str()), a[2]);
        // Hands back the dict it was given, so calls can be chained and other holders see the new
        // entry.
        return a[0];
      },
      "map[string]interface {}");
  // Built from Function directly, like set and merge, because it needs the argument value itself;
  // a Map parameter, as omit has, would change only a copy.
  m["unset"] = Function(
      {Type::kMap, Type::kString}, false,
      [](std::span<const Value> a) -> Result<Value> {
        auto& d = a[0].MutableMap();
        // A key that is not there leaves the dict as it was, without an error.
        if (auto it = d.find(a[1].str()); it != d.end()) d.erase(it);
        return a[0];
      },
      "map[string]interface {}");
  m["merge"] =
      Function({Type::kMap, Type::kMap}, true, [](std::span<const Value> a) -> Result<Value> {
        // mergo makes a map for a nil destination.
        Value out = a[0].is_nil_map() ? Value(Map()) : a[0];
        Map& dst = out.MutableMap();
        // Sources are merged from left to right and filled keys are kept, so the earliest source
        // with a non-empty value wins.
        for (size_t i = 1; i < a.size(); ++i) MergeInto(dst, a[i].map());
        return out;
      });
}

}  // namespace quillet::resource::template_::sprig

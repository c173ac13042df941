#include "resource/template/funcs/funcs_json.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/gofmt.h"
#include "util/strings.h"

namespace quillet::resource::template_ {
namespace {

using texttemplate::List;
using texttemplate::Map;
using texttemplate::Value;

constexpr size_t kMaxDepth = 10000;
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

// Go's quoting of the offending byte in scanner errors: the byte read as a
// code point, quoted as a Go character literal.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  util::AppendRune(&rune, c);
  std::string q = util::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

double ParseDouble(const std::string& literal) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(literal.c_str(), nullptr, c_locale);
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  // Parses the whole text as one JSON value; fails on a syntax error only.
  // A number that does not fit a float64 becomes nil and is reported by
  // convert_error().
  Result<Value> Decode() {
    Value top;
    if (Error err = ParseValue(&top); !err.ok()) return err;
    SkipSpace();
    if (pos_ < s_.size()) return Invalid(Byte(), "after top-level value");
    return top;
  }

  char first_kind() const { return firstKind_; }
  const Error& convert_error() const { return convertError_; }

 private:
  struct Frame {
    bool is_object;
    List list;
    Map map;
    std::string key;
  };

  int Cur() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  unsigned char Byte() const { return static_cast<unsigned char>(s_[pos_]); }
  static bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(Byte())) ++pos_;
  }

  // Go's scanner feeds a blank at the end of the input; states that refuse
  // a blank report it as the offending character.
  static Error Invalid(int c, std::string_view context) {
    return Error("invalid character " + QuoteChar(c < 0 ? ' ' : static_cast<unsigned char>(c)) +
                 " " + std::string(context));
  }

  // A whole value, containers handled with an explicit stack so that deep
  // nesting costs heap, not stack.
  Error ParseValue(Value* out) {
    std::vector<Frame> stack;
    while (true) {
      // Expecting the beginning of a value.
      SkipSpace();
      int c = Cur();
      if (c < 0) return Error(kUnexpectedEnd);
      if (firstKind_ == 0) firstKind_ = static_cast<char>(c);
      Value v;
      bool have_value = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > kMaxDepth) return Invalid(c, "exceeded max depth");
        ++pos_;
        stack.push_back(Frame{c == '{', {}, {}, {}});
        SkipSpace();
        int d = Cur();
        if (d < 0) return Error(kUnexpectedEnd);
        if (c == '{') {
          if (d == '}') {
            ++pos_;
            v = Value(std::move(stack.back().map));
            stack.pop_back();
          } else {
            if (Error err = ParseKey(&stack.back().key); !err.ok()) return err;
            have_value = false;
          }
        } else if (d == ']') {
          ++pos_;
          v = Value(std::move(stack.back().list));
          stack.pop_back();
        } else {
          have_value = false;
        }
      } else if (Error err = ParseScalar(&v); !err.ok()) {
        return err;
      }
      if (!have_value) continue;
      // A value is complete: store it in its container, closing containers
      // as far as their ends follow.
      while (true) {
        if (stack.empty()) {
          *out = std::move(v);
          return Error::None();
        }
        Frame& f = stack.back();
        if (f.is_object) {
          f.map.insert_or_assign(std::move(f.key), std::move(v));
        } else {
          f.list.push_back(std::move(v));
        }
        SkipSpace();
        int d = Cur();
        if (d < 0) return Error(kUnexpectedEnd);
        ++pos_;
        if (d == ',') {
          if (f.is_object) {
            SkipSpace();
            if (Cur() < 0) return Error(kUnexpectedEnd);
            if (Error err = ParseKey(&f.key); !err.ok()) return err;
          }
          break;  // the next element
        }
        if (d == (f.is_object ? '}' : ']')) {
          v = f.is_object ? Value(std::move(f.map)) : Value(std::move(f.list));
          stack.pop_back();
          continue;
        }
        return Invalid(d, f.is_object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object key and the colon after it; pos_ is at the key's quote.
  Error ParseKey(std::string* key) {
    if (Cur() != '"') return Invalid(Cur(), "looking for beginning of object key string");
    ++pos_;
    if (Error err = ParseStringBody(key); !err.ok()) return err;
    SkipSpace();
    int c = Cur();
    if (c < 0) return Error(kUnexpectedEnd);
    if (c != ':') return Invalid(c, "after object key");
    ++pos_;
    return Error::None();
  }

  Error ParseScalar(Value* out) {
    int c = Cur();
    if (c == '"') {
      ++pos_;
      std::string text;
      if (Error err = ParseStringBody(&text); !err.ok()) return err;
      *out = Value(std::move(text));
      return Error::None();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
    if (c == 't') return ParseLiteral("true", Value(true), out);
    if (c == 'f') return ParseLiteral("false", Value(false), out);
    if (c == 'n') return ParseLiteral("null", Value(), out);
    return Invalid(c, "looking for beginning of value");
  }

  Error ParseLiteral(std::string_view word, Value v, Value* out) {
    for (size_t k = 1; k < word.size(); ++k) {
      ++pos_;
      if (Cur() != word[k]) {
        return Invalid(Cur(), "in literal " + std::string(word) + " (expecting " +
                                  QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    ++pos_;
    *out = std::move(v);
    return Error::None();
  }

  Error ParseNumber(Value* out) {
    const size_t start = pos_;
    auto digits = [&] {
      while (Cur() >= '0' && Cur() <= '9') ++pos_;
    };
    if (Cur() == '-') {
      ++pos_;
      if (Cur() < '0' || Cur() > '9') return Invalid(Cur(), "in numeric literal");
    }
    if (Cur() == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (Cur() == '.') {
      ++pos_;
      if (Cur() < '0' || Cur() > '9')
        return Invalid(Cur(), "after decimal point in numeric literal");
      digits();
    }
    if (Cur() == 'e' || Cur() == 'E') {
      ++pos_;
      if (Cur() == '+' || Cur() == '-') ++pos_;
      if (Cur() < '0' || Cur() > '9') return Invalid(Cur(), "in exponent of numeric literal");
      digits();
    }
    std::string literal(s_.substr(start, pos_ - start));
    double d = ParseDouble(literal);
    if (std::isinf(d)) {
      if (convertError_.ok()) {
        convertError_ =
            Error("json: cannot unmarshal number " + literal + " into Go value of type float64");
      }
      *out = Value();
      return Error::None();
    }
    *out = Value(d);
    return Error::None();
  }

  // Reads four hex digits of a \u escape; -1 when they are not there, with
  // the error set.
  int32_t ReadHex4(Error* err) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexValue(Cur());
      if (h < 0) {
        *err = Invalid(Cur(), "in \\u hexadecimal character escape");
        return -1;
      }
      v = v << 4 | h;
      ++pos_;
    }
    return v;
  }

  // The text of a string after its opening quote, through the closing one.
  Error ParseStringBody(std::string* out) {
    while (true) {
      int c = Cur();
      if (c < 0) return Error(kUnexpectedEnd);
      if (c == '"') {
        ++pos_;
        return Error::None();
      }
      if (c < 0x20) return Invalid(c, "in string literal");
      if (c == '\\') {
        ++pos_;
        int e = Cur();
        switch (e) {
          case '"':
            *out += '"';
            break;
          case '\\':
            *out += '\\';
            break;
          case '/':
            *out += '/';
            break;
          case 'b':
            *out += '\b';
            break;
          case 'f':
            *out += '\f';
            break;
          case 'n':
            *out += '\n';
            break;
          case 'r':
            *out += '\r';
            break;
          case 't':
            *out += '\t';
            break;
          case 'u': {
            ++pos_;
            Error err;
            int32_t r = ReadHex4(&err);
            if (r < 0) return err;
            if (r >= 0xD800 && r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              // A surrogate pair when a low surrogate follows; otherwise the
              // lone surrogate is replaced and the next escape read alone.
              size_t save = pos_;
              pos_ += 2;
              int32_t r2 = ReadHex4(&err);
              if (r2 < 0) return err;
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              } else {
                r = 0xFFFD;
                pos_ = save;
              }
            } else if (r >= 0xD800 && r < 0xE000) {
              r = 0xFFFD;
            }
            util::AppendRune(out, static_cast<char32_t>(r));
            continue;  // pos_ is already past the escape
          }
          default:
            return Invalid(e, "in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      int w = 0;
      char32_t r = util::DecodeRune(s_, pos_, &w);
      if (r == 0xFFFD && w == 1) {
        util::AppendRune(out, 0xFFFD);
      } else {
        out->append(s_.substr(pos_, static_cast<size_t>(w)));
      }
      pos_ += static_cast<size_t>(w);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  char firstKind_ = 0;  // first byte of the top-level value
  Error convertError_;  // the first number that does not fit a float64
};

std::string_view KindWord(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Result<Value> DecodeAs(std::string_view text, char want, std::string_view go_type) {
  // As in Go, the text is checked as a whole first; then a mismatched
  // top-level value is reported before anything inside it.
  Decoder d(text);
  Result<Value> v = d.Decode();
  if (!v.ok()) return v;
  if (d.first_kind() != want) {
    return Error("json: cannot unmarshal " + std::string(KindWord(d.first_kind())) +
                 " into Go value of type " + std::string(go_type));
  }
  if (!d.convert_error().ok()) return d.convert_error();
  return v;
}

}  // namespace

Result<Value> DecodeJSONObject(std::string_view text) {
  return DecodeAs(text, '{', "map[string]interface {}");
}

Result<Value> DecodeJSONArray(std::string_view text) {
  return DecodeAs(text, '[', "[]interface {}");
}

}  // namespace quillet::resource::template_

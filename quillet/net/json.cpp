#include "net/json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/strings.h"

namespace quillet::net {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The digits are not checked here, and AppendSorted writes them without quotes, so bad text would
// give invalid JSON. They share text_ with strings; only kind_ tells the two apart.
JsonValue JsonValue::Number(std::string digits) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(digits);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Linear search that returns the first match. The pointer leads into members_, so it is good only
// while this value lives and its member list is not changed.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members_) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string_view JsonValue::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "list";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {

// Builds a JsonValue tree from SAX events with an explicit stack.
class TreeBuilder : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return Add(JsonValue::Null()); }
  bool boolean(bool val) override { return Add(JsonValue::Bool(val)); }
  bool number_integer(number_integer_t val) override {
    return Add(JsonValue::Number(std::to_string(val)));
  }
  bool number_unsigned(number_unsigned_t val) override {
    return Add(JsonValue::Number(std::to_string(val)));
  }
  // The parsed double is ignored and the source text kept, so 1.10 stays 1.10. Integers too large
  // for 64 bits also arrive here and so keep all their digits.
  bool number_float(number_float_t, const string_t& s) override {
    return Add(JsonValue::Number(s));
  }
  bool string(string_t& val) override { return Add(JsonValue::String(std::move(val))); }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) override { return Open(JsonValue::Object()); }
  bool key(string_t& val) override {
    // Parked in the frame until the member's value is complete; a nested container pushes its own
    // frame and so cannot overwrite it.
    stack_.back().key = std::move(val);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonValue::Array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& ex) override {
    // The last token is deliberately not quoted: it may be part of a secret.
    if (std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
      error_ = "unexpected end of JSON input";
    } else {
      // The position counts characters read, including the offending one: in [1,x] it is 4 at the
      // x, which gives offset 3. Zero is kept from wrapping round.
      error_ = "invalid JSON at offset " + std::to_string(position > 0 ? position - 1 : 0);
    }
    return false;
  }

  // Call once, after the parse, as it moves the root out. The error is looked at first because a
  // root may already be complete when the parse fails, as with text after the document.
  Result<JsonValue> Finish(bool ok) {
    if (!error_.empty()) return Error(error_);
    if (!ok || !done_) return Error("invalid JSON");
    return std::move(root_);
  }

 private:
  struct Frame {
    JsonValue value;
    std::string key;                                // the pending member name
    std::unordered_map<std::string, size_t> index;  // member name -> position
  };

  bool Open(JsonValue container) {
    // Checked before the push: with 1000 containers open, the next one is refused. This also
    // bounds the recursion of AppendSorted for parsed documents.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool Close() {
    // The value is moved out before the pop destroys its frame; after the pop, the top of the
    // stack is the parent that Add must fill.
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(done));
  }

  // Places a finished value: as the root when nothing is open, else in the innermost container.
  // Only arrays and objects are ever opened, so whatever is not an array is an object with a
  // pending key.
  bool Add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.items().push_back(std::move(v));
      return true;
    }
    // The index keeps positions, not pointers, since the member vector may move as it grows. For
    // {"a":1,"b":2,"a":3} it holds a at 0 and b at 1; the second a finds 0 and replaces the value
    // there, giving a:3, b:2. The key is copied into the index here, so it can be moved below.
    auto [it, inserted] = top.index.emplace(top.key, top.value.members().size());
    if (inserted) {
      top.value.members().emplace_back(std::move(top.key), std::move(v));
    } else {
      top.value.members()[it->second].second = std::move(v);  // the last one wins
    }
    return true;
  }

  std::vector<Frame> stack_;
  JsonValue root_;
  bool done_ = false;
  std::string error_;
};

void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int width = 0;
    char32_t r = util::DecodeRune(s, i, &width);
    // The width tells a decoding error from a genuine U+FFFD in the text, which takes three bytes
    // in UTF-8 and is copied unchanged below.
    if (r == 0xFFFD && width == 1) {
      out->append("\\ufffd");  // an invalid byte
    } else if (r == 0x2028 || r == 0x2029) {
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, static_cast<size_t>(width)));
    }
    i += static_cast<size_t>(width);
  }
  out->push_back('"');
}

void AppendSorted(std::string* out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out->append("null");
      return;
    case JsonValue::Kind::kBool:
      out->append(v.boolean() ? "true" : "false");
      return;
    case JsonValue::Kind::kNumber:
      out->append(v.text());
      return;
    case JsonValue::Kind::kString:
      AppendQuoted(out, v.text());
      return;
    case JsonValue::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const JsonValue& item : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        AppendSorted(out, item);
      }
      out->push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      // Sorts pointers, so the const value keeps its document order and no subtree is copied.
      // Names compare by byte, so "Z" comes before "a".
      std::vector<const JsonValue::Member*> order;
      order.reserve(v.members().size());
      for (const auto& m : v.members()) order.push_back(&m);
      std::sort(order.begin(), order.end(),
                [](const JsonValue::Member* a, const JsonValue::Member* b) {
                  return a->first < b->first;
                });
      out->push_back('{');
      bool first = true;
      for (const JsonValue::Member* m : order) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuoted(out, m->first);
        out->push_back(':');
        AppendSorted(out, m->second);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  TreeBuilder builder;
  // Syntax errors reach the builder's parse_error instead of being thrown. False also comes back
  // when a handler stops the parse, as at the depth limit.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.Finish(ok);
}

nlohmann::json ParseJsonTree(std::string_view text) {
  bool too_deep = false;
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json tree = nlohmann::json::parse(text, limit, false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return tree;
}

std::string ToSortedJson(const JsonValue& value) {
  std::string out;
  AppendSorted(&out, value);
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

Result<double> NumberAsDouble(const JsonValue& number) {
  const std::string& s = number.text();
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Three ways to fail: nothing was read, as for a null whose text is empty; something follows the
  // number, as in 12x; or the value is too large, as 1e400, which strtod returns as infinity.
  if (end == s.c_str() || *end != '\0' || std::isinf(d)) {
    return Error("json: number " + s + " is out of range");
  }
  return d;
}

}  // namespace quillet::net

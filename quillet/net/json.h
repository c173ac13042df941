// JSON documents from HTTP backends, read into a generic tree that keeps
// every number as the exact text the server sent, and written back as
// compact JSON with object members sorted by name.
//
// The reader runs on nlohmann-json's SAX interface, so no number is ever
// rounded through a double. Object members keep their document order; a name
// that appears twice keeps its first position and its last value. Nesting is
// limited to kMaxJsonDepth levels so that hostile input cannot exhaust the
// stack (the writer, a tree's destructor and the backends that flatten a
// tree recurse per level). Parse errors never quote the input, which may hold secrets.
//
// All functions are pure and thread-safe; a JsonValue is a plain value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillet::net {

constexpr int kMaxJsonDepth = 1000;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  static JsonValue Null() { return JsonValue(); }
  static JsonValue Bool(bool b);
  static JsonValue Number(std::string digits);  // digits must be a valid JSON number
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> items = {});
  static JsonValue Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The text of a string, or the exact digits of a number.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The member of that name of an object, or null when absent or not an object.
  const JsonValue* Find(std::string_view name) const;

  // "null", "boolean", "number", "string", "list" or "object": the names
  // the daemon uses when it reports a value of an unsupported type.
  std::string_view TypeName() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Decodes one JSON document. Errors read "unexpected end of JSON input" or
// "invalid JSON at offset N".
Result<JsonValue> ParseJson(std::string_view text);

// A JSON answer as an nlohmann tree, for the clients whose requests and
// answers are such trees (the AWS services): a document that does not parse,
// or that nests deeper than kMaxJsonDepth, gives a discarded value
// (is_discarded()), as nlohmann::json::parse(text, nullptr, false) gives for
// a syntax error. nlohmann parses and frees a tree without recursion, but
// copies and dump() recurse per level, so every tree from outside is bounded.
nlohmann::json ParseJsonTree(std::string_view text);

// Compact JSON: object members in ascending byte order of their names, no
// white space, numbers as stored, and <, >, & (and U+2028, U+2029) escaped as
// \u003c, \u003e, \u0026 (\u2028, \u2029) so the text is safe inside HTML.
std::string ToSortedJson(const JsonValue& value);

// The JSON string literal for s, escaped as ToSortedJson does.
std::string JsonQuote(std::string_view s);

// The number's text as a double; fails when it is out of a double's range.
Result<double> NumberAsDouble(const JsonValue& number);

}  // namespace quillet::net

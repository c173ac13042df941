#include "backends/file/client.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "backends/key_map_log.h"
#include "keystore/store.h"
#include "log/log.h"
#include "util/filelookup.h"
#include "util/floatfmt.h"
#include "util/slashpath.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::backends::file {
namespace {

// Documents nested deeper than this are refused rather than walked.
constexpr int kMaxDepth = 10000;
// Aliases can make a small YAML document expand enormously; a walk that
// visits more nodes than this is refused.
constexpr size_t kMaxNodes = size_t{1} << 24;

std::string TooDeep() { return "nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::string Join(const std::string& key, std::string_view name) {
  return util::JoinPath(key, name);
}

// ---- JSON ----

// Walks with a stack of its own rather than by recursion: documents may
// nest thousands of levels deep, and the walk runs on threads with ordinary
// stacks.
Error WalkJSON(const nlohmann::json& root, ValueMap& vars) {
  struct Pending {
    const nlohmann::json* node;
    std::string key;
    int depth;
  };
  std::vector<Pending> pending;
  pending.push_back({&root, "/", 0});
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    const nlohmann::json& node = *p.node;
    if (p.depth > kMaxDepth) return Error("json: " + TooDeep());
    switch (node.type()) {
      case nlohmann::json::value_t::object:
        for (const auto& [name, value] : node.items()) {
          pending.push_back({&value, Join(p.key, name), p.depth + 1});
        }
        break;
      case nlohmann::json::value_t::array: {
        size_t i = 0;
        for (const auto& value : node) {
          pending.push_back({&value, Join(p.key, std::to_string(i++)), p.depth + 1});
        }
        break;
      }
      case nlohmann::json::value_t::string:
        vars[p.key] = node.get<std::string>();
        break;
      case nlohmann::json::value_t::boolean:
        vars[p.key] = node.get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        vars[p.key] = util::FormatFloatPlain(static_cast<double>(node.get<int64_t>()));
        break;
      case nlohmann::json::value_t::number_unsigned:
        vars[p.key] = util::FormatFloatPlain(static_cast<double>(node.get<uint64_t>()));
        break;
      case nlohmann::json::value_t::number_float:
        vars[p.key] = util::FormatFloatPlain(node.get<double>());
        break;
      default:
        break;  // null stores nothing
    }
  }
  return Error();
}

std::string JSONTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// ---- error texts ----
//
// Decoding errors name the place (line and column), never the content:
// data files hold passwords and keys, and errors end up in the log. So the
// parsers' own messages are only passed on in forms known to hold no
// content.

// "line L, column C" of the byte at offset (both counted from 1).
std::string Position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Offset of the bracket that opens level limit + 1 of a JSON text; the end
// of the text when there is none.
size_t NestingOffset(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The description of a JSON parse error without the text the parser had
// read ("...; last read: '<text>'"): "syntax error while parsing value -
// invalid string: forbidden character after backslash".
std::string JSONErrorText(const nlohmann::json::exception& e) {
  if (e.id == 406) return "number overflow";  // its message quotes the number
  if (e.id != 101) return "syntax error";
  std::string_view msg = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <description>"
  size_t column = msg.find(", column ");
  size_t start = column == std::string_view::npos ? column : msg.find(": ", column);
  if (start == std::string_view::npos) return "syntax error";
  std::string_view desc = msg.substr(start + 2);
  size_t last_read = desc.find("; last read: '");
  if (last_read == std::string_view::npos) return std::string(desc);
  std::string out(desc.substr(0, last_read));
  // What was expected instead comes after the quoted text; it is one of the
  // parser's token names.
  static const char* const kTokens[] = {"true literal",
                                        "false literal",
                                        "null literal",
                                        "string literal",
                                        "number literal",
                                        "'['",
                                        "'{'",
                                        "']'",
                                        "'}'",
                                        "':'",
                                        "','",
                                        "end of input",
                                        "'[', '{', or a literal"};
  for (const char* t : kTokens) {
    std::string expected = std::string("'; expected ") + t;
    if (msg.size() >= expected.size() && msg.substr(msg.size() - expected.size()) == expected) {
      out += expected.substr(1);
      break;
    }
  }
  return out;
}

// Builds the document as nlohmann's own DOM parser does, refusing nesting
// deeper than kMaxDepth and keeping where a syntax error was met.
class JSONBuilder {
 public:
  using json = nlohmann::json;
  explicit JSONBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    offset_ = position > 0 ? position - 1 : 0;
    error_ = JSONErrorText(e);
    return false;
  }

  // The error once parsing has failed.
  std::string Error(std::string_view text) const {
    if (too_deep_) {
      return "json: " + Position(text, NestingOffset(text, kMaxDepth)) + ": " + TooDeep();
    }
    return "json: " + Position(text, offset_) + ": " + error_;
  }

 private:
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  size_t offset_ = 0;
  std::string error_;
};

// yaml-cpp's parser messages, as it words them. Those that end in ": " are
// followed by content of the document there, which is left out.
std::string YAMLErrorText(const std::string& msg) {
  namespace M = YAML::ErrorMsg;
  static const char* const kMessages[] = {
      M::YAML_DIRECTIVE_ARGS,
      M::YAML_VERSION,
      M::YAML_MAJOR_VERSION,
      M::REPEATED_YAML_DIRECTIVE,
      M::TAG_DIRECTIVE_ARGS,
      M::REPEATED_TAG_DIRECTIVE,
      M::CHAR_IN_TAG_HANDLE,
      M::TAG_WITH_NO_SUFFIX,
      M::END_OF_VERBATIM_TAG,
      M::END_OF_MAP,
      M::END_OF_MAP_FLOW,
      M::END_OF_SEQ,
      M::END_OF_SEQ_FLOW,
      M::MULTIPLE_TAGS,
      M::MULTIPLE_ANCHORS,
      M::MULTIPLE_ALIASES,
      M::ALIAS_CONTENT,
      M::INVALID_HEX,
      M::INVALID_UNICODE,
      M::INVALID_ESCAPE,
      M::UNKNOWN_TOKEN,
      M::DOC_IN_SCALAR,
      M::EOF_IN_SCALAR,
      M::CHAR_IN_SCALAR,
      M::TAB_IN_INDENTATION,
      M::FLOW_END,
      M::BLOCK_ENTRY,
      M::MAP_KEY,
      M::MAP_VALUE,
      M::ALIAS_NOT_FOUND,
      M::ANCHOR_NOT_FOUND,
      M::CHAR_IN_ALIAS,
      M::CHAR_IN_ANCHOR,
      M::ZERO_INDENT_IN_BLOCK,
      M::CHAR_IN_BLOCK,
      M::AMBIGUOUS_ANCHOR,
      M::UNKNOWN_ANCHOR,
      M::INVALID_NODE,
      M::INVALID_SCALAR,
      M::KEY_NOT_FOUND,
      M::BAD_CONVERSION,
      M::BAD_DEREFERENCE,
      M::BAD_SUBSCRIPT,
      M::BAD_PUSHBACK,
      M::BAD_INSERT,
      M::UNMATCHED_GROUP_TAG,
      M::UNEXPECTED_END_SEQ,
      M::UNEXPECTED_END_MAP,
      M::SINGLE_QUOTED_CHAR,
      M::INVALID_ANCHOR,
      M::INVALID_ALIAS,
      M::INVALID_TAG,
      M::BAD_FILE,
  };
  for (const char* known : kMessages) {
    std::string_view k = known;
    if (msg.compare(0, k.size(), k) != 0) continue;
    if (util::HasSuffix(k, ": ")) k.remove_suffix(2);
    return std::string(k);
  }
  return "invalid document";
}

// "yaml: line L, column C: <message>" for an error at mark.
std::string YAMLError(const YAML::Mark& mark, const std::string& message) {
  if (mark.is_null() || mark.line < 0) return "yaml: " + message;
  return "yaml: line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": " + message;
}

// ---- YAML ----

enum class ScalarKind { kString, kNull, kBool, kInt, kTooBig, kFloat };

struct Scalar {
  ScalarKind kind = ScalarKind::kString;
  std::string text;  // the stored form
};

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// Go's strconv.ParseInt/ParseUint with base 0 (the underscores are already
// gone): an optional sign, then "0x", "0o", "0b", a leading "0" for octal,
// or decimal.
bool ParseInteger(std::string_view s, bool allow_sign, bool* negative, uint64_t* magnitude) {
  *negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return false;
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      if (s.empty()) return false;
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *magnitude = n;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  *out = v;  // overflow gives ±Inf as Go's ParseFloat does (with an error we ignore)
  return errno == 0 || errno == ERANGE;
}

// Types a plain scalar by the YAML 1.1 rules.
Scalar ResolvePlain(const std::string& in) {
  if (IsOneOf(in, {"", "~", "null", "Null", "NULL"})) return {ScalarKind::kNull, ""};
  if (IsOneOf(in, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return {ScalarKind::kBool, "true"};
  }
  if (IsOneOf(in, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return {ScalarKind::kBool, "false"};
  }
  if (IsOneOf(in, {".nan", ".NaN", ".NAN"})) return {ScalarKind::kFloat, "NaN"};
  if (IsOneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return {ScalarKind::kFloat, "+Inf"};
  }
  if (IsOneOf(in, {"-.inf", "-.Inf", "-.INF"})) return {ScalarKind::kFloat, "-Inf"};

  const char c = in[0];
  if (c == '.') {
    double f;
    if (IsYAMLStyleFloat(in) && ParseDouble(in, &f)) {
      return {ScalarKind::kFloat, util::FormatFloatPlain(f)};
    }
    return {ScalarKind::kString, in};
  }
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    std::string plain;
    for (char ch : in) {
      if (ch != '_') plain += ch;
    }
    bool negative = false;
    uint64_t n = 0;
    if (ParseInteger(plain, true, &negative, &n)) {
      if (!negative && n <= static_cast<uint64_t>(INT64_MAX)) {
        return {ScalarKind::kInt, std::to_string(n)};
      }
      if (negative && n <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return {ScalarKind::kInt, n == 0 ? "0" : "-" + std::to_string(n)};
      }
      if (!negative) return {ScalarKind::kTooBig, ""};
    }
    double f;
    if (IsYAMLStyleFloat(plain) && ParseDouble(plain, &f)) {
      return {ScalarKind::kFloat, util::FormatFloatPlain(f)};
    }
  }
  return {ScalarKind::kString, in};
}

constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";

Scalar ResolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& value = node.Scalar();
  if (tag == "!" || tag == std::string(kYAMLTagPrefix) + "str" ||
      tag == std::string(kYAMLTagPrefix) + "binary") {
    return {ScalarKind::kString, value};
  }
  if (tag == "?" || tag.empty() || util::HasPrefix(tag, kYAMLTagPrefix)) return ResolvePlain(value);
  return {ScalarKind::kString, value};  // an application tag: the text as written
}

struct YAMLWalk {
  ValueMap& vars;
  size_t visited = 0;

  Error Walk(const YAML::Node& node, const std::string& key, int depth) {
    if (depth > kMaxDepth) return Error("yaml: " + TooDeep());
    if (++visited > kMaxNodes) return Error("yaml: document contains excessive aliasing");
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return WalkMap(node, key, depth);
      case YAML::NodeType::Sequence: {
        size_t i = 0;
        for (const auto& el : node) {
          if (Error err = Walk(el, Join(key, std::to_string(i++)), depth + 1); !err.ok())
            return err;
        }
        return Error();
      }
      case YAML::NodeType::Scalar: {
        Scalar s = ResolveScalar(node);
        if (s.kind != ScalarKind::kNull && s.kind != ScalarKind::kTooBig) vars[key] = s.text;
        return Error();
      }
      default:
        return Error();  // null, undefined
    }
  }

  // Merge keys ("<<") bring in the members of another mapping; the
  // mapping's own members win, and among merged mappings the earlier one.
  Error WalkMap(const YAML::Node& node, const std::string& key, int depth) {
    for (const auto& member : node) {
      const YAML::Node& k = member.first;
      if (k.IsScalar() && k.Scalar() == "<<" && k.Tag() != "!") {
        const YAML::Node& v = member.second;
        if (v.IsMap()) {
          if (Error err = WalkMap(v, key, depth + 1); !err.ok()) return err;
        } else if (v.IsSequence()) {
          for (size_t i = v.size(); i-- > 0;) {
            if (v[i].IsMap()) {
              if (Error err = WalkMap(v[i], key, depth + 1); !err.ok()) return err;
            }
          }
        }
      }
    }
    for (const auto& member : node) {
      const YAML::Node& k = member.first;
      if (!k.IsScalar()) continue;  // a mapping or list used as a key has no path
      if (k.Scalar() == "<<" && k.Tag() != "!") continue;
      if (Error err = Walk(member.second, Join(key, k.Scalar()), depth + 1); !err.ok()) return err;
    }
    return Error();
  }
};

std::string YAMLKindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      return "!!str";  // its text stays out of the message
    default:
      return "!!unknown";
  }
}

}  // namespace

Error readJSON(std::string_view text, ValueMap& vars) {
  nlohmann::json doc;
  JSONBuilder builder(doc);
  bool parsed;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return Error("json: " + JSONErrorText(e));
  }
  if (!parsed) return Error(builder.Error(text));
  if (!doc.is_object()) {
    return Error("json: cannot unmarshal " + JSONTypeName(doc) +
                 " into Go value of type map[string]interface {}");
  }
  return WalkJSON(doc, vars);
}

Error readYAML(std::string_view text, ValueMap& vars) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own limit, which it reports as "bad file".
    return Error(
        YAMLError(e.mark, "nested deeper than " + std::to_string(e.depth() - 1) + " levels"));
  } catch (const YAML::Exception& e) {
    return Error(YAMLError(e.mark, YAMLErrorText(e.msg)));
  } catch (const std::exception& e) {
    return Error("yaml: cannot parse the document");
  }
  if (doc.IsNull() || !doc.IsDefined()) return Error();
  if (doc.IsScalar() && ResolveScalar(doc).kind == ScalarKind::kNull) return Error();
  if (!doc.IsMap()) {
    return Error("yaml: unmarshal errors:\n  line " + std::to_string(doc.Mark().line + 1) +
                 ": cannot unmarshal " + YAMLKindName(doc) + " into map[string]interface {}");
  }
  YAMLWalk walk{vars};
  try {
    return walk.Walk(doc, "/", 0);
  } catch (const YAML::Exception& e) {
    return Error(YAMLError(e.mark, YAMLErrorText(e.msg)));
  }
}

Error readFile(const std::string& path, ValueMap& vars) {
  Result<std::string> read = util::ReadWholeFile(path);
  if (!read.ok()) return read.error();
  const std::string& text = *read;
  const std::string base = util::BasePath(path);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  Error err;
  if (ext == ".json") {
    err = readJSON(text, vars);
  } else if (ext == ".yml" || ext == ".yaml" || ext.empty()) {
    err = readYAML(text, vars);
  } else {
    return Error("Invalid file extentsion. YAML or JSON only.");
  }
  if (!err.ok()) return Error(path + ": " + err.message());
  return Error();
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  std::vector<std::string> paths;
  for (const auto& p : filepath_) {
    auto found = util::RecursiveLookup(p, filter_, false, keystore::MatchGlob);
    if (!found.ok()) return found.error();
    paths.insert(paths.end(), found->begin(), found->end());
  }

  ValueMap vars;
  for (const auto& p : paths) {
    if (Error err = readFile(p, vars); !err.ok()) return err;
  }

  for (auto it = vars.begin(); it != vars.end();) {
    bool wanted = false;
    for (const auto& k : keys) {
      if (util::HasPrefix(it->first, k)) {
        wanted = true;
        break;
      }
    }
    it = wanted ? std::next(it) : vars.erase(it);
  }

  LogKeyMap(vars);
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string&, const std::vector<std::string>&,
                                     uint64_t waitIndex, std::stop_token stop) {
  if (waitIndex == 0) {
    // The watches go in place before the caller's first read, so that a
    // change made while it renders is reported by its next call. A failure
    // is reported by that call too.
    (void)watcher_.Start();
    return uint64_t{1};
  }
  return watcher_.Wait(waitIndex, stop);
}

}  // namespace quillet::backends::file

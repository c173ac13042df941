#include "backends/file/readers.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "util/floatfmt.h"
#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::backends::file {
namespace {

std::string TooDeep() { return "nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::string Join(const std::string& key, std::string_view name) {
  return util::JoinPath(key, name);
}

// Stores the values of one document into vars and counts the bytes of
// what it stores, keys and values, against kMaxFlatBytes.
class Flattened {
 public:
  explicit Flattened(ValueMap& vars) : vars_(vars) {}

  // Stores value under key; false once the document has stored too much.
  bool Store(const std::string& key, std::string value) {
    bytes_ += key.size() + value.size();
    if (bytes_ > kMaxFlatBytes) return false;
    vars_[key] = std::move(value);
    return true;
  }
  // The refusal of a document that stored too much.
  static std::string TooMuch() {
    return "the keys and values stored would take more than " + std::to_string(kMaxFlatBytes) +
           " bytes";
  }

 private:
  ValueMap& vars_;
  size_t bytes_ = 0;
};

// ---- JSON ----

// Walks with a stack of its own rather than by recursion: documents may
// nest thousands of levels deep, and the walk runs on threads with ordinary
// stacks.
Error WalkJSON(const nlohmann::json& root, ValueMap& vars) {
  Flattened out(vars);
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
    bool stored = true;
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
        stored = out.Store(p.key, node.get<std::string>());
        break;
      case nlohmann::json::value_t::boolean:
        stored = out.Store(p.key, node.get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::number_integer:
        stored = out.Store(p.key, util::FormatFloatPlain(static_cast<double>(node.get<int64_t>())));
        break;
      case nlohmann::json::value_t::number_unsigned:
        stored =
            out.Store(p.key, util::FormatFloatPlain(static_cast<double>(node.get<uint64_t>())));
        break;
      case nlohmann::json::value_t::number_float:
        stored = out.Store(p.key, util::FormatFloatPlain(node.get<double>()));
        break;
      default:
        break;  // null stores nothing
    }
    if (!stored) return Error("json: " + Flattened::TooMuch());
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
    if (tooDeep_) {
      return "json: " + Position(text, NestingOffset(text, kMaxDepth)) + ": " + TooDeep();
    }
    return "json: " + Position(text, offset_) + ": " + error_;
  }

 private:
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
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

Scalar ResolveScalar(const std::string& tag, const std::string& value) {
  if (tag == "!" || tag == std::string(kYAMLTagPrefix) + "str" ||
      tag == std::string(kYAMLTagPrefix) + "binary") {
    return {ScalarKind::kString, value};
  }
  if (tag == "?" || tag.empty() || util::HasPrefix(tag, kYAMLTagPrefix)) return ResolvePlain(value);
  return {ScalarKind::kString, value};  // an application tag: the text as written
}

// A YAML document as a graph: yaml-cpp's parser events, with each alias
// made a second reference to the node it names. An alias can only name a
// node that came before it; naming one that is still open (the alias is
// inside it) would close a cycle, and is refused then and there. So the
// graph has no cycles, and each node's size with its aliases expanded is
// known when it closes. A refused document keeps its first refusal and the
// graph takes no further events (the parser reads on to the end of the
// text, which costs no more than reading it).
class YAMLGraph : public YAML::EventHandler {
 public:
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMap };
  struct Node {
    Kind kind = Kind::kNull;
    bool open = false;               // a collection whose end has not come yet
    std::string tag;                 // of a scalar
    std::string value;               // of a scalar
    std::vector<uint32_t> children;  // a sequence's items; a map's keys and values in turn
    uint64_t expanded = 1;           // nodes the walk visits here, aliases expanded
  };

  // Why the document is refused, and where.
  struct Refusal {
    YAML::Mark mark;
    std::string message;
  };
  const std::optional<Refusal>& refused() const { return refused_; }

  const Node& node(uint32_t i) const { return nodes_[i]; }
  bool empty() const { return !rootSet_; }
  uint32_t root() const { return root_; }
  const YAML::Mark& root_mark() const { return rootMark_; }

  // Whether a map's key is the merge key "<<" (plain or tagged, not "!").
  bool IsMergeKey(uint32_t key) const {
    const Node& k = nodes_[key];
    return k.kind == Kind::kScalar && k.value == "<<" && k.tag != "!";
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (refused_) return;
    Add(mark, New(Kind::kNull, anchor));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (refused_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      refused_ = Refusal{mark, "an alias names no anchor"};
    } else if (nodes_[it->second].open) {
      refused_ = Refusal{mark, "an alias refers to a node that contains it (an alias cycle)"};
    } else {
      Add(mark, it->second);
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (refused_) return;
    const uint32_t i = New(Kind::kScalar, anchor);
    nodes_[i].tag = tag;
    nodes_[i].value = value;
    Add(mark, i);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (!refused_) Open(mark, New(Kind::kSequence, anchor));
  }
  void OnSequenceEnd() override {
    if (!refused_) Close();
  }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (!refused_) Open(mark, New(Kind::kMap, anchor));
  }
  void OnMapEnd() override {
    if (!refused_) Close();
  }

 private:
  uint32_t New(Kind kind, YAML::anchor_t anchor) {
    const auto i = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back().kind = kind;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = i;
    return i;
  }
  void Add(const YAML::Mark& mark, uint32_t i) {
    if (open_.empty()) {
      if (!rootSet_) {
        root_ = i;
        rootSet_ = true;
        rootMark_ = mark;
      }
      return;
    }
    nodes_[open_.back().node].children.push_back(i);
  }
  void Open(const YAML::Mark& mark, uint32_t i) {
    Add(mark, i);
    nodes_[i].open = true;
    open_.push_back({i, mark});
  }
  // What the walk visits below a collection: a sequence's items; a map's
  // values, and for a merge key the mappings it merges in.
  void Close() {
    const auto [i, mark] = open_.back();
    open_.pop_back();
    Node& n = nodes_[i];
    n.open = false;
    uint64_t total = 1;
    auto add = [&](uint32_t child) {
      total = std::min(total + nodes_[child].expanded, std::numeric_limits<uint64_t>::max() / 2);
    };
    if (n.kind == Kind::kSequence) {
      for (uint32_t child : n.children) add(child);
    } else {
      for (size_t k = 0; k + 1 < n.children.size(); k += 2) {
        const uint32_t value = n.children[k + 1];
        if (!IsMergeKey(n.children[k])) {
          add(value);
        } else if (nodes_[value].kind == Kind::kMap) {
          add(value);
        } else if (nodes_[value].kind == Kind::kSequence) {
          for (uint32_t merged : nodes_[value].children) {
            if (nodes_[merged].kind == Kind::kMap) add(merged);
          }
        }
      }
    }
    n.expanded = total;
    // Without aliases no node is larger than the document itself.
    if (total > kMaxExpandedNodes && total > nodes_.size()) {
      refused_ = Refusal{mark, "aliases expand the document to more than " +
                                   std::to_string(kMaxExpandedNodes) + " nodes"};
    }
  }

  struct OpenNode {
    uint32_t node;
    YAML::Mark mark;
  };
  std::vector<Node> nodes_;
  std::unordered_map<YAML::anchor_t, uint32_t> anchors_;
  std::vector<OpenNode> open_;
  uint32_t root_ = 0;
  bool rootSet_ = false;
  YAML::Mark rootMark_;
  std::optional<Refusal> refused_;
};

// Walks the graph with a stack of its own, in the order a recursive walk
// would take: a map's merged mappings first (among them the earlier one
// wins, so they are walked last to first), then its own members, which
// win over merged ones. A merged mapping is walked as a map under the key
// of the map that merges it.
Error WalkYAML(const YAMLGraph& g, ValueMap& vars) {
  using Kind = YAMLGraph::Kind;
  Flattened out(vars);
  struct Pending {
    uint32_t node;
    std::string key;
    int depth;
  };
  std::vector<Pending> pending;
  pending.push_back({g.root(), "/", 0});
  std::vector<Pending> next;  // one node's children, in walk order
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    if (p.depth > kMaxDepth) return Error("yaml: " + TooDeep());
    const YAMLGraph::Node& n = g.node(p.node);
    next.clear();
    switch (n.kind) {
      case Kind::kScalar: {
        Scalar s = ResolveScalar(n.tag, n.value);
        if (s.kind != ScalarKind::kNull && s.kind != ScalarKind::kTooBig &&
            !out.Store(p.key, std::move(s.text))) {
          return Error("yaml: " + Flattened::TooMuch());
        }
        break;
      }
      case Kind::kSequence:
        for (size_t i = 0; i < n.children.size(); ++i) {
          next.push_back({n.children[i], Join(p.key, std::to_string(i)), p.depth + 1});
        }
        break;
      case Kind::kMap:
        for (size_t k = 0; k + 1 < n.children.size(); k += 2) {
          if (!g.IsMergeKey(n.children[k])) continue;
          const YAMLGraph::Node& v = g.node(n.children[k + 1]);
          if (v.kind == Kind::kMap) {
            next.push_back({n.children[k + 1], p.key, p.depth + 1});
          } else if (v.kind == Kind::kSequence) {
            for (size_t i = v.children.size(); i-- > 0;) {
              if (g.node(v.children[i]).kind == Kind::kMap) {
                next.push_back({v.children[i], p.key, p.depth + 1});
              }
            }
          }
        }
        for (size_t k = 0; k + 1 < n.children.size(); k += 2) {
          const YAMLGraph::Node& name = g.node(n.children[k]);
          // A mapping or list used as a key has no path.
          if (name.kind != Kind::kScalar || g.IsMergeKey(n.children[k])) continue;
          next.push_back({n.children[k + 1], Join(p.key, name.value), p.depth + 1});
        }
        break;
      case Kind::kNull:
        break;
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) pending.push_back(std::move(*it));
  }
  return Error();
}

std::string YAMLKindName(YAMLGraph::Kind kind) {
  switch (kind) {
    case YAMLGraph::Kind::kSequence:
      return "!!seq";
    case YAMLGraph::Kind::kScalar:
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
  YAMLGraph graph;
  // The first fault wins: a refusal of the graph's, or the parser's error
  // (yaml-cpp reports errors by throwing) met later in the text.
  auto refused = [&graph] {
    return Error(YAMLError(graph.refused()->mark, graph.refused()->message));
  };
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(graph);
  } catch (const YAML::DeepRecursion& e) {
    if (graph.refused()) return refused();
    // The parser's own limit, which it reports as "bad file".
    return Error(
        YAMLError(e.mark, "nested deeper than " + std::to_string(e.depth() - 1) + " levels"));
  } catch (const YAML::Exception& e) {
    if (graph.refused()) return refused();
    return Error(YAMLError(e.mark, YAMLErrorText(e.msg)));
  } catch (const std::exception& e) {
    return Error("yaml: cannot parse the document");
  }
  if (graph.refused()) return refused();
  if (graph.empty()) return Error();
  const YAMLGraph::Node& root = graph.node(graph.root());
  if (root.kind == YAMLGraph::Kind::kNull) return Error();
  if (root.kind == YAMLGraph::Kind::kScalar &&
      ResolveScalar(root.tag, root.value).kind == ScalarKind::kNull) {
    return Error();
  }
  if (root.kind != YAMLGraph::Kind::kMap) {
    return Error("yaml: unmarshal errors:\n  line " + std::to_string(graph.root_mark().line + 1) +
                 ": cannot unmarshal " + YAMLKindName(root.kind) + " into map[string]interface {}");
  }
  return WalkYAML(graph, vars);
}

}  // namespace quillet::backends::file

#include "util/tomldecode.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/duration.h"
#include "util/floatfmt.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::util::tomldecode {
namespace {

std::string TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "unknown";
  }
}

Error TooLarge() {
  return Error("toml: file larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
}

Error PositionError(std::string_view text, size_t pos, const std::string& what) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return Error("toml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               what);
}

// Finds how deep the document nests (brackets and braces, plus the parts of
// dotted keys within them) without parsing it: strings and comments are
// skipped, every '.' outside them counts as one more part of the key or
// value at hand, and a ',', '=' or line end closes that key or value.
Error CheckDepth(std::string_view text) {
  std::vector<int> outer;  // for each open bracket: the depth outside it
  int depth = 0;           // of the key or value at hand
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '"':
      case '\'': {
        const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
        const std::string_view end = multi ? std::string_view(&text[i], 3) : text.substr(i, 1);
        size_t j = i + end.size();
        while (j < text.size() && text.compare(j, end.size(), end) != 0) {
          if (!multi && text[j] == '\n') break;  // unterminated: the parser will say so
          if (c == '"' && text[j] == '\\') ++j;  // an escape: skip what it escapes
          ++j;
        }
        if (j < text.size() && text[j] == '\n') {
          i = j - 1;  // the line end is seen as such
        } else {
          i = std::min(text.size(), j + end.size()) - 1;
        }
        break;
      }
      case '.':
        ++depth;
        break;
      case '[':
      case '{':
        outer.push_back(depth);
        depth = (outer.empty() ? 0 : outer.back()) + 1;
        break;
      case ']':
      case '}':
        if (!outer.empty()) {
          depth = outer.back();
          outer.pop_back();
        }
        break;
      case ',':
      case '=':
      case '\n':
        depth = outer.empty() ? 0 : outer.back() + 1;
        break;
      default:
        break;
    }
    if (depth > kMaxDepth) {
      return PositionError(text, i,
                           "nested deeper than " + std::to_string(kMaxDepth) +
                               " levels (tables, arrays and dotted keys)");
    }
  }
  return Error();
}

// The edit distance of a and b (optimal string alignment: insertions,
// deletions, substitutions and swaps of neighbours), or limit + 1 once it is
// known to exceed limit.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    size_t row_min = cur[0];
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return limit + 1;
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return std::min(prev[m], limit + 1);
}

thread_local KeepWarnings* current_keeper = nullptr;

}  // namespace

Result<toml::table> ParseFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(kMaxDocumentBytes)) {
    return TooLarge();
  }
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  return Parse(*text, path);
}

Result<toml::table> Parse(const std::string& text, const std::string& path) {
  if (text.size() > kMaxDocumentBytes) {
    return TooLarge();
  }
  if (Error err = CheckDepth(text); !err.ok()) return err;
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Error("toml: line " + std::to_string(e.source().begin.line) + ", column " +
                 std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }
}

const Field* Match(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (key == f.name) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(key, f.name)) return &f;
  }
  return nullptr;
}

Error Incompatible(const toml::node& n, std::string_view key, std::string_view dest) {
  return Error("toml: line " + std::to_string(n.source().begin.line) + " (last key " + Quote(key) +
               "): incompatible types: TOML value has type " + TypeName(n) +
               "; destination has type " + std::string(dest));
}

Error Assign(const Field& field, const toml::node& n, std::string_view key) {
  struct Visitor {
    const toml::node& n;
    std::string_view key;
    Error operator()(std::string* f) const {
      if (auto v = n.value_exact<std::string>()) return *f = *v, Error();
      return Incompatible(n, key, "string");
    }
    Error operator()(bool* f) const {
      if (auto v = n.value_exact<bool>()) return *f = *v, Error();
      return Incompatible(n, key, "bool");
    }
    Error operator()(int64_t* f) const {
      if (auto v = n.value_exact<int64_t>()) return *f = *v, Error();
      return Incompatible(n, key, "integer");
    }
    Error operator()(std::vector<std::string>* f) const {
      const toml::array* arr = n.as_array();
      if (arr == nullptr) return Incompatible(n, key, "slice");
      std::vector<std::string> items;
      for (const auto& el : *arr) {
        auto v = el.value_exact<std::string>();
        if (!v) return Incompatible(el, key, "string");
        items.push_back(*v);
      }
      *f = std::move(items);
      return Error();
    }
    // A Go duration text ("30s") of zero or more.
    Error operator()(std::chrono::nanoseconds* f) const {
      if (Error err = NotANumber(); !err.ok()) return err;
      auto text = n.value_exact<std::string>();
      if (!text) return Incompatible(n, key, "time.Duration");
      auto d = ParseSettingDuration(*text);
      if (!d.ok()) return At(d.error().message());
      *f = *d;
      return Error();
    }
    Error operator()(DurationText f) const {
      if (Error err = NotANumber(); !err.ok()) return err;
      return (*this)(f.text);
    }
    // A duration written as a TOML number (30 meant as seconds, say) is
    // refused: it would otherwise be read as a count of nanoseconds.
    Error NotANumber() const {
      if (auto v = n.value_exact<int64_t>()) return At(BareNumberDuration(std::to_string(*v)));
      if (auto v = n.value_exact<double>()) return At(BareNumberDuration(FormatFloatPlain(*v)));
      return Error();
    }
    Error At(const std::string& message) const {
      return Error("toml: line " + std::to_string(n.source().begin.line) + " (last key " +
                   Quote(key) + "): " + message);
    }
    Error operator()(std::monostate) const { return Error(); }
  };
  return std::visit(Visitor{n, key}, field.target);
}

Error AssignCommand(const toml::node& node, std::string_view key, std::string* line,
                    std::vector<std::string>* words) {
  if (!node.is_array()) {
    words->clear();
    return Assign({"", line}, node, key);
  }
  line->clear();
  if (Error err = Assign({"", words}, node, key); !err.ok()) return err;
  if (words->empty()) return Error(std::string(key) + ": an empty list of words names no program");
  return Error();
}

std::string ClosestName(std::string_view key, const std::vector<std::string>& known) {
  constexpr size_t kMaxEdits = 2;
  const std::string folded = ToLowerASCII(key);
  std::string best;
  size_t best_distance = kMaxEdits + 1;
  for (const auto& name : known) {
    const size_t d = EditDistance(folded, ToLowerASCII(name), kMaxEdits);
    if (d < best_distance && d < key.size()) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

std::string UnknownKeyWarning(std::string_view path, std::string_view what, std::string_view key,
                              std::string_view where, const std::vector<std::string>& known) {
  std::string text = std::string(path) + ": unknown " + std::string(what) + " " + Quote(key);
  if (!where.empty()) text += " " + std::string(where);
  const std::string closest = ClosestName(key, known);
  if (!closest.empty()) text += " (did you mean " + Quote(closest) + "?)";
  for (KeepWarnings* k = current_keeper; k != nullptr; k = k->outer_) k->warnings_.push_back(text);
  return text;
}

KeepWarnings::KeepWarnings() : outer_(current_keeper) { current_keeper = this; }

KeepWarnings::~KeepWarnings() { current_keeper = outer_; }

}  // namespace quillet::util::tomldecode

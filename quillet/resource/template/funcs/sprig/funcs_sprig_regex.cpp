// Sprig's regular expression functions on RE2, which speaks Go's syntax.
// What Go's regexp package adds on top is done here: the order in which
// FindAll, ReplaceAll and Split step over empty matches, the $1/${name}
// expansion of replacement text, QuoteMeta's set of escaped bytes, and
// Go's texts for compile errors (Sprig's non-"must" functions panic on a
// bad expression, which the template engine reports as an error).
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gotext/quote.h"
#include "gotext/unicode.h"
#include "gotext/utf8.h"
#include "resource/template/funcs/sprig/funcs_sprig.h"
#include "resource/template/funcs/sprig/funcs_sprig_parts.h"

namespace quillet::resource::template_::sprig {
namespace {

using texttemplate::MakeFunc;
using texttemplate::Value;

// Go's regexp/syntax error code text for an RE2 error code.
std::string_view GoErrorCode(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

// A compiled expression, or the panic text of regexp.MustCompile.
struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;
};

Compiled Compile(std::string_view expr) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  Compiled c;
  c.re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!c.re->ok()) {
    std::string quoted =
        gotext::CanBackquote(expr) ? "`" + std::string(expr) + "`" : gotext::Quote(expr);
    c.error = "regexp: Compile(" + quoted +
              "): error parsing regexp: " + std::string(GoErrorCode(c.re->error_code())) + ": `" +
              c.re->error_arg() + "`";
    c.re.reset();
  }
  return c;
}

// One match: byte offsets of the whole match and of every group (-1 for a
// group that took no part).
struct Match {
  std::vector<int64_t> idx;
  int64_t begin() const { return idx[0]; }
  int64_t end() const { return idx[1]; }
};

// The leftmost-first match in s at or after pos (s is the whole text, so
// ^, $ and \b see their context); false for none.
bool MatchAt(const RE2& re, std::string_view s, size_t pos, Match* m) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups));
  re2::StringPiece text(s.data(), s.size());
  if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, sub.data(), groups)) return false;
  m->idx.assign(static_cast<size_t>(groups) * 2, -1);
  for (int i = 0; i < groups; ++i) {
    if (sub[i].data() == nullptr) continue;
    m->idx[2 * i] = sub[i].data() - s.data();
    m->idx[2 * i + 1] = m->idx[2 * i] + static_cast<int64_t>(sub[i].size());
  }
  return true;
}

size_t RuneWidthAt(std::string_view s, size_t pos) {
  size_t width = 0;
  gotext::DecodeRune(s, pos, &width);
  return width;
}

// regexp's allMatches: successive non-overlapping matches; an empty match
// right after the previous match is skipped. n < 0: all.
std::vector<Match> AllMatches(const RE2& re, std::string_view s, int64_t n) {
  std::vector<Match> out;
  if (n < 0) n = static_cast<int64_t>(s.size()) + 1;
  int64_t prev_end = -1;
  for (size_t pos = 0; static_cast<int64_t>(out.size()) < n && pos <= s.size();) {
    Match m;
    if (!MatchAt(re, s, pos, &m)) break;
    bool accept = true;
    if (m.end() == static_cast<int64_t>(pos)) {
      if (m.begin() == prev_end) accept = false;
      pos += pos < s.size() ? RuneWidthAt(s, pos) : 1;
    } else {
      pos = static_cast<size_t>(m.end());
    }
    prev_end = m.end();
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

// regexp's extract: a $name or ${name} reference at the start of str.
bool Extract(std::string_view str, std::string_view* name, int64_t* num, std::string_view* rest) {
  if (str.empty()) return false;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    size_t width = 0;
    char32_t r = gotext::DecodeRune(str, i, &width);
    if (!gotext::IsLetter(r) && !gotext::IsDigit(r) && r != '_') break;
    i += width;
  }
  if (i == 0) return false;
  *name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  *num = 0;
  for (char c : *name) {
    if (c < '0' || c > '9' || *num >= 100000000) {
      *num = -1;
      break;
    }
    *num = *num * 10 + (c - '0');
  }
  if ((*name)[0] == '0' && name->size() > 1) *num = -1;
  *rest = str.substr(i);
  return true;
}

// regexp's expand: the replacement template with $ references filled in.
void Expand(std::string* dst, const RE2& re, std::string_view tmpl, std::string_view src,
            const Match& m) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    *dst += tmpl.substr(0, dollar);
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      *dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    int64_t num = 0;
    if (!Extract(tmpl, &name, &num, &rest)) {
      *dst += '$';
      continue;
    }
    tmpl = rest;
    auto append_group = [&](int64_t g) {
      const auto i = static_cast<size_t>(2 * g);
      if (i + 1 < m.idx.size() && m.idx[i] >= 0) {
        *dst +=
            src.substr(static_cast<size_t>(m.idx[i]), static_cast<size_t>(m.idx[i + 1] - m.idx[i]));
      }
    };
    if (num >= 0) {
      append_group(num);
    } else {
      // The first group of that name, in the order of the expression.
      int64_t first = -1;
      for (const auto& [group_name, index] : re.NamedCapturingGroups()) {
        if (group_name == name && (first < 0 || index < first)) first = index;
      }
      if (first >= 0) append_group(first);
    }
  }
  *dst += tmpl;
}

// regexp's replaceAll; literal: the replacement is taken as it is.
std::string ReplaceAll(const RE2& re, std::string_view src, std::string_view repl, bool literal) {
  std::string out;
  size_t last_end = 0;
  for (size_t pos = 0; pos <= src.size();) {
    Match m;
    if (!MatchAt(re, src, pos, &m)) break;
    out += src.substr(last_end, static_cast<size_t>(m.begin()) - last_end);
    if (static_cast<size_t>(m.end()) > last_end || m.begin() == 0) {
      if (literal) {
        out += repl;
      } else {
        Expand(&out, re, repl, src, m);
      }
    }
    last_end = static_cast<size_t>(m.end());
    const size_t width = pos < src.size() ? RuneWidthAt(src, pos) : 1;
    if (pos + width > last_end) {
      pos += width;
    } else if (pos + 1 > last_end) {
      ++pos;
    } else {
      pos = last_end;
    }
  }
  out += src.substr(std::min(last_end, src.size()));
  return out;
}

// regexp's Split.
Value Split(const RE2& re, std::string_view expr, std::string_view s, int64_t n) {
  if (n == 0) return Value::NilList("[]string");
  std::vector<std::string> parts;
  if (!expr.empty() && s.empty()) {
    parts.emplace_back();
    return Value(parts);
  }
  size_t begin = 0, end = 0;
  for (const Match& m : AllMatches(re, s, n)) {
    if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) break;
    end = static_cast<size_t>(m.begin());
    if (m.end() != 0) parts.emplace_back(s.substr(begin, end - begin));
    begin = static_cast<size_t>(m.end());
  }
  if (end != s.size()) parts.emplace_back(s.substr(begin));
  return Value(parts);
}

// regexp.QuoteMeta: a backslash before each of \.+*?()|[]{}^$.
std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void AddRegexFuncs(texttemplate::FuncMap& m) {
  m["regexMatch"] = MakeFunc([](std::string_view expr, std::string_view s) {
    Compiled c = Compile(expr);
    Match match;
    return c.re != nullptr && MatchAt(*c.re, s, 0, &match);
  });
  m["regexFindAll"] = MakeFunc(
      [](std::string_view expr, std::string_view s, int64_t n) -> texttemplate::Result<Value> {
        Compiled c = Compile(expr);
        if (!c.re) return Error(c.error);
        std::vector<Match> all = AllMatches(*c.re, s, n);
        if (all.empty()) return Value::NilList("[]string");
        std::vector<std::string> found;
        found.reserve(all.size());
        for (const Match& match : all) {
          found.emplace_back(s.substr(static_cast<size_t>(match.begin()),
                                      static_cast<size_t>(match.end() - match.begin())));
        }
        return Value(found);
      });
  m["regexFind"] = MakeFunc([](std::string_view expr, std::string_view s) -> Result<std::string> {
    Compiled c = Compile(expr);
    if (!c.re) return Error(c.error);
    Match match;
    if (!MatchAt(*c.re, s, 0, &match)) return std::string();
    return std::string(s.substr(static_cast<size_t>(match.begin()),
                                static_cast<size_t>(match.end() - match.begin())));
  });
  m["regexReplaceAll"] = MakeFunc(
      [](std::string_view expr, std::string_view s, std::string_view repl) -> Result<std::string> {
        Compiled c = Compile(expr);
        if (!c.re) return Error(c.error);
        return ReplaceAll(*c.re, s, repl, false);
      });
  m["regexReplaceAllLiteral"] = MakeFunc(
      [](std::string_view expr, std::string_view s, std::string_view repl) -> Result<std::string> {
        Compiled c = Compile(expr);
        if (!c.re) return Error(c.error);
        return ReplaceAll(*c.re, s, repl, true);
      });
  m["regexSplit"] = MakeFunc(
      [](std::string_view expr, std::string_view s, int64_t n) -> texttemplate::Result<Value> {
        Compiled c = Compile(expr);
        if (!c.re) return Error(c.error);
        return Split(*c.re, expr, s, n);
      });
  m["regexQuoteMeta"] = MakeFunc([](std::string_view s) { return QuoteMeta(s); });
}

}  // namespace quillet::resource::template_::sprig

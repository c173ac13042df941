// Sprig's urlParse and urlJoin: Go's net/url parsing and printing, as far
// as those two functions see them (the URL's parts as text, the userinfo
// escaped back), with Go's error texts.
#include <string>
#include <string_view>

#include "gotext/quote.h"
#include "resource/template/funcs/sprig/funcs_sprig_parts.h"

namespace quillet::resource::template_::sprig {
namespace {

using texttemplate::Function;
using texttemplate::Map;
using texttemplate::Type;
using texttemplate::Value;

// Splits URL text into parts kept decoded, and prints such parts back with the escaping each place
// in a URL needs. Parse cuts off the fragment, ParseRest peels scheme, query and authority from
// what is left, and ParseAuthority and ParseHost finish the host and the userinfo. URL::String
// runs the other way, for text from URLJoin's map. The two directions share ShouldEscape, whose
// answer depends on the Mode, so a change to its tables alters both what is accepted in a host and
// what is printed.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// net/url's shouldEscape.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Unescape also uses this answer to reject host characters, so the list doubles as the set of
  // punctuation a host may hold unescaped. A space is not in it: "a b" as a host fails with an
  // invalid character error.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These characters have a meaning of their own in some part of a URL. In a path only '?'
      // must be escaped, as it would start the query; in userinfo '@', '/', '?' and ':' would end
      // or split it.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      // Reached in the host modes by '/', '?' and '@', which the first switch did not let through;
      // they end up escaped.
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that IsHex accepts; anything else gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// net/url's unescape.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++n;
      // The text must hold two more characters after the '%': for "%4" at the start, 0 + 2 >= 2 is
      // an error, while "%41" has size 3 and passes.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error("invalid URL escape " + gotext::Quote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host may not hide behind an escape:
      // "%41" is refused, "%C3" is decoded. "%25" is let through, since a zone is introduced by
      // it.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + gotext::Quote(s.substr(i, 3)));
      }
      // A zone may escape ASCII, but only bytes that could stand in a host unescaped, besides '%'
      // itself and the space.
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Error("invalid URL escape " + gotext::Quote(s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up pass as they are, so a host may hold raw UTF-8; Escape later prints
      // them as percent escapes.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Error("invalid character " + gotext::Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (n == 0) return std::string(s);
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      t += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      t += s[i];
    }
  }
  return t;
}

// net/url's escape (never in query component mode here).
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size());
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. A space
  // gives "%20": 0x20 >> 4 is 2 and 0x20 & 15 is 0.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      t += '%';
      t += kUpperHex[c >> 4];
      t += kUpperHex[c & 15];
    } else {
      t += ch;
    }
  }
  return t;
}

// Tells whether s could stand in a URL as it is, in the given mode. '%' is accepted without a look
// at the digits after it; the callers run Unescape next, which checks those.
bool ValidEncoded(std::string_view s, Mode mode) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]%";
  for (char c : s) {
    if (kAllowed.find(c) == std::string_view::npos &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return false;
    }
  }
  return true;
}

// Takes the port with its colon. Both "" and ":" are valid, and the number has no upper limit.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!IsAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The set flag tells an empty userinfo from none, and password_set tells "u:" from "u", so that
// both print back as they were read.
struct UserInfo {
  bool set = false;
  std::string username;
  std::string password;
  bool password_set = false;

  std::string String() const {
    std::string s = Escape(username, Mode::kUserPassword);
    if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
    return s;
  }
};

// path and fragment hold decoded text. raw_path and raw_fragment are filled only when escaping the
// decoded text would not give back the original spelling.
struct URL {
  std::string scheme, opaque, host, path, raw_path, raw_query, fragment, raw_fragment;
  UserInfo user;
  bool force_query = false;
  bool omit_host = false;

  // Prefers the original spelling, but only while it still decodes to path. "/a%2Fb" has the path
  // "/a/b", which would print as "/a/b"; raw_path keeps the "%2F".
  std::string EscapedPath() const {
    if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
      auto p = Unescape(raw_path, Mode::kPath);
      if (p.ok() && *p == path) return raw_path;
    }
    // Escape would turn the asterisk into "%2A", so the path that is just "*" is handled apart.
    if (path == "*") return "*";
    return Escape(path, Mode::kPath);
  }
  std::string EscapedFragment() const {
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
      auto f = Unescape(raw_fragment, Mode::kFragment);
      if (f.ok() && *f == fragment) return raw_fragment;
    }
    return Escape(fragment, Mode::kFragment);
  }
  // For "[::1]:80" the port goes first and then the brackets, leaving "::1". For "[::1]" the last
  // colon starts ":1]", which is no port, so nothing is cut before the brackets go.
  std::string Hostname() const {
    std::string_view h = host;
    const size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
      h = h.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
  }

  // URL.String.
  std::string String() const {
    std::string buf;
    if (!scheme.empty()) buf += scheme + ":";
    if (!opaque.empty()) {
      buf += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || user.set) {
        if (!(omit_host && host.empty() && !user.set)) {
          if (!host.empty() || !path.empty() || user.set) buf += "//";
          if (user.set) buf += user.String() + "@";
          if (!host.empty()) buf += Escape(host, Mode::kHost);
        }
      }
      const std::string p = EscapedPath();
      // Without this slash a relative path would run into the host: "h" and "a" would give "//ha".
      if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
      // With nothing printed before it, a path such as "a:b" would be read back as scheme "a"; it
      // is printed as "./a:b".
      if (buf.empty()) {
        const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
        if (segment.find(':') != std::string_view::npos) buf += "./";
      }
      buf += p;
    }
    if (force_query || !raw_query.empty()) buf += "?" + raw_query;
    if (!fragment.empty()) buf += "#" + EscapedFragment();
    return buf;
  }
};

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + gotext::Quote(colon_port) + " after host");
    }
    // The zone runs from "%25" to the bracket and has looser escape rules, so the three pieces are
    // decoded apart. "[fe80::1%25en0]:80" becomes "[fe80::1%en0]:80", and printing the host
    // escapes the '%' again.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + gotext::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL* u) {
  // The last '@' separates the host, so "a@b@h" has the user "a@b" and prints as "a%40b@h". The
  // host is parsed first, and its error wins over one in the userinfo.
  const size_t i = authority.rfind('@');
  auto host = ParseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host.ok()) return host.error();
  u->host = *host;
  if (i == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, i);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  // The first colon ends the name, so in "u:p:q" the password is "p:q". The split comes before
  // decoding, which lets a name contain an escaped colon.
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  u->user.set = true;
  u->user.username = *name;
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
    u->user.password = *password;
    u->user.password_set = true;
  }
  return Error();
}

// net/url's parse(raw, false).
Error ParseRest(std::string_view raw, URL* u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u->path = "*";
    return Error();
  }
  std::string_view rest = raw;
  // getScheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. After this break rest is still the whole text, as it is
      // when a character like '/' comes before any colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char s : raw.substr(0, i)) {
        u->scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash, as in "mailto:x@y", the rest is kept undecoded as
    // opaque, and host and path stay empty. The query has been split off by now.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return Error();
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  const bool triple = rest.substr(0, 3) == "///";
  if ((!u->scheme.empty() || !triple) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = ParseAuthority(authority, u); !err.ok()) return err;
  } else if (!u->scheme.empty() && !rest.empty() && rest[0] == '/') {
    u->omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  u->path = *path;
  if (Escape(u->path, Mode::kPath) != rest) u->raw_path = std::string(rest);
  return Error();
}

// url.Parse, with its error text: parse "URL": reason.
Result<URL> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  URL url;
  // Errors from here quote the URL without its fragment; an error in the fragment itself quotes
  // all of it.
  if (Error err = ParseRest(u, &url); !err.ok()) {
    return Error("parse " + gotext::Quote(u) + ": " + err.message());
  }
  // An empty fragment is not recorded: "a#" gives the same URL as "a" and prints without the '#'.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  const std::string_view frag = raw.substr(hash + 1);
  auto fragment = Unescape(frag, Mode::kFragment);
  if (!fragment.ok())
    return Error("parse " + gotext::Quote(raw) + ": " + fragment.error().message());
  url.fragment = *fragment;
  if (Escape(url.fragment, Mode::kFragment) != frag) url.raw_fragment = std::string(frag);
  return url;
}

// host keeps its port while hostname drops it. path and fragment are given decoded, query and
// opaque as they were written.
Result<Value> URLParse(std::string_view raw) {
  auto url = Parse(raw);
  if (!url.ok()) return Error("unable to parse url: " + url.error().message());
  Map d;
  d["scheme"] = Value(url->scheme);
  d["host"] = Value(url->host);
  d["hostname"] = Value(url->Hostname());
  d["path"] = Value(url->path);
  d["query"] = Value(url->raw_query);
  d["opaque"] = Value(url->opaque);
  d["fragment"] = Value(url->fragment);
  d["userinfo"] = Value(url->user.set ? url->user.String() : std::string());
  return Value(std::move(d));
}

// Sprig's dictGetOrEmpty: the text under key, "" when missing.
Result<std::string> DictText(const Map& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::string();
  // A nil value is an error, unlike a missing key.
  if (it->second.is_nil()) return Error(std::string(kNilDereference));
  if (!it->second.is_string()) {
    return Error("unable to parse " + std::string(key) + " key, must be of type string, but " +
                 std::string(KindName(it->second)) + " found");
  }
  return std::string(it->second.str());
}

// Reads no "hostname" key: a port has to come with "host". The raw spellings stay empty, so path
// and fragment are taken as decoded text, and a path "/a%20b" prints as "/a%2520b".
Result<std::string> URLJoin(const Map& d) {
  URL url;
  for (auto [field, key] : {std::pair{&url.scheme, "scheme"},
                            {&url.host, "host"},
                            {&url.path, "path"},
                            {&url.raw_query, "query"},
                            {&url.opaque, "opaque"},
                            {&url.fragment, "fragment"}}) {
    auto text = DictText(d, key);
    if (!text.ok()) return text.error();
    *field = *text;
  }
  auto userinfo = DictText(d, "userinfo");
  if (!userinfo.ok()) return userinfo.error();
  if (!userinfo->empty()) {
    // The userinfo is wrapped in a made-up URL so that Parse splits, checks and decodes it; only
    // the user of the result is used. String then escapes it afresh.
    auto parsed = Parse("proto://" + *userinfo + "@host");
    if (!parsed.ok()) return Error("unable to parse userinfo in dict: " + parsed.error().message());
    url.user = parsed->user;
  }
  return url.String();
}

}  // namespace

void AddURLFuncs(texttemplate::FuncMap& m) {
  m["urlParse"] = texttemplate::MakeFunc([](std::string_view s) { return URLParse(s); });
  m["urlJoin"] = Function(
      {Type::kMap}, false,
      [](std::span<const Value> a) -> Result<Value> {
        auto out = URLJoin(a[0].map());
        if (!out.ok()) return out.error();
        return Value(std::move(*out));
      },
      "string");
}

}  // namespace quillet::resource::template_::sprig

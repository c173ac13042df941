#include "backends/file/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "keystore/store.h"
#include "log/log.h"
#include "util/fileinfo.h"
#include "util/filelookup.h"
#include "util/floatfmt.h"
#include "util/gofmt.h"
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

std::string Join(const std::string& key, std::string_view name) {
  return util::JoinPath(key, name);
}

// ---- JSON ----

Error WalkJSON(const nlohmann::json& node, const std::string& key, ValueMap& vars, int depth) {
  if (depth > kMaxDepth) return Error("json: exceeded max depth");
  switch (node.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& [name, value] : node.items()) {
        if (Error err = WalkJSON(value, Join(key, name), vars, depth + 1)) return err;
      }
      break;
    case nlohmann::json::value_t::array: {
      size_t i = 0;
      for (const auto& value : node) {
        if (Error err = WalkJSON(value, Join(key, std::to_string(i++)), vars, depth + 1)) {
          return err;
        }
      }
      break;
    }
    case nlohmann::json::value_t::string:
      vars[key] = node.get<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      vars[key] = node.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      vars[key] = util::FormatFloatPlain(static_cast<double>(node.get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      vars[key] = util::FormatFloatPlain(static_cast<double>(node.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      vars[key] = util::FormatFloatPlain(node.get<double>());
      break;
    default:
      break;  // null stores nothing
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
    if (depth > kMaxDepth) return Error("yaml: exceeded max depth of " + std::to_string(kMaxDepth));
    if (++visited > kMaxNodes) return Error("yaml: document contains excessive aliasing");
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return WalkMap(node, key, depth);
      case YAML::NodeType::Sequence: {
        size_t i = 0;
        for (const auto& el : node) {
          if (Error err = Walk(el, Join(key, std::to_string(i++)), depth + 1)) return err;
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
          if (Error err = WalkMap(v, key, depth + 1)) return err;
        } else if (v.IsSequence()) {
          for (size_t i = v.size(); i-- > 0;) {
            if (v[i].IsMap()) {
              if (Error err = WalkMap(v[i], key, depth + 1)) return err;
            }
          }
        }
      }
    }
    for (const auto& member : node) {
      const YAML::Node& k = member.first;
      if (!k.IsScalar()) continue;  // a mapping or list used as a key has no path
      if (k.Scalar() == "<<" && k.Tag() != "!") continue;
      if (Error err = Walk(member.second, Join(key, k.Scalar()), depth + 1)) return err;
    }
    return Error();
  }
};

std::string YAMLKindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      return "!!str `" + n.Scalar() + "`";
    default:
      return "!!unknown";
  }
}

// ---- watching ----

// fsnotify's operation names, in its order.
std::string Ops(uint32_t mask) {
  std::vector<std::string> ops;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops.push_back("CREATE");
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops.push_back("REMOVE");
  if (mask & IN_MODIFY) ops.push_back("WRITE");
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops.push_back("RENAME");
  if (mask & IN_ATTRIB) ops.push_back("CHMOD");
  return util::Join(ops, "|");
}

constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY |
                                IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Watcher {
  int fd;
  std::map<int, std::string> paths;  // watch descriptor -> watched path

  Error Add(const std::string& path) {
    int wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (wd < 0) return Error(util::PathError("inotify_add_watch", path, errno));
    paths[wd] = path;
    return Error();
  }
};

struct ResultError {
  uint64_t response = 0;
  Error err;
};

// Waits for the first event that counts (create, write or remove), a
// watcher error, or stop.
ResultError watchChanges(Watcher& w, std::stop_token stop) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return {0, Error("eventfd: " + util::ErrnoText(errno))};
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    struct pollfd fds[2] = {{w.fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, Error("poll: " + util::ErrnoText(errno))};
    }
    if (fds[1].revents != 0 || stop.stop_requested()) return {1, Error()};
    if (fds[0].revents == 0) continue;
    ssize_t len = ::read(w.fd, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, Error("read inotify: " + util::ErrnoText(errno))};
    }
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) return {0, Error("fsnotify queue overflow")};
      if ((ev->mask & kWatchMask) == 0) continue;  // IN_IGNORED and the like
      std::string name = w.paths.count(ev->wd) ? w.paths[ev->wd] : std::string();
      if (ev->len > 0 && ev->name[0] != '\0') name += "/" + std::string(ev->name);
      log::Debug("Event: " + util::Quote(name) + ": " + Ops(ev->mask));
      if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF)) {
        return {1, Error()};
      }
    }
  }
}

}  // namespace

Error readJSON(std::string_view text, ValueMap& vars) {
  nlohmann::json doc;
  try {
    // The parser keeps its own stack; the depth guard keeps the walk (and
    // the tree's destruction) within bounds.
    doc =
        nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxDepth) throw std::length_error("json: exceeded max depth");
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    size_t close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
    return Error("json: " + msg);
  } catch (const std::length_error& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) {
    return Error("json: cannot unmarshal " + JSONTypeName(doc) +
                 " into Go value of type map[string]interface {}");
  }
  return WalkJSON(doc, "/", vars, 0);
}

Error readYAML(std::string_view text, ValueMap& vars) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  if (doc.IsNull() || !doc.IsDefined()) return Error();
  if (doc.IsScalar() && ResolveScalar(doc).kind == ScalarKind::kNull) return Error();
  if (!doc.IsMap()) {
    return Error("yaml: unmarshal errors:\n  line 1: cannot unmarshal " + YAMLKindName(doc) +
                 " into map[string]interface {}");
  }
  YAMLWalk walk{vars};
  try {
    return walk.Walk(doc, "/", 0);
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + e.msg);
  }
}

Error readFile(const std::string& path, ValueMap& vars) {
  std::string text, read_error;
  if (!util::ReadWholeFile(path, &text, &read_error)) return Error(read_error);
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
  if (err) return Error(path + ": " + err.message());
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
    if (Error err = readFile(p, vars)) return err;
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

  if (log::Enabled(log::kDebug)) {
    // Values are often secrets: the line names the keys only.
    std::vector<std::string> names;
    names.reserve(vars.size());
    for (const auto& [k, v] : vars) names.push_back(k);
    log::Debug("Key Map: " + util::GoStringSlice(names));
  }
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string&, const std::vector<std::string>&,
                                     uint64_t waitIndex, std::stop_token stop) {
  if (waitIndex == 0) return uint64_t{1};

  Fd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (fd.get() < 0) return Error("inotify_init1: " + util::ErrnoText(errno));
  Watcher w{fd.get(), {}};
  for (const auto& p : filepath_) {
    auto is_dir = util::IsDirectory(p);
    if (!is_dir.ok()) return is_dir.error();
    if (*is_dir) {
      auto dirs = util::RecursiveLookup(p, "*", true, keystore::MatchGlob);
      if (!dirs.ok()) return dirs.error();
      for (const auto& d : *dirs) {
        if (Error err = w.Add(d)) return err;
      }
    } else {
      if (Error err = w.Add(p)) return err;
    }
  }
  ResultError r = watchChanges(w, stop);
  if (r.err) return r.err;
  return r.response;
}

}  // namespace quillet::backends::file

#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "daemon/process/process_end.h"
#include "gotext/quote.h"
#include "gotext/unicode.h"
#include "gotext/utf8.h"
#include "util/strings.h"

namespace quillet::log {
namespace {

std::atomic<int> g_level{kInfo};
std::atomic<Format> g_format{Format::kText};
std::atomic<bool> g_journal{false};
// The resource of the innermost ResourceScope; a view, so that idle threads
// keep no copy (design.md: memory per thread stays small).
thread_local std::string_view t_resource;
std::mutex g_write_mu;  // serialises the write of one line
// Never destroyed: threads log until the process ends (daemon/process/process_end.h).
std::string& Tag() {
  static std::string& tag = *new std::string;
  return tag;
}

// RFC 3339 local time, whole seconds, "Z" for UTC or a +hh:mm offset.
std::string Rfc3339Now() {
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local);
  std::string out = buf;
  long off = tm_local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

void Write(Level level, std::string_view message) {
  if (static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return;
  std::string line = FormatLine(level, message);
  std::lock_guard<std::mutex> lock(g_write_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err =
          std::string("Failed to write to log, write /dev/stderr: ") + std::strerror(errno) + "\n";
      (void)!::write(STDERR_FILENO, err.data(), err.size());
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetTag(std::string tag) { Tag() = std::move(tag); }

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                "INFO",  "DEBUG", "TRACE"};
  if (level < 0 || level > 6) return "UNKNOWN";
  return kNames[level];
}

namespace {

std::string FormatJson(Level level, std::string_view message) {
  std::string line = "{\"time\":\"";
  line += Rfc3339Now();
  line += "\",\"level\":\"";
  line += LowerLevelName(level);
  line += "\",\"msg\":\"";
  AppendJsonString(&line, message);
  line += "\",\"pid\":";
  line += std::to_string(getpid());
  line += ",\"host\":\"";
  AppendJsonString(&line, HostName());
  line += '"';
  if (!t_resource.empty()) {
    line += ",\"resource\":\"";
    AppendJsonString(&line, t_resource);
    line += '"';
  }
  line += "}\n";
  return line;
}

// Appends s to a text line so that it stays on that line and cannot steer a
// terminal: what Go's %q would escape (control characters, other runes that
// are not printable, bytes that are not UTF-8) is written as %q writes it;
// the rest, quotes and backslashes included, as it is. Names, keys, values
// and command output reach messages unchanged, so a line feed in any of them
// would otherwise start a line that looks like a record of its own.
void AppendLineText(std::string* out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && s[plain] >= ' ' && s[plain] < 0x7f) ++plain;
    out->append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;
    size_t width = 0;
    const char32_t r = gotext::DecodeRune(s, i, &width);
    const bool invalid = r == gotext::kRuneError && width == 1;
    if (!invalid && gotext::IsPrint(r)) {
      out->append(s, i, width);
    } else {
      const std::string quoted = invalid ? gotext::Quote(s.substr(i, 1)) : gotext::QuoteRune(r);
      out->append(quoted, 1, quoted.size() - 2);
    }
    i += width;
  }
}

}  // namespace

std::string LineText(std::string_view s) {
  std::string out;
  AppendLineText(&out, s);
  return out;
}

std::string_view LowerLevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kNames[level];
}

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t width = 0;
      const char32_t r = gotext::DecodeRune(s, i, &width);
      if (r == gotext::kRuneError && width == 1) {
        *out += "\\ufffd";
      } else {
        out->append(s.substr(i, width));
      }
      i += width;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          *out += "\\u00";
          *out += kHex[c >> 4];
          *out += kHex[c & 0xf];
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
}

// The priority prefixes of sd-daemon(3): syslog's levels in angle brackets.
std::string_view SyslogPriority(int level) {
  switch (level) {
    case kPanic:
    case kFatal:
      return "<2>";
    case kError:
      return "<3>";
    case kWarning:
      return "<4>";
    case kInfo:
      return "<6>";
    default:
      return "<7>";
  }
}

std::string FormatLine(Level level, std::string_view message) {
  std::string line;
  if (g_journal.load(std::memory_order_relaxed)) line = SyslogPriority(level);
  if (g_format.load(std::memory_order_relaxed) == Format::kJson) {
    return line + FormatJson(level, message);
  }
  line += Rfc3339Now();
  line += ' ';
  AppendLineText(&line, HostName());
  line += ' ';
  AppendLineText(&line, Tag());
  line += '[';
  line += std::to_string(getpid());
  line += "]: ";
  line += LevelName(level);
  line += ' ';
  AppendLineText(&line, message);
  line += '\n';
  return line;
}

void Debug(std::string_view message) { Write(kDebug, message); }
void Info(std::string_view message) { Write(kInfo, message); }
void Warning(std::string_view message) { Write(kWarning, message); }
void Error(std::string_view message) { Write(kError, message); }

void Fatal(std::string_view message) {
  Write(kFatal, message);
  daemon::Exit(1);
}

void SetFormat(Format format) { g_format.store(format); }
Format CurrentFormat() { return g_format.load(); }

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJson;
  return std::nullopt;
}

std::string InvalidFormat(std::string_view name) {
  return "not a valid log format: \"" + std::string(name) + "\" (text or json)";
}

ResourceScope::ResourceScope(std::string_view resource) : previous_(t_resource) {
  t_resource = resource;
}
ResourceScope::~ResourceScope() { t_resource = previous_; }
std::string_view CurrentResource() { return t_resource; }

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  if (sscanf(journal_stream, "%llu:%llu%n", &dev, &ino, &used) != 2 ||
      journal_stream[used] != '\0') {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void UseJournalIfConnected() {
  SetJournalPrefix(IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
}

void SetJournalPrefix(bool on) { g_journal.store(on); }

int CurrentLevel() { return g_level.load(); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower = util::ToLowerASCII(name);
  struct Entry {
    std::string_view name;
    Level level;
  };
  static constexpr Entry kLevels[] = {
      {"panic", kPanic},     {"fatal", kFatal}, {"error", kError}, {"warn", kWarning},
      {"warning", kWarning}, {"info", kInfo},   {"debug", kDebug}, {"trace", kTrace},
  };
  for (const auto& e : kLevels) {
    if (lower == e.name) return e.level;
  }
  return std::nullopt;
}

void SetLevel(Level level) { g_level.store(level); }

void SetLevel(std::string_view name) {
  std::optional<Level> level = ParseLevel(name);
  if (!level) Fatal(InvalidLevel(name));
  SetLevel(*level);
}

std::string InvalidLevel(std::string_view name) {
  return "not a valid level: \"" + std::string(name) + "\"";
}

}  // namespace quillet::log

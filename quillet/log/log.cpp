#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "util/process_end.h"
#include "util/strings.h"

namespace quillet::log {
namespace {

std::atomic<int> g_level{kInfo};
std::mutex g_write_mu;  // serialises the write of one line
// Never destroyed: threads log until the process ends (util/process_end.h).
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

std::string FormatLine(Level level, std::string_view message) {
  std::string line = Rfc3339Now();
  line += ' ';
  line += HostName();
  line += ' ';
  line += Tag();
  line += '[';
  line += std::to_string(getpid());
  line += "]: ";
  line += LevelName(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void Debug(std::string_view message) { Write(kDebug, message); }
void Info(std::string_view message) { Write(kInfo, message); }
void Warning(std::string_view message) { Write(kWarning, message); }
void Error(std::string_view message) { Write(kError, message); }

void Fatal(std::string_view message) {
  Write(kFatal, message);
  util::Exit(1);
}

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

// The daemon's process-wide logger.
//
// One line per record on standard error:
//   <RFC 3339 local time> <host name> <tag>[<pid>]: <LEVEL> <message>\n
// The tag is argv[0] exactly as the process was started (SetTag, called once
// from main before anything is logged). Records at or above the current level
// are formatted outside the lock and written with a single write(2) under it,
// so lines from concurrent threads never interleave. The level is atomic.
// Fatal always ends the process with status 1, even when filtered out.
//
// Messages are plain text; callers build them with the Go-style formatting
// helpers in util/gofmt.h where a Go verb (%q, %v, %#v) is specified.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::log {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

void SetTag(std::string tag);

void Debug(std::string_view message);
void Info(std::string_view message);
void Warning(std::string_view message);
void Error(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

// Sets the level from its name, compared without regard to letter case:
// panic, fatal, error, warn/warning, info, debug, trace. Any other name is
// fatal with `not a valid level: "<name>"`.
void SetLevel(std::string_view name);
void SetLevel(Level level);
// The level of that name (as SetLevel reads it), or none.
std::optional<Level> ParseLevel(std::string_view name);
// `not a valid level: "<name>"`
std::string InvalidLevel(std::string_view name);

int CurrentLevel();
bool Enabled(Level level);

// The formatter: one complete line for a record, using the current time,
// host name, tag and process id. Never fails.
std::string FormatLine(Level level, std::string_view message);

// The upper-case level name used in lines ("UNKNOWN" outside 0..6).
std::string_view LevelName(int level);

}  // namespace quillet::log

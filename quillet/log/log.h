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
// helpers in util/gofmt.h where a Go verb (%q, %v, %#v) is specified. A text
// line stays one line whatever the message holds: what Go's %q escapes
// (control characters such as line feed, carriage return, ESC and NUL, other
// runes that are not printable, bytes that are not UTF-8) is written as %q
// writes it, in the message, the host name and the tag; quotes and
// backslashes are written as they are. JSON records escape as JSON does.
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

enum class Format { kText, kJson };
void SetFormat(Format format);
Format CurrentFormat();
// "text" or "json", exactly.
std::optional<Format> ParseFormat(std::string_view name);
// `not a valid log format: "<name>" (text or json)`
std::string InvalidFormat(std::string_view name);

// While it lives, the records of this thread are about resource (the name
// is borrowed and must outlive the scope). Scopes nest; the innermost wins.
class ResourceScope {
 public:
  explicit ResourceScope(std::string_view resource);
  ~ResourceScope();
  ResourceScope(const ResourceScope&) = delete;
  ResourceScope& operator=(const ResourceScope&) = delete;

 private:
  std::string_view previous_;
};
// The resource of the innermost scope on this thread, or "".
std::string_view CurrentResource();

// Whether JOURNAL_STREAM's value ("<device>:<inode>", decimal) names the file
// open on fd. A missing or malformed value is false.
bool IsJournalStream(const char* journal_stream, int fd);
// Turns the priority prefix on when standard error is the journal's stream.
// Called once by main, before other threads start.
void UseJournalIfConnected();
// Sets the priority prefix on or off (for tests).
void SetJournalPrefix(bool on);
// The syslog priority of a level as the journal reads it: "<2>" for panic
// and fatal, "<3>" error, "<4>" warning, "<6>" info, "<7>" debug and trace.
std::string_view SyslogPriority(int level);

int CurrentLevel();
bool Enabled(Level level);

// The formatter: one complete line for a record as it is written, in the
// current format, using the current time, host name, tag, process id and
// this thread's resource. Never fails.
std::string FormatLine(Level level, std::string_view message);

// The upper-case level name used in lines ("UNKNOWN" outside 0..6).
std::string_view LevelName(int level);
// The lower-case name of JSON records, as the level option takes it.
std::string_view LowerLevelName(int level);

// s as a text line writes it: what Go's %q escapes is escaped as %q escapes
// it; quotes, backslashes and printable runes are kept. For other outputs of
// one line per item (the problems of -check-config).
std::string LineText(std::string_view s);

// s as the body of a JSON string: quote, backslash and control characters
// escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace quillet::log

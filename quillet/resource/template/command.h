// Check and reload commands of template resources.
//
// A command comes in one of two forms. The string form is a command line,
// run by "/bin/sh -c". The list form is a program and its arguments, run
// with execve(2) and no shell: every word reaches the program as it is
// (spaces, quotes and empty words included), and a first word without "/"
// is looked for in the directories of PATH that are absolute paths.
//
// Either form runs in a process group of its own and its combined output
// (%q) is logged: at debug level on success, at error level on failure. Only
// the last kMaxCommandOutput bytes of it are kept; when more was written,
// the logged text ends with " (N bytes dropped)". The error says how the
// command ended ("exit status 1", "signal: killed", "timed out after 30s").
// Past a positive timeout the group gets SIGTERM, and SIGKILL 5 s later
// unless the whole group has ended by then, whether or not the command
// itself has. Once the command has ended (and no SIGKILL is due), output is
// waited for at most 1 s more, so a background child holding it open does
// not hold up the caller.
//
// The command reads /dev/null and starts with no blocked signals. Its group
// is registered with daemon/process/process_end.h until it has been waited for; inside
// a task of the render pool the wait does not hold a render slot.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "texttemplate/value.h"
#include "util/result.h"

namespace quillet::resource::template_ {

inline constexpr size_t kMaxCommandOutput = 64 * 1024;

// The string form.
Error runCommand(const std::string& command, std::chrono::nanoseconds timeout = {});

// The list form; words must not be empty. A program that cannot be found
// reads `exec: "nginx": executable file not found in $PATH`, one that cannot
// be started `fork/exec /usr/sbin/nginx: no such file or directory`.
Error runCommand(const std::vector<std::string>& words, std::chrono::nanoseconds timeout = {});

// A resource's check command: line (the string form), or words when they
// are not empty, each a template over {{.src}}, which is the staged file
// src. A failure to run reads `check command "nginx -t -c /x" failed: exit
// status 1` (the list form shown as `["nginx", "-t"]`); a template that does
// not parse or execute is reported as the engine reports it.
Error runCheckCommand(const std::string& line, const std::vector<std::string>& words,
                      const std::string& src, std::chrono::nanoseconds timeout);

// A command whose text (or each of its words) is a template over data,
// rendered first; a failure to run reads `<kind> command ... failed: ...`.
// (A reload group's commands, over {{.staged}} and {{.dests}}.)
Error runTemplatedCommand(std::string_view kind, const std::string& line,
                          const std::vector<std::string>& words, const texttemplate::Value& data,
                          std::chrono::nanoseconds timeout);

// A resource's reload command, run as written: `reload command "systemctl
// reload nginx" failed: exit status 3`.
Error runReloadCommand(const std::string& line, const std::vector<std::string>& words,
                       std::chrono::nanoseconds timeout);

// Parses a check command's templates without running it (for the
// configuration check).
Error parseCheckCommand(const std::string& line, const std::vector<std::string>& words);

}  // namespace quillet::resource::template_

// Check and reload commands of template resources.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

namespace quillet::resource::template_ {

// Runs "/bin/sh -c command" in a process group of its own and logs its
// combined output (%q): at debug level on success, at error level on
// failure. The error says how the command ended ("exit status 1", "signal:
// killed", "timed out after 30s"). Past a positive timeout the group gets
// SIGTERM, and SIGKILL 5 s later. Once the shell has ended, output is waited
// for at most 1 s more, so a background child holding it open does not hold
// up the caller.
//
// The command reads /dev/null and starts with no blocked signals. Its group
// is registered with daemon/process/process_end.h until it has been waited for; inside
// a task of the render pool the wait does not hold a render slot.
// Thread-safe.
Error runCommand(const std::string& command, std::chrono::nanoseconds timeout = {});

}  // namespace quillet::resource::template_

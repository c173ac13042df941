// The pid file (-pid-file): the daemon's process ID, written once the
// daemon runs and removed when the process ends (daemon/process/process_end.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "util/result.h"

namespace quillet::daemon {

// Writes this process's ID and a newline to path, mode 0644, through a
// temporary file beside it renamed into place, so that a reader never sees
// a part of it. A file there that names a live process of this program
// (another quillet) is an error and stays as it is:
//   pid file /run/quillet.pid names quillet process 4242, which is running
// A stale one (an unreadable or empty text, a process that has ended, one
// that is not quillet) is replaced. The file is removed when the process
// ends, unless another process has replaced it.
Error WritePidFile(const std::string& path);

// Whether pid is a live process running the same program as this one (its
// /proc/PID/comm is this process's own).
bool IsLiveInstance(pid_t pid);

}  // namespace quillet::daemon

/*
 * Refuses to take over a pid file that names another live daemon, then puts this process's own ID
 * there. WritePidFile reads the old text and lets IsLiveInstance compare process names through
 * /proc. The new text goes to a temporary file registered for removal at exit, and the rename ends
 * that registration and records the final file in its place.
 */
#include "daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/random.h"
#include "util/slashpath.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::daemon {
namespace {

std::string Comm(const std::string& pid) {
  auto text = util::ReadWholeFile("/proc/" + pid + "/comm");
  if (!text.ok()) return "";
  std::string comm = *text;
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

bool IsLiveInstance(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
  // belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const std::string comm = Comm(std::to_string(pid));
  // Without the empty check, two failed reads of /proc would compare equal and count as a match.
  return !comm.empty() && comm == Comm("self");
}

Error WritePidFile(const std::string& path) {
  if (auto old = util::ReadWholeFile(path); old.ok()) {
    std::string text = *old;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto pid = util::Atoi(text);
    // A restarted container's process 1 may find "1" left by its previous run; without the getpid
    // test it would take itself for the other daemon.
    if (pid.ok() && *pid != ::getpid() && IsLiveInstance(static_cast<pid_t>(*pid))) {
      return Error("pid file " + path + " names quillet process " + text + ", which is running");
    }
    log::Info("Replacing the stale pid file " + path);
  }
  const std::string contents = std::to_string(::getpid()) + "\n";
  // It is in the same directory because rename(2) cannot cross file systems: /run/quillet.pid is
  // staged as /run/.quillet.pid plus a random number.
  const std::string temp = util::DirPath(path) + "/." + util::BasePath(path) +
                           std::to_string(static_cast<uint32_t>(util::Random()()));
  {
    util::Fd fd(OpenTemporary(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return Error("pid file: " + util::PathError("open", temp, errno));
    // Whatever the umask says, readers need not be root.
    if (::fchmod(fd.get(), 0644) != 0 || !util::WriteAll(fd.get(), contents)) {
      // Saved first, since the unlink in ReleaseTemporary may overwrite errno.
      const int err = errno;
      ReleaseTemporary(temp, /*remove=*/true);
      return Error("pid file: " + util::PathError("write", temp, err));
    }
  }
  if (RenameRemovedAtExit(temp, path, contents) != 0) {
    const int err = errno;
    ReleaseTemporary(temp, /*remove=*/true);
    return Error("pid file: rename " + temp + " " + path + ": " + util::ErrnoText(err));
  }
  return Error();
}

}  // namespace quillet::daemon

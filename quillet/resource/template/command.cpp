#include "resource/template/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "resource/template/task_pool.h"
#include "util/duration.h"
#include "util/fd.h"
#include "util/gofmt.h"
#include "util/syserror.h"

extern char** environ;

namespace quillet::resource::template_ {
namespace {

// How a child ended, in the words operators know: "exit status 2",
// "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return "exit status unknown";
}

// A command past its time-out gets SIGTERM, and SIGKILL this much later.
constexpr auto kKillGrace = std::chrono::seconds(5);
// Output is waited for this long after the shell has ended.
constexpr auto kOutputAfterExit = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(50);

// Runs /bin/sh -c command with no input and its standard output and error
// captured together, for at most timeout (zero: no limit). Returns the
// failure, if any; *output has what was written either way.
Error RunShell(const std::string& command, std::chrono::nanoseconds timeout, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + util::ErrnoText(errno));
  util::Fd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

  // The daemon blocks its termination signals in every thread; the command
  // starts with a clean mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so that the command and whatever it starts can
  // be signalled together when the daemon ends (daemon/process/process_end.h).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = 0;
  if (daemon::StartChildGroup([&] {
        rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
        return rc == 0 ? pid : -1;
      }) < 0 &&
      rc == 0) {
    rc = errno;  // the daemon is ending
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end goes now: the read sees end of file once the
  // command, and whatever it started, have closed theirs.
  writeEnd.reset();
  if (rc != 0) return Error("fork/exec /bin/sh: " + util::ErrnoText(rc));

  // Read the output until the command's end, watching the clock: past the
  // time-out the group gets SIGTERM, then SIGKILL after the grace. Once the
  // shell has ended, a background child that still holds the output open
  // is waited for at most kOutputAfterExit.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const bool limited = timeout > timeout.zero();
  const auto deadline = limited
                            ? start + std::min<std::chrono::nanoseconds>(timeout, util::kMaxWait)
                            : Clock::time_point::max();
  auto killAt = Clock::time_point::max();
  Clock::time_point exitedAt;
  bool exited = false, timedOut = false;
  int status = 0;
  char buf[4096];
  struct pollfd pfd = {readEnd.get(), POLLIN, 0};
  while (true) {
    const auto now = Clock::now();
    if (!exited && limited && !timedOut && now >= deadline) {
      timedOut = true;
      ::kill(-pid, SIGTERM);
      killAt = now + kKillGrace;
    }
    if (!exited && now >= killAt) {
      ::kill(-pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
    if (exited && now - exitedAt >= kOutputAfterExit) break;
    if (::poll(&pfd, 1, static_cast<int>(kPollStep.count())) > 0) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    if (!exited && daemon::TryWaitChild(pid, &status)) {
      exited = true;
      exitedAt = Clock::now();
    }
  }
  // Closed before the wait: a command still writing then fails at once
  // rather than blocking on a pipe nobody reads.
  readEnd.reset();
  if (!exited) daemon::WaitChild(pid, &status);
  daemon::ChildGroupEnded(pid);
  if (timedOut) return Error("timed out after " + util::FormatGoDuration(timeout));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error(ExitText(status));
}

}  // namespace

Error runCommand(const std::string& command, std::chrono::nanoseconds timeout) {
  log::Debug("Running " + command);
  std::string output;
  // A command may take long: it must not hold one of the pool's render
  // slots meanwhile.
  TaskPool::BlockingRegion blocking;
  Error err = RunShell(command, timeout, &output);
  if (!err.ok()) {
    log::Error(util::Quote(output));
    return err;
  }
  log::Debug(util::Quote(output));
  return Error();
}

}  // namespace quillet::resource::template_

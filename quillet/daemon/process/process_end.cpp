#include "daemon/process/process_end.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet::daemon {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable groupEnded;
  std::condition_variable childChanged;  // a child started, or the reaper collected one
  std::set<std::string> files;           // guarded by mu
  std::set<pid_t> groups;                // guarded by mu
  std::string atExit, atExitContents;    // RenameRemovedAtExit's file; guarded by mu
  std::map<pid_t, int> collected;        // leaders' statuses taken by the reaper; guarded by mu
  std::atomic<bool> reaping{false};      // set once, before any child starts
  bool ending = false;                   // guarded by mu
};

// Never destroyed: threads use it until _exit.
Registry& R() {
  static Registry& r = *new Registry;
  return r;
}

std::atomic<bool> g_exiting{false};

// The final work. Leaves the registry locked for good: nothing may register,
// rename or remove after it.
void Finish() {
  Registry& r = R();
  std::unique_lock lock(r.mu);
  r.ending = true;
  const std::vector<pid_t> signalled(r.groups.begin(), r.groups.end());
  for (pid_t g : signalled) ::kill(-g, SIGTERM);
  // The grace is the groups', not only their leaders': a command's shell
  // may end at once while what it started still finishes its work.
  auto ended = [&] {
    if (!r.groups.empty()) return false;
    for (pid_t g : signalled) {
      if (::kill(-g, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    r.groupEnded.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Whatever is left of a group, whether its leader has ended or not (a
  // command's background child that ignores SIGTERM), goes too.
  for (pid_t g : signalled) ::kill(-g, SIGKILL);
  for (const std::string& f : r.files) ::unlink(f.c_str());
  if (!r.atExit.empty()) {
    char buf[64];
    const int fd = ::open(r.atExit.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (fd >= 0) ::close(fd);
    if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == r.atExitContents) {
      ::unlink(r.atExit.c_str());
    }
  }
  lock.release();
}

// Makes sure only the first caller goes on; the others wait for its end.
void Claim() {
  if (g_exiting.exchange(true)) {
    while (true) ::pause();
  }
}

}  // namespace

void Exit(int status) {
  Claim();
  Finish();
  ::fflush(stdout);
  ::fflush(stderr);
  ::_exit(status);
}

void ExitBySignal(int sig) {
  Claim();
  Finish();
  ::fflush(stdout);
  ::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the default action did not end the process
}

bool Exiting() { return g_exiting.load(); }

int OpenTemporary(const std::string& path, int flags, mode_t mode) {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  if (r.ending) {
    errno = ECANCELED;
    return -1;
  }
  int fd = ::open(path.c_str(), flags, mode);
  if (fd >= 0) r.files.insert(path);
  return fd;
}

namespace {

// RenameTemporary; at_exit_contents, when given, makes to the file that the
// final work removes if it still holds them.
int Rename(const std::string& from, const std::string& to, std::string* at_exit_contents) {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  if (r.ending) {
    errno = ECANCELED;
    return -1;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  r.files.erase(from);
  if (at_exit_contents != nullptr) {
    r.atExit = to;
    r.atExitContents = std::move(*at_exit_contents);
  }
  return 0;
}

}  // namespace

int RenameTemporary(const std::string& from, const std::string& to) {
  return Rename(from, to, nullptr);
}

int RenameRemovedAtExit(const std::string& from, const std::string& to, std::string contents) {
  return Rename(from, to, &contents);
}

void ReleaseTemporary(const std::string& path, bool remove) {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  if (remove) ::unlink(path.c_str());
  r.files.erase(path);
}

pid_t StartChildGroup(const std::function<pid_t()>& start) {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  if (r.ending) {
    errno = ECANCELED;
    return -1;
  }
  pid_t pid = start();
  if (pid > 0) r.groups.insert(pid);
  r.childChanged.notify_all();
  return pid;
}

void ChildGroupEnded(pid_t pgid) {
  Registry& r = R();
  std::lock_guard lock(r.mu);
  r.groups.erase(pgid);
  r.collected.erase(pgid);
  r.groupEnded.notify_all();
}

bool TryWaitChild(pid_t pid, int* status) {
  Registry& r = R();
  if (!r.reaping) {
    while (true) {
      pid_t got = ::waitpid(pid, status, WNOHANG);
      if (got == pid) return true;
      if (got == 0) return false;
      if (errno != EINTR) return true;  // not ours to wait for any more
    }
  }
  std::lock_guard lock(r.mu);
  auto it = r.collected.find(pid);
  if (it == r.collected.end()) return false;
  *status = it->second;
  return true;
}

void WaitChild(pid_t pid, int* status) {
  Registry& r = R();
  if (!r.reaping) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  std::unique_lock lock(r.mu);
  r.childChanged.wait(lock, [&] { return r.collected.count(pid) > 0; });
  *status = r.collected[pid];
}

bool StartReaperIfNeeded() {
  int subreaper = 0;
  if (::getpid() != 1 && (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0)) {
    return false;
  }
  Registry& r = R();
  r.reaping = true;
  std::thread([&r] {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0) {
        if (errno == EINTR) continue;
        // No child at all: wait for one to start (orphans only ever come
        // from our own children, which this wait sees first).
        std::unique_lock lock(r.mu);
        r.childChanged.wait_for(lock, std::chrono::seconds(1));
        continue;
      }
      std::lock_guard lock(r.mu);
      if (r.groups.count(pid) > 0) {
        r.collected[pid] = status;
        r.childChanged.notify_all();
      }
    }
  }).detach();  // lives until the process ends
  return true;
}

}  // namespace quillet::daemon

/*
 * Runs the child's life on one supervising thread: run waits for the files, starts the child, then
 * loops over forwarded signals, a stop, the child's end and installed changes. The public
 * functions record what happened under mu_ and notify changed_; Stop also waits for the thread's
 * answer. A second thread per start blocks until that child ends and records it, so the supervisor
 * can wait for everything on one condition variable. Helpers that wait release mu_ meanwhile, so
 * stop_, changes_ and the child's state must be tested again after them.
 */
#include "daemon/exec.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "daemon/process/process_end.h"
#include "daemon/signals.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "util/duration.h"
#include "util/jitter.h"
#include "util/random.h"
#include "util/syserror.h"

extern char** environ;

namespace quillet::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// The status the daemon ends with for a child's wait status: its exit
// status, or 128 + the signal that ended it, as a shell reports it.
int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

std::string Ending(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return "was ended by " + config::SignalName(WTERMSIG(wait_status)) + " (status " +
           std::to_string(ExitStatus(wait_status)) + ")";
  }
  return "exited with status " + std::to_string(ExitStatus(wait_status));
}

// A delay drawn uniformly from [0, max].
Clock::duration Splay(std::chrono::nanoseconds max) {
  // A negative max would break the distribution's rule that its lower bound is not above its upper
  // one.
  if (max <= max.zero()) return Clock::duration::zero();
  std::uniform_int_distribution<int64_t> pick(0, max.count());
  util::Random random;
  return std::chrono::nanoseconds(pick(random));
}

}  // namespace

// Held through shared_ptr by the supervisor and by the thread that waits for the child, so neither
// depends on the other letting go first.
struct ExecSupervisor::Child {
  pid_t pid = -1;
  bool exited = false;  // guarded by the supervisor's mu_, as is status
  int status = 0;       // its wait status, once exited
  Clock::time_point started;
};

// Members are initialised in the order they are declared, so settings_ must stay declared before
// the two signal numbers, which are parsed from it.
ExecSupervisor::ExecSupervisor(config::ExecConfig settings, std::function<void(int)> end,
                               std::function<void()> ready)
    : settings_(std::move(settings)),
      reloadSignal_(config::ParseSignalName(settings_.ReloadSignal)),
      killSignal_(config::ParseSignalName(settings_.KillSignal)),
      end_(std::move(end)),
      ready_(std::move(ready)) {
  metrics::RecordExecWaiting(true);
  metrics::RecordExecRunning(false);
}

void ExecSupervisor::StartThread() {
  std::thread([this] { run(); }).detach();  // lives until the process ends
}

// failing_ keeps the latest result of each resource, so a good pass after a failed one stops it
// holding back the start. Once the child has been started, the set no longer affects it.
void ExecSupervisor::PassEnded(const std::string& resource, bool ok, bool installed) {
  std::lock_guard lock(mu_);
  if (ok) {
    failing_.erase(resource);
  } else {
    failing_.insert(resource);
  }
  if (installed) {
    ++changes_;
    lastChange_ = Clock::now();
  }
  changed_.notify_all();
}

void ExecSupervisor::FirstPassDone() {
  std::lock_guard lock(mu_);
  firstPass_ = true;
  changed_.notify_all();
}

void ExecSupervisor::Installed() {
  std::lock_guard lock(mu_);
  ++changes_;
  lastChange_ = Clock::now();
  changed_.notify_all();
}

void ExecSupervisor::Forward(int sig) {
  std::lock_guard lock(mu_);
  // An exited child stays in child_ until terminate clears it, so a null test alone would not do.
  if (!child_ || child_->exited) {
    log::Debug("exec: no child runs; " + config::SignalName(sig) + " is dropped");
    return;
  }
  forward_.push_back(sig);
  changed_.notify_all();
}

// Needs the thread made by StartThread, since only run sets stopped_. If the stop comes while the
// files are still awaited, there is no child and the status stays 0.
int ExecSupervisor::Stop() {
  std::unique_lock lock(mu_);
  stop_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopped_; });
  return stopStatus_;
}

// Call it only while the first pass is open or failing_ is not empty, as it dereferences
// failing_.begin(). With a, b and c failing it names a, the first in sorted order, and adds "(and
// 2 more)".
std::string ExecSupervisor::holding() const {
  std::string text = "exec: not starting " + settings_.Display() + " yet: ";
  if (!firstPass_) return text + "the first pass over every resource is not over";
  text += "resource " + *failing_.begin() + " has not rendered (its last pass failed)";
  if (failing_.size() > 1) text += " (and " + std::to_string(failing_.size() - 1) + " more)";
  return text;
}

bool ExecSupervisor::waitForFiles(std::unique_lock<std::mutex>& lock) {
  const auto begin = Clock::now();
  // A StartTimeout of zero or less means no deadline; time_point::max() then lets the next warning
  // decide how long each wait lasts.
  const auto deadline =
      settings_.StartTimeout > settings_.StartTimeout.zero()
          ? begin + std::min<std::chrono::nanoseconds>(settings_.StartTimeout, util::kMaxWait)
          : Clock::time_point::max();
  auto nextWarning = begin + kHoldWarning;
  bool warnedAtFirstPass = false;
  while (true) {
    // Tested before readiness, so a stop that arrives together with the last good pass starts no
    // child.
    if (stop_) return false;
    if (firstPass_ && failing_.empty()) return true;
    const auto now = Clock::now();
    // The end of the first pass brings a warning at once, now naming a failing resource, and
    // restarts the 30 second count.
    if (firstPass_ && !warnedAtFirstPass) {
      warnedAtFirstPass = true;
      log::Warning(holding());
      nextWarning = now + kHoldWarning;
    }
    if (now >= deadline) {
      log::Error("exec: the files were not ready within start_timeout " +
                 util::FormatGoDuration(settings_.StartTimeout) + "; " + settings_.Display() +
                 " was not started");
      // end_ is called without mu_, so that it can use functions that lock it.
      lock.unlock();
      end_(1);
      return false;  // not reached: end_ ends the process
    }
    if (now >= nextWarning) {
      log::Warning(holding());
      nextWarning = now + kHoldWarning;
    }
    changed_.wait_until(lock, std::min(deadline, nextWarning));
  }
}

void ExecSupervisor::start(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  changes_ = 0;  // everything installed so far is in place for the new child
  // Signals queued for the previous child must not reach the new one.
  forward_.clear();
  std::vector<std::string> words =
      settings_.Command.empty() ? settings_.Argv
                                : std::vector<std::string>{"/bin/sh", "-c", settings_.Command};
  // These pointers lead into the strings of words, which must stay unchanged until posix_spawnp
  // returns.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A signal mask and ignored signals survive exec, so both are reset explicitly for the child.
  sigset_t empty, defaults = HandledSignals();
  sigemptyset(&empty);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child's pid its group id, which is why terminate can kill the group with the
  // negated pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  auto child = std::make_shared<Child>();
  int rc = 0;
  // posix_spawnp returns its error number, which rc carries out of the callback. A negative pid
  // with rc still 0 therefore means no spawn failed, and the reason is taken from errno.
  const pid_t pid = StartChildGroup([&] {
    rc = posix_spawnp(&child->pid, argv[0], nullptr, &attr, argv.data(), environ);
    return rc == 0 ? child->pid : -1;
  });
  if (pid < 0 && rc == 0) rc = errno;  // the daemon is ending
  posix_spawnattr_destroy(&attr);
  child->started = Clock::now();
  child_ = child;
  if (rc != 0) {
    log::Error("exec: cannot start " + settings_.Display() + ": " + util::ErrnoText(rc));
    // A failed start is recorded as a child that has already exited, so run handles it like any
    // other end, with status 127. The pid of -1 makes terminate skip its group kill, where
    // negating it would name process 1.
    child->pid = -1;
    child->exited = true;
    child->status = W_EXITCODE(127, 0);  // as a shell reports a command it cannot run
    return;
  }
  log::Info("exec: started " + settings_.Display() + " (pid " + std::to_string(child->pid) + ")");
  metrics::RecordExecRunning(true);
  // Waits without mu_ and takes it only to store the end, so whoever sees exited under mu_ also
  // sees the final status.
  std::thread([this, child] {
    int status = 0;
    WaitChild(child->pid, &status);
    std::lock_guard lock(mu_);
    child->exited = true;
    child->status = status;
    changed_.notify_all();
  }).detach();
}

// Signals the child alone, not its group. A child known to have exited is skipped, since its pid
// may be given to another process.
void ExecSupervisor::signalChild(int sig) {
  if (!child_ || child_->exited) return;
  ::kill(child_->pid, sig);
  metrics::RecordExecSignal(config::SignalName(sig));
}

// Other notifications, such as an install or a forwarded signal, do not cut the sleep short; they
// stay recorded until it is over.
bool ExecSupervisor::sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point t) {
  return !changed_.wait_until(lock, t, [&] { return stop_ || (child_ && child_->exited); });
}

// The child's end: what is left of its group goes, and its registration.
// Returns the status the daemon would end with.
int ExecSupervisor::terminate(std::unique_lock<std::mutex>& lock) {
  if (!child_) return 0;
  // Keeps the status readable after child_ is cleared below.
  std::shared_ptr<Child> child = child_;
  if (!child->exited) {
    log::Info("exec: sending " + settings_.KillSignal + " to " + settings_.Display() + " (pid " +
              std::to_string(child->pid) + ")");
    signalChild(killSignal_);
    const auto deadline =
        Clock::now() + std::min<std::chrono::nanoseconds>(settings_.KillTimeout, util::kMaxWait);
    // stop_ is not part of this condition: a stop during a restart still leaves the old child its
    // full kill_timeout.
    if (!changed_.wait_until(lock, deadline, [&] { return child->exited; })) {
      log::Warning("exec: " + settings_.Display() + " did not end within kill_timeout " +
                   util::FormatGoDuration(settings_.KillTimeout) + "; sending SIGKILL");
      ::kill(-child->pid, SIGKILL);
      metrics::RecordExecSignal("SIGKILL");
      changed_.wait(lock, [&] { return child->exited; });
    }
  }
  if (child->pid > 0) {
    log::Info("exec: " + settings_.Display() + " " + Ending(child->status));
    ::kill(-child->pid, SIGKILL);  // whatever it left behind in its group
    ChildGroupEnded(child->pid);
  }
  metrics::RecordExecRunning(false);
  child_ = nullptr;
  return ExitStatus(child->status);
}

void ExecSupervisor::passOnChanges(std::unique_lock<std::mutex>& lock) {
  // One burst, one signal: wait until the changes pause.
  const auto first = Clock::now();
  while (true) {
    // Each install moves the first limit but not the second. Changes arriving every 100 ms never
    // leave a 200 ms pause, so they are passed on 2 s after this function began.
    const auto t = std::min(lastChange_ + kCoalesce, first + kCoalesceMax);
    if (Clock::now() >= t) break;
    if (!sleepUntil(lock, t)) return;  // stop or the child's end: the caller's
  }
  if (settings_.Splay > settings_.Splay.zero() &&
      !sleepUntil(lock, Clock::now() + Splay(settings_.Splay))) {
    return;
  }
  const uint64_t changes = changes_;
  // Zeroed after both delays, so installs made during them join this burst. It is needed for
  // on_change none too, or run's wait would return at once again and again.
  changes_ = 0;
  const std::string what =
      std::to_string(changes) + " change" + (changes == 1 ? "" : "s") + " installed";
  if (settings_.OnChange == "signal") {
    log::Info("exec: " + what + "; sending " + settings_.ReloadSignal + " to " +
              settings_.Display() + " (pid " + std::to_string(child_->pid) + ")");
    signalChild(reloadSignal_);
  } else if (settings_.OnChange == "restart") {
    log::Info("exec: " + what + "; restarting " + settings_.Display());
    terminate(lock);
    // terminate releases mu_ while it waits, so a stop may have come in, and no new child may
    // start then.
    if (stop_) return;
    // start zeroes changes_ again, so installs made while the old child was ending cause no second
    // restart.
    start(lock);
    metrics::RecordExecRestart();
  } else {
    log::Debug("exec: " + what + "; on_change is none");
  }
}

void ExecSupervisor::run() {
  std::unique_lock lock(mu_);
  if (!waitForFiles(lock)) {
    stopped_ = true;
    changed_.notify_all();
    return;
  }
  // The daemon is ready once a child has started.
  bool announced = false;
  auto announce = [&] {
    // A failed start has pid -1 and does not count; later starts try again until one succeeds.
    if (announced || !child_ || child_->pid <= 0) return;
    announced = true;
    metrics::RecordExecWaiting(false);
    lock.unlock();
    ready_();
    lock.lock();
  };
  start(lock);
  announce();
  util::Backoff backoff(kBackoffFirst, kBackoffMax);
  while (true) {
    changed_.wait(lock, [&] {
      return stop_ || (child_ && child_->exited) || (child_ && changes_ > 0) || !forward_.empty();
    });
    // Emptied before the stop test, so signals queued ahead of a stop are sent before the kill
    // signal.
    while (!forward_.empty()) {
      const int sig = forward_.front();
      forward_.pop_front();
      log::Info("exec: forwarding " + config::SignalName(sig) + " to " + settings_.Display());
      signalChild(sig);
    }
    // Tested before the child's own end: if both have happened, Stop gets the child's status and
    // end_ is not called.
    if (stop_) {
      stopStatus_ = terminate(lock);
      stopped_ = true;
      changed_.notify_all();
      return;
    }
    if (child_ && child_->exited) {
      // Worked out before terminate, which clears child_.
      const bool ranLong = Clock::now() - child_->started >= kBackoffReset;
      const int status = terminate(lock);
      if (settings_.OnExit == "exit") {
        log::Info("exec: the child has ended; exiting with status " + std::to_string(status));
        lock.unlock();
        end_(status);
        return;  // not reached: end_ ends the process
      }
      if (ranLong) backoff.Reset();
      const auto delay = backoff.Next();
      log::Warning("exec: restarting " + settings_.Display() + " in " +
                   util::FormatGoDuration(delay));
      if (!sleepUntil(lock, Clock::now() + delay)) continue;  // a stop
      start(lock);
      metrics::RecordExecRestart();
      announce();
      continue;
    }
    if (child_ && changes_ > 0) passOnChanges(lock);
  }
}

}  // namespace quillet::daemon

// The exec mode: the application the daemon configures runs as its child
// (config/exec_config.h), so that in a container the daemon can be
// process 1, render the files, start the application and tell it when
// they change.
//
// Contract:
//   - the child starts once every resource has had a pass that ended with
//     its destination installed or in sync (PassEnded, after FirstPassDone);
//     until then a warning every kHoldWarning names the resources that
//     hold it back, and start_timeout, when set, ends the daemon with
//     status 1;
//   - a change (a pass that installed a destination, Installed) is passed
//     on after the changes have paused for kCoalesce (at most
//     kCoalesceMax after the first), then after a random splay: one signal
//     (reload_signal) or one restart per burst, or nothing;
//   - a restart or a stop sends kill_signal to the child and SIGKILL to its
//     process group after kill_timeout; once the child has ended, whatever
//     is left of its group is killed too, so a new child never meets the
//     old one's processes;
//   - a child that ends by itself ends the daemon with its status (128 +
//     the signal when a signal ended it), or with on_exit = restart is
//     started again after a jittered back-off from kBackoffFirst doubling
//     to kBackoffMax, reset once a child has run kBackoffReset;
//   - forwarded signals (Forward) reach the child while it runs and are
//     dropped otherwise.
// The child inherits the daemon's environment and standard streams, gets
// a clean signal mask and default dispositions, and leads a process group
// of its own, registered with daemon/process/process_end.h (whose reaper,
// as process 1, hands its status back rather than taking it).
//
// Threads: one thread of its own runs the child's life (StartThread); one
// short-lived thread per child start waits for that child. Every public
// function is thread-safe; PassEnded, FirstPassDone and Installed are
// called from render threads and never block on the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/exec_config.h"

namespace quillet::daemon {

class ExecSupervisor {
 public:
  static constexpr std::chrono::seconds kHoldWarning{30};
  static constexpr std::chrono::milliseconds kCoalesce{200};
  static constexpr std::chrono::seconds kCoalesceMax{2};
  static constexpr std::chrono::seconds kBackoffFirst{1};
  static constexpr std::chrono::minutes kBackoffMax{1};
  static constexpr std::chrono::minutes kBackoffReset{1};

  // end ends the daemon with a status (a child's own end, start_timeout);
  // ready is called once, when the first child has started.
  ExecSupervisor(config::ExecConfig settings, std::function<void(int status)> end,
                 std::function<void()> ready);

  // Starts the thread; the object must then live until the process ends.
  void StartThread();

  // A pass over resource ended (resource/template/config.h PassEnded).
  void PassEnded(const std::string& resource, bool ok, bool installed);
  // Every resource has had its first pass.
  void FirstPassDone();
  // Something was installed: one change, however many files it covers.
  void Installed();
  // A signal for the child.
  void Forward(int sig);
  // Ends the child (kill_signal, then SIGKILL after kill_timeout) and
  // returns the status the daemon should end with: the child's, or 0 when
  // none runs.
  int Stop();

 private:
  struct Child;
  void run();
  // Each with mu_ held (lock).
  bool waitForFiles(std::unique_lock<std::mutex>& lock);
  void start(std::unique_lock<std::mutex>& lock);
  int terminate(std::unique_lock<std::mutex>& lock);
  void passOnChanges(std::unique_lock<std::mutex>& lock);
  void signalChild(int sig);
  // Waits until deadline or until stop_ or the child's end; false when one
  // of those came first.
  bool sleepUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point t);
  std::string holding() const;

  const config::ExecConfig settings_;
  const int reloadSignal_;
  const int killSignal_;
  const std::function<void(int)> end_;
  const std::function<void()> ready_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool firstPass_ = false;         // guarded by mu_, as is the rest
  std::set<std::string> failing_;  // resources whose last pass failed
  uint64_t changes_ = 0;           // installs not yet passed on
  std::chrono::steady_clock::time_point lastChange_;
  std::deque<int> forward_;  // signals for the child
  bool stop_ = false;        // Stop was called
  bool stopped_ = false;     // the thread has ended the child for Stop
  int stopStatus_ = 0;
  std::shared_ptr<Child> child_;  // the running child; null when none
};

}  // namespace quillet::daemon

// The channels between the run loop and a processor, as one small monitor.
//
// Errors (room for 10; a sender blocks while 10 wait), the done signal
// (closed once, by whoever finishes first), a delivered signal (a pending
// SIGINT or SIGTERM is never replaced by a SIGHUP), and the watchdog's
// probe (at most one pending; it never blocks). The run loop's thread is
// the only reader (Next); any thread may send. All operations are
// thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "resource/template/processor.h"
#include "util/result.h"

namespace quillet::daemon {

class Channels : public resource::template_::ErrorSink {
 public:
  static constexpr size_t kErrorRoom = 10;

  struct Event {
    enum Kind { kError, kSignal, kDone, kProbe } kind;
    Error error;           // kError
    int signal = 0;        // kSignal
    std::string resource;  // kError: the resource file it came from, if one
  };

  // resource names the template resource file the error came from, if any.
  void SendError(Error error, std::string resource = "") override;
  void CloseDone();
  void DeliverSignal(int signal);
  // Asks the run loop to show it is alive by taking a kProbe event.
  void SendProbe();

  // Waits for the next event. Waiting errors come first, then a probe, then
  // a signal, then done, so that nothing already reported is dropped on the
  // way out.
  Event Next();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<Error, std::string>> errors_;  // at most kErrorRoom
  int signal_ = 0;                                    // 0 when none is pending
  bool probe_ = false;                                // a probe is pending
  bool done_ = false;
};

}  // namespace quillet::daemon

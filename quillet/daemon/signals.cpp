#include "daemon/signals.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace quillet::daemon {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void BlockHandledSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWaiter(std::function<void(int)> deliver) {
  std::thread([deliver = std::move(deliver)] {
    const sigset_t set = HandledSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) deliver(sig);
    }
  }).detach();  // lives until the process ends
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace quillet::daemon

#include "kivstopsignal.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "restapihelper.h"

volatile std::sig_atomic_t KIVStopSignal::received_ = 0;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lets the signal's default action end the process.
[[noreturn]] void dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the default action did not end it
}

void setHandler(int sig, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read returns EINTR, so the waiting ends.
  action.sa_flags = 0;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void KIVStopSignal::install() {
  RestApiHelper::setInterruptFlag(&received_);
  for (int sig : kStopSignals) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    setHandler(sig, &KIVStopSignal::onStopSignal);
  }
  setHandler(SIGALRM, &KIVStopSignal::onGraceExpired);
}

void KIVStopSignal::onStopSignal(int sig) {
  if (received_ != 0) dieBy(sig);  // asked twice: no more waiting
  received_ = sig;
  ::alarm(kGraceSeconds);
}

void KIVStopSignal::onGraceExpired(int) {
  if (received_ != 0) dieBy(received_);
}

void KIVStopSignal::exitBySignal() {
  std::cout.flush();
  dieBy(received_ != 0 ? static_cast<int>(received_) : SIGTERM);
}

// KIVStopSignal: SIGINT, SIGTERM and SIGHUP end the console in order.
//
// The handler only notes the signal. That interrupts the server request in
// progress (RestApiHelper's interrupt flag) and any blocking read of the
// terminal, so the command ends soon; the prompt loop and the batch command
// then stop, main ends every server session as at a normal exit and calls
// exitBySignal, which ends the process the way the signal would have (a
// shell shows status 128 + the signal number). Should that take longer
// than kGraceSeconds, an alarm ends the process anyway, and a second signal
// ends it at once. Signals that were ignored when the console started stay
// ignored.
//
// The state is process-wide and written only by the handlers.
#pragma once

#include <csignal>

class KIVStopSignal {
 public:
  static constexpr unsigned kGraceSeconds = 5;

  // Installs the handlers; call once, before the first command.
  static void install();
  // The signal that asked the console to stop, 0 while none has.
  static int received() { return received_; }
  // Ends the process by the received signal, with its default action.
  [[noreturn]] static void exitBySignal();

 private:
  static void onStopSignal(int sig);
  static void onGraceExpired(int sig);

  static volatile std::sig_atomic_t received_;
};

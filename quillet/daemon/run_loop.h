// The run loop: builds the store client, then renders every resource once
// and exits, or starts the processor of the configuration's mode (polling or
// watching) and takes its errors, the signals and the watchdog's probes until
// a signal or the processor ends the daemon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/channels.h"

namespace quillet::daemon {

// Runs cfg (assembled by start-up) to the end of the process. program and
// args are the command line, read again by each reload.
[[noreturn]] void RunLoop(config::Config& cfg, const std::string& program,
                          const std::vector<std::string>& args);

// The loop itself: takes the channels' events until the done channel is
// closed. Errors are logged, probes answered (answered), SIGHUP asks for a
// reload (reload) and SIGINT or SIGTERM closes the done channel. Returns
// the exit status.
int TakeEvents(Channels& channels, const std::function<void()>& reload,
               const std::function<void()>& answered);

}  // namespace quillet::daemon

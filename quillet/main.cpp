// quillet: keeps local configuration files up to date from a key-value
// backend. The entry: start-up (options, configuration file, environment),
// then -check-config or the run loop (daemon/run_loop.h).
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/flags.h"
#include "daemon/check_config.h"
#include "daemon/process/process_end.h"
#include "daemon/render.h"
#include "daemon/run_loop.h"
#include "daemon/signals.h"
#include "log/log.h"
#include "net/dns.h"

namespace {

// Most of the daemon's threads (the render pool, the backends' own) spend
// their lives waiting, yet glibc gives every thread that allocates an arena
// of its own, up to eight per core, and each arena keeps the most it ever
// held: a watching daemon ended up holding a third more memory than it
// uses. A few arenas serve them all. An arena limit set in the environment
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES) stays.
void LimitMallocArenas() {
  constexpr int kArenas = 4;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace

int main(int argc, char** argv) {
  LimitMallocArenas();
  quillet::log::SetTag(argc > 0 ? argv[0] : "quillet");
  quillet::log::UseJournalIfConnected();

  // Before any thread starts, so that only the waiter thread ever takes them.
  quillet::daemon::BlockHandledSignals();
  signal(SIGPIPE, SIG_IGN);

  static quillet::config::Config cfg;
  quillet::config::FlagSet flags(argc > 0 ? argv[0] : "quillet");
  quillet::config::DefineFlags(&flags, &cfg);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case quillet::config::FlagSet::Outcome::kOk:
      break;
    case quillet::config::FlagSet::Outcome::kHelp:
      std::cerr << flags.Usage();
      return 0;
    case quillet::config::FlagSet::Outcome::kError:
      std::cerr << flags.error() << "\n" << flags.Usage();
      return 2;
  }

  cfg.ConfigFileNamed = flags.IsSet("config-file");
  if (cfg.PrintVersion) {
    std::cout << quillet::config::VersionLine() << std::endl;
    return 0;
  }

  // A stop is taken at once from here on, whatever start-up waits for; a
  // check and a one-time run end as the signal ends them.
  quillet::daemon::StartSignalWaiter(cfg.CheckConfig || cfg.OneTime || !cfg.Render.empty());
  if (cfg.CheckConfig) quillet::daemon::CheckConfigAndExit(cfg);
  if (quillet::Error err = quillet::config::initConfig(&cfg, quillet::net::SystemResolver());
      !err.ok()) {
    quillet::log::Fatal(err.message());
  }
  if (!cfg.Render.empty()) quillet::daemon::RenderAndExit(cfg);
  // As a container's init, orphans of the commands come to us.
  quillet::daemon::StartReaperIfNeeded();
  quillet::daemon::RunLoop(cfg, argc > 0 ? argv[0] : "quillet", args);
}

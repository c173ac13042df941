// quillet: keeps local configuration files up to date from a key-value
// backend. Start-up (options, configuration file, environment), then the run
// loop: once, polling on an interval, or watching for changes.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backends/factory.h"
#include "config/config.h"
#include "config/flags.h"
#include "daemon/channels.h"
#include "daemon/notify.h"
#include "daemon/process/process_end.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "metrics/server.h"
#include "net/dns.h"
#include "resource/template/check.h"
#include "resource/template/processor.h"
#include "resource/template/template_resource.h"
#include "util/tomldecode.h"

namespace {

using quillet::daemon::Channels;

namespace tmpl = quillet::resource::template_;
using quillet::config::Config;

// The signals the daemon takes: blocked in every thread, and taken by one
// waiter thread that hands them to deliver.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void StartSignalWaiter(std::function<void(int)> deliver) {
  std::thread([deliver = std::move(deliver)] {
    const sigset_t set = HandledSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) deliver(sig);
    }
  }).detach();  // lives until the process ends (daemon/process/process_end.h)
}

// The one status line of a running configuration.
std::string RunningStatus(const Config& cfg) {
  return cfg.Watch
             ? "Watching " + cfg.Backend.Backend
             : "Polling " + cfg.Backend.Backend + " every " + std::to_string(cfg.Interval) + "s";
}

// The first complete pass of the first processor makes the daemon ready;
// later processors (after a reload) report through the reloader.
void FirstPassDone(const Config& cfg) {
  static std::atomic<bool> ready{false};
  quillet::metrics::RecordFirstPass();
  if (!ready.exchange(true)) quillet::daemon::NotifyReady(RunningStatus(cfg));
}

// The metrics endpoints, when asked for: made before the store client, so
// that the factory instruments it. Kept across reloads; never destroyed
// before the process ends.
quillet::metrics::Server* StartMetrics(const Config& cfg) {
  if (cfg.MetricsAddr.empty()) return nullptr;
  auto address = quillet::metrics::ParseListenAddress(cfg.MetricsAddr);
  if (!address.ok()) quillet::log::Fatal(address.error().message());  // checked by initConfig
  quillet::metrics::Enable();
  auto server = quillet::metrics::Server::Start(*address, *quillet::metrics::Daemon());
  if (!server.ok()) quillet::log::Fatal("Cannot serve metrics: " + server.error().message());
  quillet::log::Info("Serving metrics and health checks on " + (*server)->address());
  return server->release();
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

// The processor that runs now, on a thread of its own, with the
// configuration it was made from. Replaced as a whole on reload; only the
// reloader thread (and start-up, before it exists) touches it.
class Supervisor {
 public:
  explicit Supervisor(Channels& channels) : channels_(channels) {}

  const Config& config() const { return cfg_; }

  void Start(Config cfg) {
    cfg_ = std::move(cfg);
    stop_ = std::stop_source();
    processor_ = cfg_.Watch ? tmpl::NewWatchProcessor(cfg_.Template, stop_.get_token(), channels_)
                            : tmpl::NewIntervalProcessor(cfg_.Template, stop_.get_token(),
                                                         channels_, cfg_.Interval);
    ended_ = std::make_shared<Ended>();
    // Detached: the process may end while it runs (daemon/process/process_end.h);
    // Stop waits for it through ended_ instead of a join.
    std::thread([this, stop = stop_.get_token(), ended = ended_] {
      processor_->Process();
      // Ended by itself (nothing to watch), not stopped for a reload.
      if (!stop.stop_requested()) channels_.CloseDone();
      std::lock_guard lock(ended->mu);
      ended->done = true;
      ended->cv.notify_all();
    }).detach();
  }

  // Lets the renders under way finish, then ends the processor.
  void Stop() {
    stop_.request_stop();
    if (ended_) {
      std::unique_lock lock(ended_->mu);
      ended_->cv.wait(lock, [&] { return ended_->done; });
    }
    processor_.reset();
  }

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };

  Channels& channels_;
  Config cfg_;
  std::stop_source stop_;
  std::unique_ptr<tmpl::Processor> processor_;
  std::shared_ptr<Ended> ended_;  // whether the processor's thread has ended
};

// Reloads on request, one reload at a time, on a thread of its own so that
// the run loop stays free to take the signal that ends the daemon. Requests
// that come during a reload make one more reload after it.
class Reloader {
 public:
  Reloader(Supervisor& supervisor, std::string program, std::vector<std::string> args)
      : supervisor_(supervisor), program_(std::move(program)), args_(std::move(args)) {
    std::thread([this] { run(); }).detach();  // lives until the process ends
  }

  void Request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    cv_.notify_one();
  }

 private:
  void run() {
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return requested_; });
        requested_ = false;
      }
      reload();
    }
  }

  // The configuration is read again as at start-up: command line, file,
  // environment. The new one replaces the old only when it loads fully,
  // resources included; otherwise the old one goes on.
  void reload() {
    quillet::daemon::NotifyReloading();
    Config next;
    quillet::config::FlagSet flags(program_);
    quillet::config::DefineFlags(&flags, &next);
    flags.Parse(args_);  // parsed once already at start-up: cannot fail
    const int level = quillet::log::CurrentLevel();
    const quillet::log::Format format = quillet::log::CurrentFormat();
    auto failed = [&](const std::string& why) {
      quillet::log::SetLevel(static_cast<quillet::log::Level>(level));
      quillet::log::SetFormat(format);
      quillet::log::Error("Reload failed, keeping the running configuration: " + why);
      quillet::daemon::NotifyReady("Reload failed; " + RunningStatus(supervisor_.config()));
    };
    if (quillet::Error err = quillet::config::initConfig(&next, quillet::net::SystemResolver(),
                                                         quillet::config::Stage::kReload);
        !err.ok()) {
      return failed(err.message());
    }
    if (next.OneTime) return failed("onetime cannot be set by a reload");
    const Config& running = supervisor_.config();
    if (next.MetricsAddr != running.MetricsAddr) {
      // The endpoints and their counters outlive reloads.
      quillet::log::Warning("metrics_addr cannot change on a reload; still serving on " +
                            (running.MetricsAddr.empty() ? "nothing" : running.MetricsAddr));
      next.MetricsAddr = running.MetricsAddr;
    }
    next.Template.FirstPassDone = running.Template.FirstPassDone;
    if (next.Backend == running.Backend) {
      next.Template.StoreClient = running.Template.StoreClient;
    } else {
      auto client = quillet::backends::New(next.Backend);
      if (!client.ok()) return failed(client.error().message());
      next.Template.StoreClient = std::move(*client);
    }
    tmpl::LoadResult loaded = tmpl::getTemplateResources(next.Template);
    if (!loaded.error.ok()) return failed(loaded.error.message());
    supervisor_.Stop();
    supervisor_.Start(std::move(next));
    quillet::log::Info("Reloaded the configuration");
    quillet::daemon::NotifyReady(RunningStatus(supervisor_.config()));
  }

  Supervisor& supervisor_;
  const std::string program_;
  const std::vector<std::string> args_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
};

[[noreturn]] void RunLoop(Config& cfg, const std::string& program,
                          const std::vector<std::string>& args) {
  quillet::log::Info("Starting quillet");
  static quillet::metrics::Server* const metrics_server = StartMetrics(cfg);
  // Ends the endpoints' answers under way before the process ends.
  auto stop_metrics = [] {
    if (metrics_server != nullptr) metrics_server->Stop();
  };

  auto client = quillet::backends::New(cfg.Backend);
  if (!client.ok()) quillet::log::Fatal(client.error().message());
  cfg.Template.StoreClient = std::move(*client);

  if (cfg.OneTime) {
    // A signal ends a one-time run as the signal's default action would,
    // once its staged file and commands are cleaned up; SIGHUP is ignored.
    StartSignalWaiter([](int sig) {
      if (sig != SIGHUP) quillet::daemon::ExitBySignal(sig);
    });
    if (quillet::Error err = tmpl::Process(cfg.Template); !err.ok())
      quillet::log::Fatal(err.message());
    quillet::metrics::RecordFirstPass();
    quillet::daemon::NotifyReady("Rendered every resource once");
    quillet::daemon::NotifyStopping();
    stop_metrics();
    quillet::daemon::Exit(0);
  }

  cfg.Template.FirstPassDone = [&cfg] { FirstPassDone(cfg); };

  // These live until the process ends and are never destroyed: the process
  // may end (a fatal record, a signal) while other threads still use them.
  static Channels& channels = *new Channels;
  static Supervisor& supervisor = *new Supervisor(channels);
  supervisor.Start(cfg);
  static Reloader& reloader = *new Reloader(supervisor, program, args);

  StartSignalWaiter([](int sig) { channels.DeliverSignal(sig); });

  // The watchdog pings only while this loop takes its probes.
  static quillet::daemon::Watchdog* const watchdog =
      quillet::daemon::Watchdog::StartIfEnabled([] { channels.SendProbe(); });

  while (true) {
    Channels::Event ev = channels.Next();
    switch (ev.kind) {
      case Channels::Event::kError: {
        quillet::log::ResourceScope scope(ev.resource);
        tmpl::LogResourceError(ev.error, ev.resource);
        break;
      }
      case Channels::Event::kProbe:
        if (watchdog != nullptr) watchdog->Answered();
        break;
      case Channels::Event::kSignal:
        if (ev.signal == SIGHUP) {
          quillet::log::Info("Captured hangup. Reloading...");
          reloader.Request();
          break;
        }
        quillet::log::Info(std::string("Captured ") + SignalDescription(ev.signal) +
                           ". Exiting...");
        channels.CloseDone();
        break;
      case Channels::Event::kDone:  // after a signal, or nothing left to watch
        quillet::daemon::NotifyStopping();
        stop_metrics();
        quillet::daemon::Exit(0);
    }
  }
}

// -check-config: the configuration as start-up assembles it, then every
// template resource (resource/template/check.h). Problems go to standard
// output, one a line, then a summary; log records stay on standard error.
// No backend client is made. Exits 0 when there is no problem, else 1.
[[noreturn]] void CheckConfigAndExit(Config& cfg) {
  std::vector<std::string> problems;
  size_t resources = 0;
  {
    // Unknown settings are logged as warnings while the file loads; here
    // they count as problems too.
    quillet::util::tomldecode::KeepWarnings unknown_settings;
    quillet::Error err = quillet::config::initConfig(&cfg, quillet::net::SystemResolver());
    problems = unknown_settings.warnings();
    if (!err.ok()) {
      // Decoding errors of the settings file do not name it.
      const std::string& text = err.message();
      problems.push_back(text.rfind("toml:", 0) == 0 ? cfg.ConfigFile + ": " + text : text);
    } else {
      tmpl::CheckResult checked = tmpl::checkConfiguration(cfg.Template);
      problems.insert(problems.end(), checked.problems.begin(), checked.problems.end());
      resources = checked.resources;
    }
  }
  for (const auto& p : problems) std::cout << p << "\n";
  if (problems.empty()) {
    std::cout << "configuration OK: " << resources << " template resource"
              << (resources == 1 ? "" : "s") << " checked" << std::endl;
    quillet::daemon::Exit(0);
  }
  std::cout << problems.size() << " problem" << (problems.size() == 1 ? "" : "s")
            << " found in the configuration" << std::endl;
  quillet::daemon::Exit(1);
}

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

  // Block the handled signals before any thread starts, so that only the
  // waiter thread ever receives them.
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

  if (cfg.PrintVersion) {
    std::cout << quillet::config::VersionLine() << std::endl;
    return 0;
  }

  if (cfg.CheckConfig) CheckConfigAndExit(cfg);
  if (quillet::Error err = quillet::config::initConfig(&cfg, quillet::net::SystemResolver());
      !err.ok()) {
    quillet::log::Fatal(err.message());
  }
  // As a container's init, orphans of the commands come to us.
  quillet::daemon::StartReaperIfNeeded();
  RunLoop(cfg, argc > 0 ? argv[0] : "quillet", args);
}

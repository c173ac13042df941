#include "daemon/run_loop.h"

#include <signal.h>

#include <atomic>

#include "backends/factory.h"
#include "daemon/exec.h"
#include "daemon/named_backends.h"
#include "daemon/notify.h"
#include "daemon/pid_file.h"
#include "daemon/process/process_end.h"
#include "daemon/reloader.h"
#include "daemon/signals.h"
#include "daemon/supervisor.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "metrics/server.h"
#include "resource/template/diff.h"
#include "resource/template/processor.h"

namespace quillet::daemon {
namespace {

namespace tmpl = resource::template_;
using config::Config;

// The first complete pass of the first processor makes the daemon ready,
// or with an exec child lets it start (and it then makes the daemon ready);
// later processors (after a reload) report through the reloader.
void FirstPassDone(const Config& cfg, ExecSupervisor* exec) {
  static std::atomic<bool> ready{false};
  metrics::RecordFirstPass();
  if (exec != nullptr) {
    exec->FirstPassDone();
    return;
  }
  if (!ready.exchange(true)) NotifyReady(RunningStatus(cfg));
}

// The metrics endpoints, when asked for: made before the store client, so
// that the factory instruments it. Kept across reloads; never destroyed
// before the process ends.
metrics::Server* StartMetrics(const Config& cfg) {
  if (cfg.MetricsAddr.empty()) return nullptr;
  auto address = metrics::ParseListenAddress(cfg.MetricsAddr);
  if (!address.ok()) log::Fatal(address.error().message());  // checked by initConfig
  metrics::Enable();
  metrics::SetReadyFailures(cfg.ReadyFailures);
  auto server = metrics::Server::Start(*address, *metrics::Daemon());
  if (!server.ok()) log::Fatal("Cannot serve metrics: " + server.error().message());
  log::Info("Serving metrics and health checks on " + (*server)->address());
  return server->release();
}

}  // namespace

int TakeEvents(Channels& channels, const std::function<void()>& reload,
               const std::function<void()>& answered) {
  while (true) {
    Channels::Event ev = channels.Next();
    switch (ev.kind) {
      case Channels::Event::kError: {
        log::ResourceScope scope(ev.resource);
        tmpl::LogResourceError(ev.error, ev.resource);
        break;
      }
      case Channels::Event::kProbe:
        answered();
        break;
      case Channels::Event::kSignal:
        if (ev.signal == SIGHUP) {
          log::Info("Captured hangup. Reloading...");
          reload();
          break;
        }
        log::Info(std::string("Captured ") + SignalDescription(ev.signal) + ". Exiting...");
        channels.CloseDone();
        break;
      case Channels::Event::kDone:  // after a signal, or nothing left to watch
        return 0;
    }
  }
}

[[noreturn]] void RunLoop(Config& cfg, const std::string& program,
                          const std::vector<std::string>& args) {
  log::Info("Starting quillet");
  if (!cfg.PidFile.empty()) {
    if (Error err = WritePidFile(cfg.PidFile); !err.ok()) log::Fatal(err.message());
  }
  static metrics::Server* const metrics_server = StartMetrics(cfg);
  // Ends the endpoints' answers under way before the process ends.
  auto stop_metrics = [] {
    if (metrics_server != nullptr) metrics_server->Stop();
  };
  OnStartUpStop(stop_metrics);

  auto client = backends::New(cfg.Backend);
  if (!client.ok()) log::Fatal(client.error().message());
  cfg.Template.StoreClient = std::move(*client);
  if (Error err = ConnectNamedBackends(&cfg, nullptr); !err.ok()) log::Fatal(err.message());

  if (cfg.OneTime) {
    // A signal ends a one-time run as the signal's default action would,
    // once its staged file and commands are cleaned up; SIGHUP is ignored.
    EndBySignals();
    if (Error err = tmpl::Process(cfg.Template); !err.ok()) log::Fatal(err.message());
    metrics::RecordFirstPass();
    NotifyReady("Rendered every resource once");
    NotifyStopping();
    stop_metrics();
    // -diff: whether a destination would change (or did).
    Exit(cfg.Template.Diff && tmpl::AnyChangeShown() ? 3 : 0);
  }

  // The exec child's supervisor, when there is one: it hears of every pass
  // and of the forwarded signals, and a child's own end may end the daemon.
  static ExecSupervisor* const exec = cfg.Exec.enabled()
                                          ? new ExecSupervisor(
                                                cfg.Exec,
                                                [stop_metrics](int status) {
                                                  NotifyStopping();
                                                  stop_metrics();
                                                  Exit(status);
                                                },
                                                [&cfg] { NotifyReady(RunningStatus(cfg)); })
                                          : nullptr;
  if (exec != nullptr) {
    cfg.Template.PassEnded = [](const std::string& resource, bool ok, bool installed) {
      exec->PassEnded(resource, ok, installed);
    };
    exec->StartThread();
    ForwardSignalsTo([](int sig) { exec->Forward(sig); }, cfg.Exec.ForwardHup);
  }
  cfg.Template.FirstPassDone = [&cfg] { FirstPassDone(cfg, exec); };

  // These live until the process ends and are never destroyed: the process
  // may end (a fatal record, a signal) while other threads still use them.
  static Channels& channels = *new Channels;
  static Supervisor& supervisor = *new Supervisor(channels);
  supervisor.Start(cfg);
  static Reloader& reloader = *new Reloader(
      supervisor, program, args, [](backends::Config c) { return backends::New(std::move(c)); });
  reloader.StartThread();

  SignalsTo(channels);

  // The watchdog pings only while this loop takes its probes.
  static Watchdog* const watchdog = Watchdog::StartIfEnabled([] { channels.SendProbe(); });

  const int status = TakeEvents(
      channels, [] { reloader.Request(); },
      [] {
        if (watchdog != nullptr) watchdog->Answered();
      });
  NotifyStopping();
  // The child ends first, and its status is the daemon's.
  const int end_status = exec != nullptr ? exec->Stop() : status;
  stop_metrics();
  Exit(end_status);
}

}  // namespace quillet::daemon

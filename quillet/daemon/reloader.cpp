/*
 * Builds a complete new configuration beside the running one and hands it to the supervisor only
 * after every check has passed. Request sets a flag that the thread in run turns into a call of
 * Reload. Reload parses the settings, carries over what must outlive a reload, obtains the store
 * clients and loads the template resources as a trial. A failure on the way goes through one
 * lambda that restores the log settings and reports readiness again, so each NotifyReloading is
 * followed by a NotifyReady.
 */
#include "daemon/reloader.h"

#include <string>
#include <thread>
#include <utility>

#include "config/flags.h"
#include "daemon/named_backends.h"
#include "daemon/notify.h"
#include "log/log.h"
#include "net/dns.h"
#include "resource/template/template_resource.h"

namespace quillet::daemon {

namespace tmpl = resource::template_;
using config::Config;

Reloader::Reloader(Supervisor& supervisor, std::string program, std::vector<std::string> args,
                   ClientFactory new_client)
    : supervisor_(supervisor),
      program_(std::move(program)),
      args_(std::move(args)),
      newClient_(std::move(new_client)) {}

void Reloader::StartThread() {
  std::thread([this] { run(); }).detach();  // lives until the process ends
}

void Reloader::Request() {
  std::lock_guard lock(mu_);
  // A flag, not a count: three requests during one reload lead to a single further one.
  requested_ = true;
  cv_.notify_one();
}

void Reloader::run() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      // The predicate also catches a request made before the thread got here, whose notification
      // nobody was waiting for.
      cv_.wait(lock, [&] { return requested_; });
      // Cleared before Reload runs, not after it, or a request that arrives meanwhile would be
      // lost. The lock ends with this block, so Request does not wait for a reload to finish.
      requested_ = false;
    }
    Reload();
  }
}

Error Reloader::Reload() {
  NotifyReloading();
  Config next;
  config::FlagSet flags(program_);
  config::DefineFlags(&flags, &next);
  flags.Parse(args_);  // parsed once already at start-up: cannot fail
  next.ConfigFileNamed = flags.IsSet("config-file");
  // Taken before initConfig; failed puts both back before it logs, so that its message goes out
  // under the running configuration's log settings.
  const int level = log::CurrentLevel();
  const log::Format format = log::CurrentFormat();
  auto failed = [&](const Error& why) {
    log::SetLevel(static_cast<log::Level>(level));
    log::SetFormat(format);
    log::Error("Reload failed, keeping the running configuration: " + why.message());
    NotifyReady("Reload failed; " + RunningStatus(supervisor_.config()));
    return why;
  };
  if (Error err = config::initConfig(&next, net::SystemResolver(), config::Stage::kReload);
      !err.ok()) {
    return failed(err);
  }
  if (next.OneTime) return failed(Error("onetime cannot be set by a reload"));
  const Config& running = supervisor_.config();
  if (next.MetricsAddr != running.MetricsAddr) {
    // The endpoints and their counters outlive reloads.
    log::Warning("metrics_addr cannot change on a reload; still serving on " +
                 (running.MetricsAddr.empty() ? "nothing" : running.MetricsAddr));
    next.MetricsAddr = running.MetricsAddr;
  }
  // These two belong to the running daemon rather than to its settings, so the freshly parsed
  // configuration has to be given them.
  next.Template.FirstPassDone = running.Template.FirstPassDone;
  next.Template.PassEnded = running.Template.PassEnded;
  if (next.Exec != running.Exec) {
    // The child and its supervisor outlive reloads.
    log::Warning("exec settings cannot change on a reload; " + running.Exec.Display() +
                 " keeps the settings it started with");
  }
  next.Exec = running.Exec;
  // Equal backend settings share the existing client. Either way the client is set before
  // getTemplateResources receives next.Template.
  if (next.Backend == running.Backend) {
    next.Template.StoreClient = running.Template.StoreClient;
  } else {
    auto client = newClient_(next.Backend);
    if (!client.ok()) return failed(client.error());
    next.Template.StoreClient = std::move(*client);
  }
  if (Error err = ConnectNamedBackends(&next, &running); !err.ok()) return failed(err);
  // Only the error and the number of resources are used here; Replace is given the configuration
  // alone. Up to that call the supervisor has not been touched, so returning early leaves it
  // running as before.
  tmpl::LoadResult loaded = tmpl::getTemplateResources(next.Template);
  if (!loaded.error.ok()) return failed(loaded.error);
  // Going from some resources to none is a mistake far more often than a
  // wish (a typo in confdir, conf.d emptied for a moment by a deployment),
  // and would leave a watching daemon nothing to do but exit.
  if (const size_t running_resources = supervisor_.LoadedResources();
      loaded.resources.empty() && running_resources > 0) {
    return failed(Error("no template resources in " + next.Template.ConfigDir +
                        " (the running configuration has " + std::to_string(running_resources) +
                        ")"));
  }
  supervisor_.Replace(std::move(next));
  log::Info("Reloaded the configuration");
  NotifyReady(RunningStatus(supervisor_.config()));
  return Error();
}

}  // namespace quillet::daemon

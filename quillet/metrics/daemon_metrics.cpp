#include "metrics/daemon_metrics.h"

#include <ctime>

#include "version.h"

namespace quillet::metrics {
namespace {

std::atomic<DaemonMetrics*> g_daemon{nullptr};

// Seconds: a render or command from a millisecond to the default command
// time-out and beyond.
std::vector<double> DurationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

const char* OutcomeName(RenderOutcome o) {
  switch (o) {
    case RenderOutcome::kUnchanged:
      return "unchanged";
    case RenderOutcome::kUpdated:
      return "updated";
    case RenderOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

}  // namespace

DaemonMetrics::DaemonMetrics()
    : renders(registry.Add<Counter>("quillet_renders_total",
                                    "Passes over a template resource by outcome.",
                                    {"resource", "outcome"})),
      render_seconds(registry.Add<Histogram>(
          "quillet_render_duration_seconds",
          "Time of one pass over a template resource: values, render, compare, check, install, "
          "reload.",
          {}, DurationBuckets())),
      commands(registry.Add<Counter>("quillet_commands_total",
                                     "Check and reload command runs by outcome.",
                                     {"resource", "command", "outcome"})),
      command_seconds(registry.Add<Histogram>("quillet_command_duration_seconds",
                                              "Run time of check and reload commands.", {"command"},
                                              DurationBuckets())),
      backend_requests(registry.Add<Counter>("quillet_backend_requests_total",
                                             "Requests to the backend (reads and watches).",
                                             {"backend", "operation"})),
      backend_errors(registry.Add<Counter>("quillet_backend_request_errors_total",
                                           "Backend requests that failed.",
                                           {"backend", "operation"})),
      watch_reconnects(registry
                           .Add<Counter>("quillet_watch_reconnects_total",
                                         "Watches started again after a failed wait.")
                           .With({})),
      last_sync(registry.Add<Gauge>(
          "quillet_last_sync_timestamp_seconds",
          "Unix time of the last pass over a resource that ended in sync (unchanged or updated).",
          {"resource"})),
      resources(registry
                    .Add<Gauge>("quillet_resources_loaded",
                                "Template resources loaded by the running configuration.")
                    .With({})) {
  registry
      .Add<Gauge>("quillet_build_info", "The daemon's version and source revision.",
                  {"version", "revision"})
      .With({kVersion, kGitSHA})
      .Set(1);
}

void Enable() {
  if (g_daemon.load() == nullptr) g_daemon.store(new DaemonMetrics);  // never destroyed
}

DaemonMetrics* Daemon() { return g_daemon.load(std::memory_order_acquire); }

namespace {
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool Ready() {
  DaemonMetrics* m = Daemon();
  if (m == nullptr || !m->first_pass.load()) return false;
  if (m->backend_ok.load()) return true;
  const int64_t since = m->watch_open_since.load();
  return since != 0 &&
         NowNs() - since >=
             std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchSettled).count();
}

namespace {
// Whether resource belongs to the running configuration; m->loaded_mu held.
bool IsLoaded(const DaemonMetrics& m, std::string_view resource) {
  return !m.loaded_known || m.loaded.count(resource) != 0;
}
}  // namespace

void RecordRender(std::string_view resource, RenderOutcome outcome, const Stopwatch& took) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->render_seconds.With({}).Observe(took.Seconds());
  std::lock_guard lock(m->loaded_mu);
  if (!IsLoaded(*m, resource)) return;
  m->renders.With({resource, OutcomeName(outcome)}).Inc();
  if (outcome != RenderOutcome::kFailed) {
    m->last_sync.With({resource}).Set(static_cast<double>(time(nullptr)));
  }
}

void RecordCommand(std::string_view resource, CommandKind kind, bool ok, const Stopwatch& took) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  const char* name = kind == CommandKind::kCheck ? "check" : "reload";
  m->command_seconds.With({name}).Observe(took.Seconds());
  std::lock_guard lock(m->loaded_mu);
  if (!IsLoaded(*m, resource)) return;
  m->commands.With({resource, name, ok ? "success" : "failure"}).Inc();
}

void RecordWatchReconnect() {
  if (DaemonMetrics* m = Daemon()) m->watch_reconnects.Inc();
}

void RecordResourcesLoaded(const std::vector<std::string>& resources) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  std::set<std::string, std::less<>> loaded(resources.begin(), resources.end());
  std::lock_guard lock(m->loaded_mu);
  m->resources.Set(static_cast<double>(loaded.size()));
  for (FamilyBase* f : m->ResourceFamilies()) f->Retain("resource", loaded);
  m->loaded = std::move(loaded);
  m->loaded_known = true;
}

void RecordFirstPass() {
  if (DaemonMetrics* m = Daemon()) m->first_pass.store(true);
}

void RecordBackendState(bool ok) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->backend_ok.store(ok, std::memory_order_relaxed);
  // A failure restarts the count: only a watch opened after it may show
  // that the backend is back.
  if (!ok) m->watch_open_since.store(0);
}

void RecordWatchOpen() {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  int64_t none = 0;
  m->watch_open_since.compare_exchange_strong(none, NowNs());
}

}  // namespace quillet::metrics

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
    case RenderOutcome::kRefused:
      return "refused";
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
      rollbacks(registry.Add<Counter>(
          "quillet_rollbacks_total",
          "Files put back after their reload failed, by the outcome of the reload that followed.",
          {"resource", "outcome"})),
      drift_repairs(registry.Add<Counter>(
          "quillet_drift_repairs_total",
          "Destinations changed outside the daemon that a pass put back, no key having changed.",
          {"resource"})),
      failing(registry.Add<Gauge>("quillet_resource_failing",
                                  "1 while the last pass over a resource failed, else 0.",
                                  {"resource"})),
      last_attempt(registry.Add<Gauge>(
          "quillet_resource_last_attempt_timestamp_seconds",
          "Unix time of the last pass over a resource that ended, whatever its outcome.",
          {"resource"})),
      last_error(registry.Add<Gauge>("quillet_resource_last_error_timestamp_seconds",
                                     "Unix time of the last pass over a resource that failed.",
                                     {"resource"})),
      resources(registry
                    .Add<Gauge>("quillet_resources_loaded",
                                "Template resources loaded by the running configuration.")
                    .With({})),
      exec_running(registry.Add<Gauge>("quillet_exec_running",
                                       "1 while the exec command's child runs, else 0.")),
      exec_restarts(registry.Add<Counter>(
          "quillet_exec_restarts_total",
          "Starts of the exec command's child after its first (a change, or its own end).")),
      exec_signals(registry.Add<Counter>("quillet_exec_signals_total",
                                         "Signals sent to the exec command's child.", {"signal"})),
      backend_up(registry.Add<Gauge>(
          "quillet_backend_up", "1 while the last request of a named backend succeeded, else 0.",
          {"backend"})) {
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

namespace {
// A resource name for the one-line reason: escaped as a label value, and
// the control characters a label value keeps as \xNN.
std::string OneLine(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : EscapeLabelValue(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string NotReadyReason() {
  DaemonMetrics* m = Daemon();
  if (m == nullptr || !m->first_pass.load()) return "the first pass is not over";
  if (m->exec_waiting.load()) return "the exec command has not started";
  if (m->watch_stream_down.load()) return "backend unreachable: its watch stream is down";
  if (!m->backend_ok.load()) {
    const int64_t since = m->watch_open_since.load();
    if (since == 0 ||
        NowNs() - since <
            std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchSettled).count()) {
      return "backend unreachable: its last request failed";
    }
  }
  std::lock_guard lock(m->loaded_mu);
  if (m->not_ready.empty()) return "";
  std::string reason = "resource \"" + OneLine(*m->not_ready.begin()) + "\" has failed its last " +
                       std::to_string(m->ready_failures.load()) + " passes";
  if (m->not_ready.size() > 1) {
    reason += " (and " + std::to_string(m->not_ready.size() - 1) + " more resources)";
  }
  return reason;
}

void SetReadyFailures(int64_t n) {
  if (DaemonMetrics* m = Daemon()) m->ready_failures.store(n);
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
  const double now = static_cast<double>(time(nullptr));
  // A refused rendering is a failed pass: nothing was installed.
  const bool failed = outcome == RenderOutcome::kFailed || outcome == RenderOutcome::kRefused;
  std::lock_guard lock(m->loaded_mu);
  if (!IsLoaded(*m, resource)) return;
  m->renders.With({resource, OutcomeName(outcome)}).Inc();
  m->last_attempt.With({resource}).Set(now);
  m->failing.With({resource}).Set(failed ? 1 : 0);
  auto it = m->failures.find(resource);
  if (it == m->failures.end()) it = m->failures.emplace(std::string(resource), 0).first;
  if (failed) {
    m->last_error.With({resource}).Set(now);
    const int64_t n = m->ready_failures.load();
    if (++it->second >= n && n > 0) m->not_ready.insert(it->first);
  } else {
    m->last_sync.With({resource}).Set(now);
    it->second = 0;
    m->not_ready.erase(it->first);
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

void RecordRollback(std::string_view resource, bool reloaded) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  std::lock_guard lock(m->loaded_mu);
  if (!IsLoaded(*m, resource)) return;
  m->rollbacks.With({resource, reloaded ? "success" : "failure"}).Inc();
}

void RecordDriftRepair(std::string_view resource) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  std::lock_guard lock(m->loaded_mu);
  if (!IsLoaded(*m, resource)) return;
  m->drift_repairs.With({resource}).Inc();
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
  std::erase_if(m->failures, [&](const auto& f) { return loaded.count(f.first) == 0; });
  std::erase_if(m->not_ready, [&](const std::string& r) { return loaded.count(r) == 0; });
  // Every resource has its state from the start, 0 until a pass sets it,
  // so that an alert on a resource that never synced fires.
  for (const std::string& r : loaded) {
    for (Family<Gauge>* g : {&m->last_sync, &m->failing, &m->last_attempt, &m->last_error}) {
      g->With({r});
    }
  }
  m->loaded = std::move(loaded);
  m->loaded_known = true;
}

void RecordFirstPass() {
  if (DaemonMetrics* m = Daemon()) m->first_pass.store(true);
}

void RecordExecWaiting(bool waiting) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->exec_waiting.store(waiting);
  m->exec_restarts.With({});  // the counter is there, at 0, from the start
}

void RecordExecRunning(bool running) {
  if (DaemonMetrics* m = Daemon()) m->exec_running.With({}).Set(running ? 1 : 0);
}

void RecordExecRestart() {
  if (DaemonMetrics* m = Daemon()) m->exec_restarts.With({}).Inc();
}

void RecordExecSignal(std::string_view signal) {
  if (DaemonMetrics* m = Daemon()) m->exec_signals.With({signal}).Inc();
}

void RecordBackendState(bool ok) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->backend_ok.store(ok, std::memory_order_relaxed);
  // A failure restarts the count: only a watch opened after it may show
  // that the backend is back.
  if (!ok) m->watch_open_since.store(0);
}

void RecordWatchStreamOpen(std::string_view backend) {
  if (DaemonMetrics* m = Daemon()) m->backend_requests.With({backend, "watch"}).Inc();
}

void RecordWatchStreamDown(std::string_view backend) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->backend_errors.With({backend, "watch"}).Inc();
  m->watch_stream_down.store(true);
}

void RecordWatchStreamUp() {
  DaemonMetrics* m = Daemon();
  // On every response: a load, and a store only after a break.
  if (m != nullptr && m->watch_stream_down.load(std::memory_order_relaxed)) {
    m->watch_stream_down.store(false);
  }
}

void RecordWatchOpen() {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  int64_t none = 0;
  m->watch_open_since.compare_exchange_strong(none, NowNs());
}

void RecordNamedBackendState(std::string_view name, bool ok) {
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return;
  m->backend_up.With({name}).Set(ok ? 1 : 0);
  std::lock_guard lock(m->named_mu);
  auto it = m->named_ok.find(name);
  if (it == m->named_ok.end()) it = m->named_ok.emplace(std::string(name), ok).first;
  it->second = ok;
}

std::vector<std::string> DegradedBackends() {
  std::vector<std::string> down;
  DaemonMetrics* m = Daemon();
  if (m == nullptr) return down;
  std::lock_guard lock(m->named_mu);
  for (const auto& [name, ok] : m->named_ok) {
    if (!ok) down.push_back(name);
  }
  return down;
}

std::string BackendNotReadyReason(std::string_view name, bool* known) {
  DaemonMetrics* m = Daemon();
  *known = false;
  if (m == nullptr) return "";
  std::lock_guard lock(m->named_mu);
  auto it = m->named_ok.find(name);
  if (it == m->named_ok.end()) return "";
  *known = true;
  return it->second ? "" : "backend \"" + OneLine(name) + "\" unreachable: its last request failed";
}

}  // namespace quillet::metrics

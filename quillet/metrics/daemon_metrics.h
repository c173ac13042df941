// The daemon's own metrics, and the health state the HTTP endpoints report.
//
// Off unless Enable() is called once at start-up (-metrics-addr set), before
// any other thread runs; then Daemon() returns the one instance for the
// life of the process (never destroyed: threads update it until the process
// ends). Every recording helper below is a no-op costing one load and a
// branch while metrics are off, so instrumented code calls them freely.
//
// Resources are labelled by their resource file's path relative to conf.d
// ("app.toml", "web/nginx.toml"): unique, stable across reloads, and bounded
// by the number of resource files loaded: the series of a resource that is
// no longer loaded are dropped (RecordResourcesLoaded).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace quillet::metrics {

// kRefused: an output guard refused the rendering (it is a failure too).
enum class RenderOutcome { kUnchanged, kUpdated, kFailed, kRefused };
enum class CommandKind { kCheck, kReload };

struct DaemonMetrics {
  DaemonMetrics();

  Registry registry;
  Family<Counter>& renders;            // quillet_renders_total{resource,outcome}
  Family<Histogram>& render_seconds;   // quillet_render_duration_seconds
  Family<Counter>& commands;           // quillet_commands_total{resource,command,outcome}
  Family<Histogram>& command_seconds;  // quillet_command_duration_seconds{command}
  Family<Counter>& backend_requests;   // quillet_backend_requests_total{backend,operation}
  Family<Counter>& backend_errors;     // quillet_backend_request_errors_total{backend,operation}
  Counter& watch_reconnects;           // quillet_watch_reconnects_total
  Family<Gauge>& last_sync;            // quillet_last_sync_timestamp_seconds{resource}
  Family<Counter>& rollbacks;          // quillet_rollbacks_total{resource,outcome}
  Family<Counter>& drift_repairs;      // quillet_drift_repairs_total{resource}
  Family<Gauge>& failing;              // quillet_resource_failing{resource}
  Family<Gauge>& last_attempt;         // quillet_resource_last_attempt_timestamp_seconds{resource}
  Family<Gauge>& last_error;           // quillet_resource_last_error_timestamp_seconds{resource}
  Gauge& resources;                    // quillet_resources_loaded
  // The exec mode's child; no series unless an exec command is set.
  Family<Gauge>& exec_running;     // quillet_exec_running
  Family<Counter>& exec_restarts;  // quillet_exec_restarts_total
  Family<Counter>& exec_signals;   // quillet_exec_signals_total{signal}

  // The families labelled by resource.
  std::vector<FamilyBase*> ResourceFamilies() {
    return {&renders, &commands,     &last_sync,  &rollbacks,
            &failing, &last_attempt, &last_error, &drift_repairs};
  }

  // The resources of the running configuration, once one has loaded: the
  // series of others are dropped, and passes over others (ending after a
  // reload dropped them) are not recorded. The lock is held across a
  // pass's update, so that no series comes back after its drop.
  std::mutex loaded_mu;
  bool loaded_known = false;                  // guarded by loaded_mu
  std::set<std::string, std::less<>> loaded;  // guarded by loaded_mu
  // Failed passes in a row, per resource; guarded by loaded_mu.
  std::map<std::string, int64_t, std::less<>> failures;
  // The resources with at least ready_failures of them; guarded by loaded_mu.
  std::set<std::string, std::less<>> not_ready;
  // Failed passes in a row that make a resource hold readiness; 0: none.
  // Set at start-up (SetReadyFailures), before any pass.
  std::atomic<int64_t> ready_failures{3};

  // Health: the first complete pass is over, and the last backend request
  // that ended (a read or a watch) succeeded.
  std::atomic<bool> first_pass{false};
  // An exec command is set and its child has not been started yet.
  std::atomic<bool> exec_waiting{false};
  std::atomic<bool> backend_ok{false};
  // When the oldest watch still open began (steady clock, ns; 0: none). A
  // watch only ends on a change, so after a failure a quiet backend would
  // otherwise never be seen to be back: a watch open for kWatchSettled
  // without failing counts as connected.
  std::atomic<int64_t> watch_open_since{0};
  // A backend's own watch stream (one that outlives the waits on it, as
  // etcd's) broke and has not answered since it was opened again.
  std::atomic<bool> watch_stream_down{false};
  // Named backends ([backends.NAME]): whether the last request of each
  // ended well. Their failures do not hold readiness; they make it degraded
  // (BackendReadiness).
  std::mutex named_mu;
  std::map<std::string, bool, std::less<>> named_ok;  // guarded by named_mu
  Family<Gauge>& backend_up;                          // quillet_backend_up{backend}, named backends
};

inline constexpr std::chrono::seconds kWatchSettled{1};

void Enable();
DaemonMetrics* Daemon();
inline bool Enabled() { return Daemon() != nullptr; }

// Why /readyz answers 503, in one line ("" when ready): the first pass is
// not over; the backend is unreachable (its watch stream is down, or its
// last request failed and no watch has been open for kWatchSettled since);
// or a resource has failed its last ready_failures passes.
std::string NotReadyReason();
inline bool Ready() { return NotReadyReason().empty(); }

// Failed passes in a row that hold readiness (-ready-failures); 0: off.
void SetReadyFailures(int64_t n);

// Measures from construction, reading the clock only while metrics are on.
class Stopwatch {
 public:
  Stopwatch() {
    if (Enabled()) start_ = std::chrono::steady_clock::now();
  }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// One pass over a resource ended: sets its last attempt time; an unchanged
// or updated one also its last successful sync time and failing 0, a failed
// one its last error time and failing 1.
void RecordRender(std::string_view resource, RenderOutcome outcome, const Stopwatch& took);
void RecordCommand(std::string_view resource, CommandKind kind, bool ok, const Stopwatch& took);
// A file was put back after its reload failed; reloaded: the reload that
// followed succeeded.
void RecordRollback(std::string_view resource, bool reloaded);
void RecordWatchReconnect();
// A destination changed outside the daemon was put back (resync's drift
// repair, template_resource.h).
void RecordDriftRepair(std::string_view resource);
// The running configuration's resources (their labels) are these: sets
// quillet_resources_loaded and drops the series of every other resource.
void RecordResourcesLoaded(const std::vector<std::string>& resources);
void RecordFirstPass();
// The exec mode's child (daemon/exec.h): waiting (set before its first start,
// it holds readiness until then), running or not, restarted, sent a signal.
void RecordExecWaiting(bool waiting);
void RecordExecRunning(bool running);
void RecordExecRestart();
void RecordExecSignal(std::string_view signal);
// The result of a backend request, for readiness (counting is the
// instrumented client's, backends/instrumented_client.h).
void RecordBackendState(bool ok);
// The result of a request of the named backend name.
void RecordNamedBackendState(std::string_view name, bool ok);
// The named backends whose last request failed, in name order.
std::vector<std::string> DegradedBackends();
// /readyz/NAME: "" when the named backend's last request succeeded (or it
// has made none yet), else why not; nullopt-like "unknown" text when there
// is no such backend.
std::string BackendNotReadyReason(std::string_view name, bool* known);
// A watch began; its end is a RecordBackendState.
void RecordWatchOpen();
// A backend's own watch stream: opened (a watch request of backend), broken
// (an error; the backend counts as unreachable until the stream answers
// again), answering. Reopening it after a break is a RecordWatchReconnect.
void RecordWatchStreamOpen(std::string_view backend);
void RecordWatchStreamDown(std::string_view backend);
void RecordWatchStreamUp();

}  // namespace quillet::metrics

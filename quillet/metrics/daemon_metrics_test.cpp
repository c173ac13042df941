#include "metrics/daemon_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::metrics {
namespace {

// The series of resources that the running configuration no longer loads
// go, and a pass over one of them that ends later (begun before a reload)
// does not bring them back.
TEST(DaemonMetricsTest, OnlyLoadedResourcesHaveSeries) {
  Enable();
  DaemonMetrics& m = *Daemon();
  RecordResourcesLoaded({"a.toml", "old.toml"});
  const Stopwatch took;
  RecordRender("a.toml", RenderOutcome::kUpdated, took);
  RecordRender("old.toml", RenderOutcome::kFailed, took);
  RecordCommand("old.toml", CommandKind::kCheck, false, took);
  std::string text = m.registry.Write();
  EXPECT_NE(text.find("quillet_renders_total{resource=\"old.toml\",outcome=\"failed\"} 1"),
            std::string::npos)
      << text;

  RecordResourcesLoaded({"a.toml", "new.toml"});
  RecordRender("old.toml", RenderOutcome::kUpdated, took);
  RecordCommand("old.toml", CommandKind::kReload, true, took);
  RecordRender("new.toml", RenderOutcome::kUnchanged, took);
  text = m.registry.Write();
  EXPECT_EQ(text.find("old.toml"), std::string::npos) << text;
  EXPECT_NE(text.find("quillet_renders_total{resource=\"a.toml\",outcome=\"updated\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quillet_renders_total{resource=\"new.toml\",outcome=\"unchanged\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quillet_resources_loaded 2\n"), std::string::npos) << text;
  // The durations of every pass are counted all the same.
  EXPECT_NE(text.find("quillet_render_duration_seconds_count 4\n"), std::string::npos) << text;
}

// Every loaded resource has its state from the start; a resource that has
// failed its last N passes holds readiness until a pass succeeds, as a
// broken watch stream does until it answers again.
TEST(DaemonMetricsTest, ReadinessFollowsFailuresAndTheWatchStream) {
  Enable();
  DaemonMetrics& m = *Daemon();
  SetReadyFailures(2);
  RecordResourcesLoaded({"x.toml", "y\n.toml", "z\r\x1b.toml"});
  std::string text = m.registry.Write();
  for (const char* series :
       {"quillet_last_sync_timestamp_seconds{resource=\"x.toml\"} 0\n",
        "quillet_resource_failing{resource=\"y\\n.toml\"} 0\n",
        "quillet_resource_last_attempt_timestamp_seconds{resource=\"x.toml\"} 0\n",
        "quillet_resource_last_error_timestamp_seconds{resource=\"y\\n.toml\"} 0\n"}) {
    EXPECT_NE(text.find(series), std::string::npos) << series << text;
  }
  m.first_pass = true;
  m.backend_ok = true;
  EXPECT_EQ(NotReadyReason(), "");

  const Stopwatch took;
  RecordRender("y\n.toml", RenderOutcome::kFailed, took);
  EXPECT_EQ(NotReadyReason(), "");
  EXPECT_EQ(m.failing.With({"y\n.toml"}).value(), 1);
  EXPECT_GT(m.last_error.With({"y\n.toml"}).value(), 0);
  EXPECT_EQ(m.last_sync.With({"y\n.toml"}).value(), 0);
  RecordRender("y\n.toml", RenderOutcome::kFailed, took);
  // One line, the name escaped.
  EXPECT_EQ(NotReadyReason(), "resource \"y\\n.toml\" has failed its last 2 passes");
  RecordRender("x.toml", RenderOutcome::kFailed, took);
  RecordRender("x.toml", RenderOutcome::kFailed, took);
  EXPECT_EQ(NotReadyReason(),
            "resource \"x.toml\" has failed its last 2 passes (and 1 more resources)");
  RecordRender("x.toml", RenderOutcome::kUnchanged, took);
  EXPECT_EQ(m.failing.With({"x.toml"}).value(), 0);
  EXPECT_GT(m.last_sync.With({"x.toml"}).value(), 0);
  EXPECT_EQ(NotReadyReason(), "resource \"y\\n.toml\" has failed its last 2 passes");
  RecordResourcesLoaded({"z\r\x1b.toml"});
  for (int i = 0; i < 2; ++i) RecordRender("z\r\x1b.toml", RenderOutcome::kFailed, took);
  EXPECT_EQ(NotReadyReason(), "resource \"z\\x0d\\x1b.toml\" has failed its last 2 passes");
  // A reload without it lets readiness go.
  RecordResourcesLoaded({"x.toml"});
  EXPECT_EQ(NotReadyReason(), "");

  RecordWatchStreamDown("etcd");
  EXPECT_EQ(NotReadyReason(), "backend unreachable: its watch stream is down");
  RecordWatchStreamUp();
  EXPECT_EQ(NotReadyReason(), "");
  EXPECT_EQ(m.backend_errors.With({"etcd", "watch"}).value(), 1u);

  // Off: failures never hold readiness.
  SetReadyFailures(0);
  for (int i = 0; i < 5; ++i) RecordRender("x.toml", RenderOutcome::kFailed, took);
  EXPECT_EQ(NotReadyReason(), "");
  SetReadyFailures(3);
  m.first_pass = false;
  m.backend_ok = false;
}

}  // namespace
}  // namespace quillet::metrics

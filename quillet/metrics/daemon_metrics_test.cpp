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

}  // namespace
}  // namespace quillet::metrics

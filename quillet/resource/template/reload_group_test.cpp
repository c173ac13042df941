#include "resource/template/reload_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace quillet::resource::template_ {
namespace {

using namespace std::chrono_literals;

// Changes that come while a pass is pending or under way are taken in by
// one pass after it; passes never overlap.
TEST(ReloadGroupTrigger, ChangesDuringAPassGiveOneMorePassAndPassesNeverOverlap) {
  ReloadGroup group;
  std::atomic<int> passes{0}, inside{0}, overlapped{0};
  std::latch started(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto pass = [&] {
    if (inside.fetch_add(1) > 0) overlapped.fetch_add(1);
    if (passes.fetch_add(1) == 0) {
      started.count_down();
      released.wait();  // the first pass holds on while the others come
    }
    inside.fetch_sub(1);
  };
  std::stop_source stop;
  std::thread first([&] { group.Trigger(stop.get_token(), pass); });
  started.wait();
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] { group.Trigger(stop.get_token(), pass); });
  }
  for (auto& t : others) t.join();  // each returns at once: the pass under way takes it in
  release.set_value();
  first.join();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(overlapped.load(), 0);

  // Nothing pending: the next change is a pass of its own.
  group.Trigger(stop.get_token(), pass);
  EXPECT_EQ(passes.load(), 3);
}

TEST(ReloadGroupTrigger, AStopDuringTheWaitRunsNoPass) {
  ReloadGroup group;
  group.wait = 1h;
  std::stop_source stop;
  int passes = 0;
  std::thread waiting([&] { group.Trigger(stop.get_token(), [&] { ++passes; }); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiting.join();
  EXPECT_EQ(passes, 0);
}

TEST(ReloadGroups, MembersInTheResourcesOrderAndOnlyConfiguredGroups) {
  Config config;
  config.ReloadGroups["web"].Wait = "2s";
  config.ReloadGroups["idle"];
  TemplateResources resources;
  for (const char* group : {"web", "", "web", "other"}) {
    resources.push_back(std::make_unique<TemplateResource>());
    resources.back()->ReloadGroup = group;
  }
  ReloadGroups groups(config, resources);
  ASSERT_EQ(groups.groups().size(), 1u);
  const ReloadGroup& web = *groups.groups().front();
  EXPECT_EQ(web.Label(), "reload_groups.web");
  EXPECT_EQ(web.wait, 2s);
  EXPECT_EQ(web.members, (std::vector<TemplateResource*>{resources[0].get(), resources[2].get()}));
  EXPECT_EQ(groups.Of(*resources[2]), &web);
  EXPECT_EQ(groups.Of(*resources[1]), nullptr);
  EXPECT_EQ(groups.Of(*resources[3]), nullptr);
}

}  // namespace
}  // namespace quillet::resource::template_

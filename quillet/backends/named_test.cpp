#include "backends/named.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillet::backends {
namespace {

NamedSettings Env(const std::string& prefix = "") {
  NamedSettings s;
  s.backend.Backend = "env";
  s.prefix = prefix;
  return s;
}

// A reload keeps the client of a backend whose settings did not change;
// a prefix is not a client setting.
TEST(NamedBackendsTest, OnlyChangedBackendsGetNewClients) {
  NamedSettingsMap first = {{"a", Env()}, {"b", Env()}, {"c", Env()}};
  auto running = NewNamedClients(first, nullptr, nullptr, false, std::chrono::seconds(1));
  ASSERT_TRUE(running.ok());
  NamedSettingsMap next = first;
  next["b"].backend.Filter = "other";
  next["c"].prefix = "/p";
  next["d"] = Env();
  auto clients = NewNamedClients(next, &first, &*running, false, std::chrono::seconds(1));
  ASSERT_TRUE(clients.ok());
  EXPECT_EQ(clients->at("a").client, running->at("a").client);
  EXPECT_NE(clients->at("b").client, running->at("b").client);
  EXPECT_EQ(clients->at("c").client, running->at("c").client);
  EXPECT_EQ(clients->at("c").prefix, "/p");
  EXPECT_EQ(clients->at("d").type, "env");

  next["e"].backend.Backend = "nonesuch";
  auto bad = NewNamedClients(next, &first, &*running, false, std::chrono::seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "backend \"e\": Invalid backend");
}

// A backend that cannot watch reports a change at once, then once per
// interval; a stop ends the wait.
TEST(NamedBackendsTest, UnwatchableBackendsArePacedByTheInterval) {
  EXPECT_FALSE(CanWatch("vault"));
  EXPECT_FALSE(CanWatch("env"));
  EXPECT_TRUE(CanWatch("etcd"));
  NamedSettingsMap settings = {{"v", Env()}};
  auto clients = NewNamedClients(settings, nullptr, nullptr, true, std::chrono::milliseconds(20));
  ASSERT_TRUE(clients.ok());
  StoreClient& c = *clients->at("v").client;
  EXPECT_EQ(*c.WatchPrefix("/", {"/a"}, 0, {}), 1u);
  EXPECT_EQ(*c.WatchPrefix("/", {"/a"}, 1, {}), 2u);
  std::stop_source stop;
  stop.request_stop();
  auto paced = PaceByInterval(clients->at("v").client, std::chrono::hours(1));
  EXPECT_TRUE(paced->WatchPrefix("/", {"/a"}, 5, stop.get_token()).ok());
}

}  // namespace
}  // namespace quillet::backends

#include "backends/etcd/mirror.h"

#include <gtest/gtest.h>

namespace quillet::backends::etcd {
namespace {

// The events of one watch response: {revision, key, value}, no value for a
// delete.
Mirror::Events Response(
    std::initializer_list<std::tuple<int64_t, std::string, std::optional<std::string>>> events) {
  Mirror::Events out;
  for (const auto& [rev, key, value] : events) {
    auto* e = out.Add();
    e->set_type(value ? etcdserverpb::Event::PUT : etcdserverpb::Event::DELETE);
    e->mutable_kv()->set_key(key);
    e->mutable_kv()->set_mod_revision(rev);
    if (value) e->mutable_kv()->set_value(*value);
  }
  return out;
}

std::optional<std::pair<ValueMap, int64_t>> Read(const Mirror& m) {
  ValueMap values;
  auto at = m.ReadInto(values);
  if (!at) return std::nullopt;
  return std::make_pair(values, *at);
}

TEST(Mirror, EventsBeforeTheFillLandAreKeptAndThoseInItSkipped) {
  Mirror m("/app");
  EXPECT_EQ(Read(m), std::nullopt);  // nothing until a fill
  const uint64_t ticket = m.StartFill();
  m.Apply(Response({{10, "/app/a", "old"}}));  // already in the fill at 11
  m.Apply(Response({{11, "/app/b", std::nullopt}, {11, "/app/c", "c"}}));
  m.Apply(Response({{12, "/app/a", "new"}, {12, "/application", "namesake"}}));
  EXPECT_EQ(Read(m), std::nullopt);  // still filling
  ASSERT_TRUE(m.Fill(ticket, 11, {{"/app/a", "old"}, {"/app/c", "c"}}));
  EXPECT_EQ(Read(m), std::make_pair(ValueMap{{"/app/a", "new"}, {"/app/c", "c"}}, int64_t{12}));

  // A transaction's events land together; a namesake moves the revision
  // the pairs are current at, not the pairs.
  m.Apply(Response({{13, "/app", "root"}, {13, "/app/c", std::nullopt}}));
  m.Apply(Response({{14, "/application", "x"}}));
  EXPECT_EQ(Read(m), std::make_pair(ValueMap{{"/app", "root"}, {"/app/a", "new"}}, int64_t{14}));
}

TEST(Mirror, ADropForgetsThePairsAndOutdatesTheFillUnderWay) {
  Mirror m("/k");
  const uint64_t first = m.StartFill();
  m.Drop();
  EXPECT_FALSE(m.Fill(first, 5, {{"/k", "stale"}}));
  EXPECT_EQ(Read(m), std::nullopt);
  m.Apply(Response({{6, "/k", "missed"}}));  // dropped: ignored

  const uint64_t second = m.StartFill();
  EXPECT_FALSE(m.Fill(first, 7, {{"/k", "stale"}}));
  ASSERT_TRUE(m.Fill(second, 7, {{"/k", "v7"}}));
  EXPECT_EQ(Read(m), std::make_pair(ValueMap{{"/k", "v7"}}, int64_t{7}));
  m.Drop();
  EXPECT_EQ(Read(m), std::nullopt);
}

TEST(Mirror, ReadIntoAddsToWhatIsThere) {
  Mirror m("/b");
  ASSERT_TRUE(m.Fill(m.StartFill(), 3, {{"/b", "B"}}));
  ValueMap values{{"/a", "A"}};
  EXPECT_EQ(m.ReadInto(values), std::optional<int64_t>(3));
  EXPECT_EQ(values, (ValueMap{{"/a", "A"}, {"/b", "B"}}));
}

}  // namespace
}  // namespace quillet::backends::etcd

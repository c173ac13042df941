#include "keystore/store.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillet::keystore {
namespace {

using Strings = std::vector<std::string>;

Store& Fill(Store& s, std::initializer_list<std::pair<const char*, const char*>> kvs) {
  for (auto& [k, v] : kvs) s.Set(k, v);
  return s;
}

TEST(StoreTest, GetAndDefaults) {
  Store s;
  s.Set("/a", "1");
  EXPECT_EQ(s.Get("/a")->Value, "1");
  EXPECT_TRUE(s.Exists("/a"));
  auto missing = s.Get("/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "key does not exist: /missing");
  EXPECT_FALSE(s.Exists("/missing"));
  EXPECT_EQ(*s.GetValue("/missing", {"a", "b"}), "a");
  EXPECT_EQ(s.GetValue("/missing").error().message(), "key does not exist: /missing");
  s.Set("/a", "2");
  EXPECT_EQ(*s.GetValue("/a", {"x"}), "2");
  s.Del("/a");
  EXPECT_FALSE(s.Exists("/a"));
  s.Set("/b", "x");
  s.Purge();
  EXPECT_FALSE(s.Exists("/b"));
}

TEST(StoreTest, GlobPatterns) {
  Store s;
  Fill(s, {{"/app/name", "n"},
           {"/app/db/host", "h"},
           {"/app/x1", "1"},
           {"/app/y2", "2"},
           {"/a*b", "star"}});
  struct Case {
    const char* pattern;
    Strings keys;
  } cases[] = {
      {"/app/*", {"/app/name", "/app/x1", "/app/y2"}},
      {"/app/*/*", {"/app/db/host"}},
      {"/app/?1", {"/app/x1"}},
      {"/app/[xy][0-9]", {"/app/x1", "/app/y2"}},
      {"/app/[^x]2", {"/app/y2"}},
      {"/a\\*b", {"/a*b"}},
      {"/ap*", {}},
      {"/app", {}},
      {"*", {}},
  };
  for (const auto& c : cases) {
    auto got = s.GetAll(c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    Strings keys;
    for (auto& kv : *got) keys.push_back(kv.Key);
    EXPECT_EQ(keys, c.keys) << c.pattern;
  }
  for (const char* bad : {"/app/[", "/app/[a-", "/x\\", "[]a]"}) {
    auto got = s.GetAll(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
  Store empty;
  EXPECT_TRUE(empty.GetAll("[")->empty());
}

TEST(StoreTest, GetAllValuesSortsByValue) {
  Store s;
  Fill(s, {{"/a", "z"}, {"/b", "y"}});
  EXPECT_EQ(*s.GetAllValues("/*"), (Strings{"y", "z"}));
}

TEST(StoreTest, ListAndListDir) {
  struct Case {
    const char* name;
    Strings keys;
    const char* dir;
    Strings list;
    Strings listdir;
  } cases[] = {
      {"nested", {"/app/db/host", "/app/db/port", "/app/name"}, "/app", {"db", "name"}, {"db"}},
      {"leaf dir", {"/app/db/host", "/app/db/port", "/app/name"}, "/app/db", {"host", "port"}, {}},
      {"root", {"/x", "/a/b"}, "/", {"x"}, {}},
      {"key equals dir", {"/app", "/app/x"}, "/app", {"app", "x"}, {}},
      {"prefix is not a parent", {"/apple/x"}, "/app", {}, {}},
      {"trailing slash dir", {"/app/db/host", "/app/name"}, "/app/", {"db", "name"}, {"db"}},
      {"deep keys", {"/app/a/b/c", "/app/d/e"}, "/app", {"a", "d"}, {"a", "d"}},
  };
  for (const auto& c : cases) {
    Store s;
    for (const auto& k : c.keys) s.Set(k, "v");
    EXPECT_EQ(s.List(c.dir), c.list) << c.name;
    EXPECT_EQ(s.ListDir(c.dir), c.listdir) << c.name;
  }
}

TEST(StoreTest, ConcurrentReadersAndWriters) {
  Store s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 2000; ++i) {
        s.Set("/k/" + std::to_string(t) + "/" + std::to_string(i % 50), "v");
        (void)s.GetAll("/k/*/*");
        (void)s.List("/k");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.GetAll("/k/*/*")->size(), 200u);
}

TEST(PathTermsTest, Terms) {
  EXPECT_EQ(PathToTerms("/a/b"), (Strings{"", "a", "b"}));
  EXPECT_EQ(PathToTerms("/"), (Strings{"", ""}));
  EXPECT_EQ(PathToTerms("a//b/../c/"), (Strings{"a", "c"}));
  EXPECT_EQ(PathToTerms(""), (Strings{"."}));
}

}  // namespace
}  // namespace quillet::keystore

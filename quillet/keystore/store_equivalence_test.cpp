// The store's indexed lookups against the plain algorithms they replaced
// (each lookup a scan of every key, comparing cleaned paths element by
// element), kept here as the reference: random stores full of unclean keys,
// random directories and glob patterns, and the edge cases found on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "keystore/store.h"
#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::keystore {
namespace {

using Strings = std::vector<std::string>;
using RefMap = std::map<std::string, std::string>;

// ---- The reference: every lookup scans every key ----

std::string ReferenceLastSegment(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  if (!key.empty() && key.find_first_not_of('/') == std::string_view::npos) return "/";
  size_t i = key.rfind('/');
  return std::string(i == std::string_view::npos ? key : key.substr(i + 1));
}

bool ReferenceStartsWithTerms(const Strings& a, const Strings& prefix) {
  if (a.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), a.begin());
}

Result<KVPair> ReferenceGet(const RefMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return KeyError(key);
  return KVPair{it->first, it->second};
}

Result<KVPairs> ReferenceGetAll(const RefMap& m, std::string_view pattern) {
  KVPairs out;
  for (const auto& [k, v] : m) {
    auto matched = MatchGlob(pattern, k);
    if (!matched.ok()) return matched.error();
    if (*matched) out.push_back(KVPair{k, v});
  }
  return out;
}

Result<Strings> ReferenceGetAllValues(const RefMap& m, std::string_view pattern) {
  auto all = ReferenceGetAll(m, pattern);
  if (!all.ok()) return all.error();
  Strings values;
  for (auto& kv : *all) values.push_back(kv.Value);
  std::sort(values.begin(), values.end());
  return values;
}

Strings ReferenceList(const RefMap& m, std::string_view dir) {
  const auto dir_terms = PathToTerms(dir);
  std::set<std::string> names;
  for (const auto& [key, value] : m) {
    if (key == dir) {
      names.insert(ReferenceLastSegment(key));
      continue;
    }
    if (!ReferenceStartsWithTerms(PathToTerms(util::DirPath(key)), dir_terms)) continue;
    std::string_view rest = key;
    if (util::HasPrefix(rest, dir)) rest.remove_prefix(dir.size());
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    size_t slash = rest.find('/');
    names.emplace(slash == std::string_view::npos ? rest : rest.substr(0, slash));
  }
  return Strings(names.begin(), names.end());
}

Strings ReferenceListDir(const RefMap& m, std::string_view dir) {
  const auto dir_terms = PathToTerms(dir);
  std::set<std::string> names;
  for (const auto& [key, value] : m) {
    if (!util::HasPrefix(key, dir)) continue;
    auto parent_terms = PathToTerms(util::DirPath(key));
    if (parent_terms.size() > dir_terms.size() &&
        ReferenceStartsWithTerms(parent_terms, dir_terms)) {
      names.insert(parent_terms[dir_terms.size()]);
    }
  }
  return Strings(names.begin(), names.end());
}

// ---- Comparing a Store with the reference over the same keys ----

std::string Describe(const RefMap& m) {
  std::string s = "keys:";
  for (const auto& [k, v] : m) s += " '" + k + "'";
  return s;
}

void ExpectSameDir(const Store& s, const RefMap& m, const std::string& dir) {
  EXPECT_EQ(s.List(dir), ReferenceList(m, dir)) << "List('" << dir << "') " << Describe(m);
  EXPECT_EQ(s.ListDir(dir), ReferenceListDir(m, dir)) << "ListDir('" << dir << "') " << Describe(m);
  auto got = s.Get(dir);
  auto want = ReferenceGet(m, dir);
  ASSERT_EQ(got.ok(), want.ok()) << "Get('" << dir << "')";
  if (got.ok()) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().message(), want.error().message());
  }
  EXPECT_EQ(s.Exists(dir), want.ok());
}

void ExpectSamePattern(const Store& s, const RefMap& m, const std::string& pattern) {
  auto got = s.GetAll(pattern);
  auto want = ReferenceGetAll(m, pattern);
  ASSERT_EQ(got.ok(), want.ok()) << "GetAll('" << pattern << "') " << Describe(m);
  if (!got.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_FALSE(s.GetAllValues(pattern).ok());
    return;
  }
  EXPECT_EQ(*got, *want) << "GetAll('" << pattern << "') " << Describe(m);
  EXPECT_EQ(*s.GetAllValues(pattern), *ReferenceGetAllValues(m, pattern))
      << "GetAllValues('" << pattern << "')";
}

// ---- Random stores ----

// Elements that make unclean and awkward paths: empty (double slashes),
// "." and "..", a name and its extensions (with a byte just below and just
// above '/'), a dot name, Unicode, an invalid byte and U+FFFD.
const char* const kElements[] = {"",  ".",  "..", "a",  "ab",   "b",
                                 "é", "a!", "a0", ".a", "\xff", "\xef\xbf\xbd"};
// Glob pieces, some malformed.
const char* const kGlobPieces[] = {"*",  "?",  "[ab]", "[^a]", "[a-b]", "\\a", "\\*", "[é]",
                                   "a*", "*b", "?b",   "[",    "[a-",   "\\",  "[]",  "[^]"};

class Paths {
 public:
  explicit Paths(unsigned seed) : rng_(seed) {}

  std::string Path() { return Build(false); }
  std::string Pattern() { return Build(true); }
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::string Build(bool glob) {
    std::string p;
    if (Below(4) != 0) p = "/";
    const size_t elements = Below(5);
    for (size_t i = 0; i < elements; ++i) {
      if (i > 0) p += Below(6) == 0 ? "//" : "/";
      if (glob && Below(3) == 0) {
        p += kGlobPieces[Below(std::size(kGlobPieces) - (Below(4) == 0 ? 0 : 5))];
      } else {
        p += kElements[Below(std::size(kElements))];
      }
    }
    if (Below(6) == 0) p += "/";
    return p;
  }
  std::mt19937 rng_;
};

// Compares every lookup on a store and the reference holding the same keys.
void ExpectSameLookups(const Store& s, const RefMap& m, Paths& paths) {
  std::vector<std::string> dirs = {"",    "/", "//",   ".",  "..",  "/a",
                                   "/a/", "a", "/a/.", "/.", "/a//"};
  for (const auto& [k, v] : m) {
    dirs.push_back(k);
    dirs.push_back(util::DirPath(k));
  }
  for (int i = 0; i < 30; ++i) dirs.push_back(paths.Path());
  for (const auto& dir : dirs) {
    ExpectSameDir(s, m, dir);
    if (::testing::Test::HasFailure()) return;
  }
  std::vector<std::string> patterns = {"*", "/*", "/*/*", "/a*", "/a/*", "[", "/a/\\", "\xff*"};
  for (const auto& [k, v] : m) patterns.push_back(k);
  for (int i = 0; i < 30; ++i) patterns.push_back(paths.Pattern());
  for (const auto& pattern : patterns) {
    ExpectSamePattern(s, m, pattern);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(StoreEquivalenceTest, RandomStoresMatchReference) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Paths paths(seed);
    Store s;
    RefMap m;
    const size_t keys = paths.Below(30);
    for (size_t i = 0; i < keys; ++i) {
      const std::string key = paths.Path();
      const std::string value = "v" + std::to_string(paths.Below(10));
      s.Set(key, value);
      m[key] = value;
    }
    ExpectSameLookups(s, m, paths);
    if (HasFailure()) return;

    // The index follows deletions (of present and absent keys) and a purge.
    for (size_t i = 0; i < keys / 2 + 1; ++i) {
      const std::string key = !m.empty() && paths.Below(2) == 0
                                  ? std::next(m.begin(), paths.Below(m.size()))->first
                                  : paths.Path();
      s.Del(key);
      m.erase(key);
    }
    ExpectSameLookups(s, m, paths);
    if (HasFailure()) return;
    s.Purge();
    m.clear();
    ExpectSameLookups(s, m, paths);
    if (HasFailure()) return;

    // Replace: in any order, a repeated key keeps its last value, and
    // nothing of the content before stays.
    s.Set("/left/over", "old");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < keys; ++i) {
      const std::string key = !pairs.empty() && paths.Below(5) == 0
                                  ? pairs[paths.Below(pairs.size())].first
                                  : paths.Path();
      pairs.emplace_back(key, "r" + std::to_string(i));
      m[key] = pairs.back().second;
    }
    if (paths.Below(2) == 0) {
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    s.Replace(pairs);
    ExpectSameLookups(s, m, paths);
    if (HasFailure()) return;
  }
}

TEST(StoreEquivalenceTest, EdgeCases) {
  struct Case {
    const char* name;
    Strings keys;
    const char* dir;
    Strings list;
    Strings listdir;
  } cases[] = {
      {"root key lists as slash", {"/", "/x"}, "/", {"/", "x"}, {}},
      {"root key under a double-slash dir", {"/", "/x"}, "//", {"", "x"}, {}},
      {"root lists only top-level keys", {"/a/b", "/c", "/d/e/f"}, "/", {"c"}, {}},
      {"dot dir strips a literal prefix", {"/.a", "/b"}, "/.", {"a", "b"}, {}},
      {"key that is also a directory", {"/a", "/a/b", "/a/c/d"}, "/a", {"a", "b", "c"}, {"c"}},
      {"sibling with a longer name", {"/a/x", "/ab/y", "/a!/z", "/a0/w"}, "/a", {"x"}, {}},
      {"names around the slash byte",
       {"/d/a/x", "/d/a!", "/d/a0/y", "/d/a/y/z"},
       "/d",
       {"a", "a!", "a0"},
       {"a", "a0"}},
      {"unclean keys", {"/a//b/c", "/a/./b/d", "/a/b/../e", "/a/b/"}, "/a", {"", ".", "b"}, {"b"}},
      {"relative keys and dir", {"a/b", "a/c/d", "/a/e"}, "a", {"b", "c"}, {"c"}},
      {"unclean dir", {"/a/b/c", "/a/b/d/e"}, "/a/./b", {"a"}, {}},
      {"trailing slashes", {"/a/b/c/", "/a/b/d"}, "/a/b/", {"c", "d"}, {"c"}},
      {"unicode", {"/é/ü/x", "/é/a"}, "/é", {"a", "ü"}, {"ü"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    RefMap m;
    for (const auto& k : c.keys) {
      s.Set(k, "v");
      m[k] = "v";
    }
    EXPECT_EQ(s.List(c.dir), c.list);
    EXPECT_EQ(s.ListDir(c.dir), c.listdir);
    ExpectSameDir(s, m, c.dir);
  }
}

TEST(StoreEquivalenceTest, GlobEdgeCases) {
  Store s;
  RefMap m;
  for (const char* k : {"/a/b", "/a/\xfe", "/a/\xef\xbf\xbd", "/a*b", "/ab/c", "x"}) {
    s.Set(k, k);
    m[k] = k;
  }
  struct Case {
    const char* pattern;
    Strings keys;  // empty with bad = true: the pattern is malformed
    bool bad = false;
  } cases[] = {
      // An invalid byte and U+FFFD match any invalid byte and each other.
      {"/a/\xff", {"/a/\xef\xbf\xbd", "/a/\xfe"}},
      {"/a/\xef\xbf\xbd", {"/a/\xef\xbf\xbd", "/a/\xfe"}},
      {"/a\\*b", {"/a*b"}},
      {"/a?b", {"/a*b"}},
      {"/ab*", {}},
      // Malformed even where no key starts with the literal part.
      {"/zzz[", {}, true},
      {"/zzz\\", {}, true},
      {"/a/[a-", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = s.GetAll(c.pattern);
    ASSERT_EQ(got.ok(), !c.bad);
    if (got.ok()) {
      Strings keys;
      for (auto& kv : *got) keys.push_back(kv.Key);
      EXPECT_EQ(keys, c.keys);
    }
    ExpectSamePattern(s, m, c.pattern);
  }
}

}  // namespace
}  // namespace quillet::keystore

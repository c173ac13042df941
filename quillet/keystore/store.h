// The in-memory key store of one template resource.
//
// Holds the key/value pairs read from the backend under slash-separated key
// paths and answers the template lookups: one key (Get/GetValue/Exists), all
// keys matching a glob (GetAll/GetAllValues), the entries of a directory
// (List) and its subdirectories (ListDir). Thread-safe: lookups share a
// reader lock, Set/Del/Purge take it exclusively.
//
// Lookups cost O(log n + k) for n keys and k keys under the looked-up prefix
// (List and ListDir skip whole subtrees and cost about log n per name they
// return): they scan the ordered key range under the cleaned directory or the
// glob's literal prefix. Their results are defined on cleaned paths (a key
// belongs to the directories of path.Dir of its cleaned form), which a range
// scan gives directly only for keys that are clean absolute paths; the few
// other keys ("a/b", "/a//b", "/a/", "/") are kept in a side set and checked
// one by one on every List/ListDir.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillet::keystore {

struct KVPair {
  std::string Key;
  std::string Value;
  bool operator==(const KVPair&) const = default;
};

// Sorted by Key in ascending byte order where the store returns them.
using KVPairs = std::vector<KVPair>;

inline constexpr std::string_view kKeyNotExist = "key does not exist";

// The error of a failed Get: "key does not exist: <key>".
inline Error KeyError(std::string_view key) {
  return Error(std::string(kKeyNotExist) + ": " + std::string(key));
}

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Set(const std::string& key, const std::string& value);
  void Del(const std::string& key);
  void Purge();
  // Purge, then Set of every pair, under one lock; pairs in ascending key
  // order go in at constant cost each. Of a key given twice the last value
  // stays, as with Set.
  void Replace(std::vector<std::pair<std::string, std::string>> pairs);
  // Key path -> value, as the store keeps them.
  using Pairs = std::map<std::string, std::string, std::less<>>;
  // Purge, then every pair of pairs, which the store takes over as they are
  // (no key or value is copied).
  void Replace(Pairs pairs);

  Result<KVPair> Get(const std::string& key) const;
  bool Exists(const std::string& key) const;
  // The value of key; when absent the first default if any, else the KeyError.
  Result<std::string> GetValue(const std::string& key,
                               const std::vector<std::string>& defaults = {}) const;
  // Pairs whose key matches the glob pattern, sorted by key. A malformed
  // pattern fails with "syntax error in pattern" (only when a key is tested).
  Result<KVPairs> GetAll(std::string_view pattern) const;
  // What GetAll finds, without copies: fn(key, value) for each match, in
  // key order. The views live only during the call; fn runs under the
  // store's lock and must not call the store. Fails as GetAll does.
  Error VisitAll(std::string_view pattern,
                 const std::function<void(std::string_view key, std::string_view value)>& fn) const;
  // Values of GetAll, sorted by value.
  Result<std::vector<std::string>> GetAllValues(std::string_view pattern) const;
  std::vector<std::string> List(std::string_view dir) const;
  std::vector<std::string> ListDir(std::string_view dir) const;

 private:
  // Whether key, a key of m_, is a clean absolute path other than "/".
  // Caller holds mu_.
  bool clean(std::string_view key) const {
    return unclean_.empty() || unclean_.find(key) == unclean_.end();
  }

  // fn(key, value) for each pair matching pattern, in key order; with
  // candidates, first counts the keys under the pattern's literal prefix
  // into it. Caller holds mu_.
  template <typename Fn>
  Error forEachMatch(std::string_view pattern, size_t* candidates, Fn&& fn) const;

  mutable std::shared_mutex mu_;
  Pairs m_;                                     // key path -> value, all keys
  std::set<std::string, std::less<>> unclean_;  // the keys of m_ that are not clean
};

// Glob matching with Go's path.Match rules ("*" and "?" never match "/").
// Returns an Error "syntax error in pattern" for a malformed pattern.
Result<bool> MatchGlob(std::string_view pattern, std::string_view name);

// Cleaned path split at "/": "/a/b" -> {"", "a", "b"}, "/" -> {"", ""}.
std::vector<std::string> PathToTerms(std::string_view path);

}  // namespace quillet::keystore

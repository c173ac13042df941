#include "keystore/store.h"

#include <algorithm>
#include <mutex>

#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::keystore {
namespace {

const char kBadPattern[] = "syntax error in pattern";

// One character class "[...]" starting after '['; advances *pi past ']'.
// Returns -1 on a malformed class, else 1 for a match, 0 for none.
int MatchClass(std::string_view pat, size_t* pi, char32_t c) {
  size_t i = *pi;
  bool negated = false;
  if (i < pat.size() && pat[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int count = 0;
  while (true) {
    if (i < pat.size() && pat[i] == ']' && count > 0) {
      ++i;
      break;
    }
    auto read_char = [&](char32_t* out) -> bool {
      if (i >= pat.size()) return false;
      if (pat[i] == '\\') {
        ++i;
        if (i >= pat.size()) return false;
      } else if (pat[i] == '-' || pat[i] == ']') {
        return false;
      }
      int w = 0;
      *out = util::DecodeRune(pat, i, &w);
      i += static_cast<size_t>(w);
      return true;
    };
    char32_t lo, hi;
    if (!read_char(&lo)) return -1;
    hi = lo;
    if (i < pat.size() && pat[i] == '-') {
      ++i;
      if (!read_char(&hi)) return -1;
    }
    if (lo <= c && c <= hi) matched = true;
    ++count;
  }
  *pi = i;
  return matched != negated ? 1 : 0;
}

// Backtracking glob match; -1 malformed, 0 no match, 1 match. Checks the
// whole pattern for syntax so a malformed pattern never matches silently.
int Match(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (true) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        star_p = ++p;
        star_n = n;
        continue;
      }
      if (n < name.size()) {
        int w = 0;
        char32_t c = util::DecodeRune(name, n, &w);
        if (pc == '?') {
          if (c != '/') {
            ++p;
            n += static_cast<size_t>(w);
            continue;
          }
        } else if (pc == '[') {
          size_t q = p + 1;
          int r = c == '/' ? (MatchClass(pat, &q, c) < 0 ? -1 : 0) : MatchClass(pat, &q, c);
          if (r < 0) return -1;
          if (r == 1) {
            p = q;
            n += static_cast<size_t>(w);
            continue;
          }
        } else {
          size_t q = p;
          if (pc == '\\') {
            ++q;
            if (q >= pat.size()) return -1;
          }
          int pw = 0;
          char32_t want = util::DecodeRune(pat, q, &pw);
          if (want == c) {
            p = q + static_cast<size_t>(pw);
            n += static_cast<size_t>(w);
            continue;
          }
        }
      }
    } else if (n == name.size()) {
      return 1;
    }
    // Mismatch: let the last star absorb one more character (never a '/').
    if (star_p != std::string_view::npos && star_n < name.size() && name[star_n] != '/') {
      int w = 0;
      util::DecodeRune(name, star_n, &w);
      star_n += static_cast<size_t>(w);
      p = star_p;
      n = star_n;
      continue;
    }
    return 0;
  }
}

// Validates the pattern's syntax as a whole (Go reports a bad pattern even
// when an earlier part already fails to match).
bool ValidPattern(std::string_view pat) {
  for (size_t i = 0; i < pat.size();) {
    char c = pat[i];
    if (c == '\\') {
      if (i + 1 >= pat.size()) return false;
      i += 2;
    } else if (c == '[') {
      size_t q = i + 1;
      if (MatchClass(pat, &q, 0) < 0) return false;
      i = q;
    } else {
      ++i;
    }
  }
  return true;
}

// The last element of key as List names the key equal to its directory.
std::string_view LastSegment(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  if (!key.empty() && key.find_first_not_of('/') == std::string_view::npos) return "/";
  size_t i = key.rfind('/');
  return i == std::string_view::npos ? key : key.substr(i + 1);
}

// The name List gives a key under dir: what follows dir (when the key starts
// with it literally), less one leading slash, up to the next slash.
std::string_view NameUnder(std::string_view key, std::string_view dir) {
  std::string_view rest = key;
  if (util::HasPrefix(rest, dir)) rest.remove_prefix(dir.size());
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  return rest.substr(0, rest.find('/'));
}

bool StartsWithTerms(const std::vector<std::string>& a, const std::vector<std::string>& prefix) {
  if (a.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), a.begin());
}

// Keys for which the range scans are exact: clean absolute paths with at
// least one element, i.e. "/" followed by non-empty elements other than "."
// and "..", separated by single slashes.
bool IsCleanKey(std::string_view key) {
  return key.size() > 1 && key[0] == '/' && util::IsCleanPath(key);
}

// The part of a glob pattern every matching name starts with, byte for byte:
// the literal characters before the first metacharacter. It also stops at
// a character that decodes to U+FFFD, since the matcher compares decoded
// characters and any invalid byte of a name decodes to U+FFFD as well.
std::string_view LiteralPrefix(std::string_view pattern) {
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') break;
    int w = 0;
    if (util::DecodeRune(pattern, i, &w) == 0xFFFD) break;
    i += static_cast<size_t>(w);
  }
  return pattern.substr(0, i);
}

std::vector<std::string> SortedUnique(const std::vector<std::string_view>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  if (!ValidPattern(pattern)) return Error(kBadPattern);
  int r = Match(pattern, name);
  if (r < 0) return Error(kBadPattern);
  return r == 1;
}

std::vector<std::string> PathToTerms(std::string_view path) {
  return util::Split(util::CleanPath(path), "/");
}

void Store::Set(const std::string& key, const std::string& value) {
  const bool clean = IsCleanKey(key);
  std::unique_lock lock(mu_);
  m_[key] = value;
  if (!clean) unclean_.insert(key);
}

void Store::Del(const std::string& key) {
  std::unique_lock lock(mu_);
  m_.erase(key);
  unclean_.erase(key);
}

void Store::Purge() {
  std::unique_lock lock(mu_);
  m_.clear();
  unclean_.clear();
}

void Store::Replace(std::vector<std::pair<std::string, std::string>> pairs) {
  Pairs m;
  for (auto& [key, value] : pairs) m.insert_or_assign(m.end(), std::move(key), std::move(value));
  Replace(std::move(m));
}

void Store::Replace(Pairs pairs) {
  std::set<std::string, std::less<>> unclean;
  for (const auto& [key, value] : pairs) {
    if (!IsCleanKey(key)) unclean.insert(key);
  }
  {
    std::unique_lock lock(mu_);
    m_.swap(pairs);
    unclean_.swap(unclean);
  }
  // The old pairs are freed outside the lock.
}

Result<KVPair> Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return KeyError(key);
  return KVPair{it->first, it->second};
}

bool Store::Exists(const std::string& key) const {
  std::shared_lock lock(mu_);
  return m_.find(key) != m_.end();
}

Result<std::string> Store::GetValue(const std::string& key,
                                    const std::vector<std::string>& defaults) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it != m_.end()) return it->second;
  if (!defaults.empty()) return defaults.front();
  return KeyError(key);
}

template <typename Fn>
Error Store::forEachMatch(std::string_view pattern, size_t* candidates, Fn&& fn) const {
  // A malformed pattern fails as soon as there is a key to test it on.
  if (m_.empty()) return Error::None();
  if (!ValidPattern(pattern)) return Error(kBadPattern);
  const std::string_view prefix = LiteralPrefix(pattern);
  const auto first = m_.lower_bound(prefix);
  if (candidates != nullptr) {
    *candidates = 0;
    for (auto it = first; it != m_.end() && util::HasPrefix(it->first, prefix); ++it) {
      ++*candidates;
    }
  }
  // Every key in the range starts with the prefix byte for byte, and the
  // prefix ends between two characters: the match can start after it.
  const std::string_view rest = pattern.substr(prefix.size());
  for (auto it = first; it != m_.end() && util::HasPrefix(it->first, prefix); ++it) {
    int r = Match(rest, std::string_view(it->first).substr(prefix.size()));
    if (r < 0) return Error(kBadPattern);
    if (r == 1) fn(it->first, it->second);  // std::map iteration is in key order
  }
  return Error::None();
}

Result<KVPairs> Store::GetAll(std::string_view pattern) const {
  KVPairs out;
  std::shared_lock lock(mu_);
  size_t candidates = 0;
  // Room for every key under the prefix, so that the pairs are not moved
  // as the list grows (untouched room costs no memory).
  Error err =
      forEachMatch(pattern, &candidates, [&](const std::string& key, const std::string& value) {
        if (out.empty()) out.reserve(candidates);
        out.push_back(KVPair{key, value});
      });
  if (!err.ok()) return err;
  return out;
}

Error Store::VisitAll(std::string_view pattern,
                      const std::function<void(std::string_view, std::string_view)>& fn) const {
  std::shared_lock lock(mu_);
  return forEachMatch(pattern, nullptr,
                      [&](const std::string& key, const std::string& value) { fn(key, value); });
}

Result<std::vector<std::string>> Store::GetAllValues(std::string_view pattern) const {
  auto all = GetAll(pattern);
  if (!all.ok()) return all.error();
  std::vector<std::string> values;
  values.reserve(all->size());
  for (auto& kv : *all) values.push_back(std::move(kv.Value));
  std::sort(values.begin(), values.end());
  return values;
}

// For a clean key, List's rule (the cleaned parent of the key starts with
// the cleaned dir, element by element) means: dir cleans to "/" and the key
// has one element, or the key starts with cleaned dir + "/". A relative dir
// holds no clean key. Unclean keys go through the rule itself.
std::vector<std::string> Store::List(std::string_view dir) const {
  const std::string clean_dir = util::CleanPath(dir);
  std::vector<std::string_view> names;
  std::string seek;  // the key after a skipped subtree, reused across the scan
  std::shared_lock lock(mu_);
  if (clean_dir == "/") {
    // Only keys "/x": skip each subtree "/x/..." whole.
    for (auto it = m_.lower_bound("/"); it != m_.end() && it->first[0] == '/';) {
      const std::string_view key = it->first;
      const size_t slash = key.find('/', 1);
      if (slash != std::string_view::npos && clean(key)) {
        seek.assign(key.substr(0, slash)).push_back('0');  // '0' follows '/'
        it = m_.lower_bound(seek);
        continue;
      }
      if (clean(key)) names.push_back(NameUnder(key, dir));
      ++it;
    }
  } else if (clean_dir[0] == '/') {
    if (auto it = m_.find(dir); it != m_.end() && clean(it->first)) {
      names.push_back(LastSegment(it->first));
    }
    const std::string prefix = clean_dir + "/";
    // When dir is written clean (with or without a final slash), every key
    // in the range is named by its next element, so one key of each
    // subdirectory is enough.
    const bool named_by_element = dir == clean_dir || dir == prefix;
    for (auto it = m_.lower_bound(prefix); it != m_.end() && util::HasPrefix(it->first, prefix);) {
      if (!clean(it->first)) {
        ++it;
        continue;
      }
      const std::string_view key = it->first;
      const std::string_view name = NameUnder(key, dir);
      names.push_back(name);
      if (named_by_element && key.size() > prefix.size() + name.size()) {
        seek.assign(prefix).append(name).push_back('0');
        it = m_.lower_bound(seek);
      } else {
        ++it;
      }
    }
  }
  if (!unclean_.empty()) {
    const auto dir_terms = PathToTerms(dir);
    for (const std::string& key : unclean_) {
      if (key == dir) {
        names.push_back(LastSegment(key));
        continue;
      }
      if (!StartsWithTerms(PathToTerms(util::DirPath(key)), dir_terms)) continue;
      names.push_back(NameUnder(key, dir));
    }
  }
  return SortedUnique(names);
}

// For a clean key that starts with dir literally, ListDir's rule (the cleaned
// parent of the key is deeper than the cleaned dir and starts with it) means:
// the key starts with cleaned dir + "/" and has one more element after the
// next; that next element is the name. Nothing clean lies deeper than "/"
// by this rule (the parent of "/x/y" is "/x", whose first element is "x",
// not the empty second element of "/"), nor under a relative dir.
std::vector<std::string> Store::ListDir(std::string_view dir) const {
  const std::string clean_dir = util::CleanPath(dir);
  std::vector<std::string_view> names;
  std::string seek;
  std::shared_lock lock(mu_);
  if (clean_dir != "/" && clean_dir[0] == '/') {
    const std::string prefix = clean_dir + "/";
    const bool starts_with_dir = dir == clean_dir || dir == prefix;
    for (auto it = m_.lower_bound(prefix); it != m_.end() && util::HasPrefix(it->first, prefix);) {
      const std::string_view key = it->first;
      const std::string_view rest = key.substr(prefix.size());
      const size_t slash = rest.find('/');
      if (!clean(key) || slash == std::string_view::npos || !util::HasPrefix(key, dir)) {
        ++it;
        continue;
      }
      const std::string_view name = rest.substr(0, slash);
      names.push_back(name);
      if (starts_with_dir) {
        // Every key of this subdirectory gives the same name.
        seek.assign(prefix).append(name).push_back('0');
        it = m_.lower_bound(seek);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> unclean_names;  // outlives the views into it in names
  if (!unclean_.empty()) {
    const auto dir_terms = PathToTerms(dir);
    for (const std::string& key : unclean_) {
      if (!util::HasPrefix(key, dir)) continue;
      auto parent_terms = PathToTerms(util::DirPath(key));
      if (parent_terms.size() > dir_terms.size() && StartsWithTerms(parent_terms, dir_terms)) {
        unclean_names.push_back(std::move(parent_terms[dir_terms.size()]));
      }
    }
    names.insert(names.end(), unclean_names.begin(), unclean_names.end());
  }
  return SortedUnique(names);
}

}  // namespace quillet::keystore

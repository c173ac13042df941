#include "keystore/store.h"

#include <algorithm>
#include <mutex>
#include <set>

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

std::string LastSegment(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  if (!key.empty() && key.find_first_not_of('/') == std::string_view::npos) return "/";
  size_t i = key.rfind('/');
  return std::string(i == std::string_view::npos ? key : key.substr(i + 1));
}

bool StartsWithTerms(const std::vector<std::string>& a, const std::vector<std::string>& prefix) {
  if (a.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), a.begin());
}

std::vector<std::string> SortedUnique(std::set<std::string> s) {
  return std::vector<std::string>(s.begin(), s.end());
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
  std::unique_lock lock(mu_);
  m_[key] = value;
}

void Store::Del(const std::string& key) {
  std::unique_lock lock(mu_);
  m_.erase(key);
}

void Store::Purge() {
  std::unique_lock lock(mu_);
  m_.clear();
}

Result<KVPair> Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return KeyError(key);
  return KVPair{it->first, it->second};
}

bool Store::Exists(const std::string& key) const { return Get(key).ok(); }

Result<std::string> Store::GetValue(const std::string& key,
                                    const std::vector<std::string>& defaults) const {
  auto kv = Get(key);
  if (kv.ok()) return std::move(kv->Value);
  if (!defaults.empty()) return defaults.front();
  return kv.error();
}

Result<KVPairs> Store::GetAll(std::string_view pattern) const {
  KVPairs out;
  std::shared_lock lock(mu_);
  for (const auto& [k, v] : m_) {
    auto m = MatchGlob(pattern, k);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(KVPair{k, v});
  }
  return out;  // std::map iteration is already in key order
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

std::vector<std::string> Store::List(std::string_view dir) const {
  const auto dir_terms = PathToTerms(dir);
  std::set<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : m_) {
    if (key == dir) {
      names.insert(LastSegment(key));
      continue;
    }
    if (!StartsWithTerms(PathToTerms(util::DirPath(key)), dir_terms)) continue;
    std::string_view rest = key;
    if (util::HasPrefix(rest, dir)) rest.remove_prefix(dir.size());
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    size_t slash = rest.find('/');
    names.emplace(slash == std::string_view::npos ? rest : rest.substr(0, slash));
  }
  return SortedUnique(std::move(names));
}

std::vector<std::string> Store::ListDir(std::string_view dir) const {
  const auto dir_terms = PathToTerms(dir);
  std::set<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : m_) {
    if (!util::HasPrefix(key, dir)) continue;
    auto parent_terms = PathToTerms(util::DirPath(key));
    if (parent_terms.size() > dir_terms.size() && StartsWithTerms(parent_terms, dir_terms)) {
      names.insert(parent_terms[dir_terms.size()]);
    }
  }
  return SortedUnique(std::move(names));
}

}  // namespace quillet::keystore

#include "util/filelookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/fileinfo.h"
#include "util/slashpath.h"

namespace quillet::util {
namespace {

struct Walk {
  std::string_view pattern;
  bool dirs;
  NameMatcher match;
  std::vector<std::string> found;
};

// Sorted entry names of dir, or false when it cannot be read.
bool ReadDirNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

Error Visit(Walk& w, const std::string& path, const struct stat& st) {
  auto matched = w.match(w.pattern, BasePath(path));
  if (!matched.ok()) return matched.error();
  if (*matched && !S_ISLNK(st.st_mode)) {
    // The walk starts from a resolved root and descends only into real
    // directories, so path is already resolved and st is its status.
    if (S_ISDIR(st.st_mode) == w.dirs) w.found.push_back(path);
  } else if (*matched) {
    auto resolved = EvalSymlinks(path);
    if (!resolved.ok()) return resolved.error();
    auto is_dir = IsDirectory(*resolved);
    if (!is_dir.ok()) return is_dir.error();
    if (*is_dir == w.dirs) w.found.push_back(*resolved);
  }
  if (!S_ISDIR(st.st_mode)) return Error();
  std::vector<std::string> names;
  if (!ReadDirNames(path, &names)) return Error();  // unreadable: contents passed over
  for (const auto& name : names) {
    std::string child = path;
    if (child.back() != '/') child += '/';
    child += name;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) continue;  // vanished during the walk
    if (Error err = Visit(w, child, cst); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Result<std::vector<std::string>> RecursiveLookup(const std::string& root, std::string_view pattern,
                                                 bool dirs, NameMatcher match) {
  auto resolved = EvalSymlinks(root);
  if (!resolved.ok()) return resolved.error();
  auto is_dir = IsDirectory(*resolved);
  if (!is_dir.ok()) return is_dir.error();
  if (!*is_dir) {
    if (dirs) return std::vector<std::string>{};
    return std::vector<std::string>{*resolved};
  }
  Walk w{pattern, dirs, match, {}};
  struct stat st;
  if (::lstat(resolved->c_str(), &st) != 0) return w.found;
  if (Error err = Visit(w, *resolved, st); !err.ok()) return err;
  return std::move(w.found);
}

}  // namespace quillet::util

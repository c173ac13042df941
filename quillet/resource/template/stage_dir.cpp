/*
 * Finds or prepares the directory a staged file goes into and words the failures of staging.
 * StageDirectory takes the directory from the destination and either builds it through
 * MakeDestDirs or, in a dry run, climbs to an ancestor. StageError probes the file system afresh
 * to tell its cases apart. DecimalModeWarning touches no files and works on the mode's text alone.
 */
#include "resource/template/stage_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/slashpath.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {
namespace {

// "rwxr-xr-x" of the permission bits of perm.
std::string PermText(uint32_t perm) {
  std::string out;
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (perm >> shift) & 4 ? 'r' : '-';
    out += (perm >> shift) & 2 ? 'w' : '-';
    out += (perm >> shift) & 1 ? 'x' : '-';
  }
  return out;
}

}  // namespace

Error MakeDestDirs(const std::string& dir, uint32_t perm) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return Error(util::PathError("stat", dir, errno));
  // Parents come first, since mkdir makes one level only; a path that is its own parent ends the
  // recursion.
  const std::string parent = util::DirPath(dir);
  if (parent != dir) {
    if (Error err = MakeDestDirs(parent, perm); !err.ok()) return err;
  }
  // Closed to group and others until owner and mode are set. EEXIST is accepted because another
  // process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(util::PathError("mkdir", dir, errno));
  }
  if (::geteuid() == 0) (void)::chown(dir.c_str(), 0, 0);
  if (::chmod(dir.c_str(), perm & 07777) != 0) return Error(util::PathError("chmod", dir, errno));
  return Error();
}

Result<std::string> StageDirectory(const std::string& dest, bool create, uint32_t perm, bool noop) {
  std::string dir = util::DirPath(dest);
  if (!create) return dir;
  if (!noop) {
    if (Error err = MakeDestDirs(dir, perm); !err.ok()) {
      return Error("cannot stage " + dest + ": " + err.message());
    }
    return dir;
  }
  struct stat st;
  // With only /etc present, /etc/app/conf.d climbs over /etc/app to /etc. An error other than
  // ENOENT ends the climb too.
  while (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string parent = util::DirPath(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

Error StageError(const std::string& dest, const std::string& cause, int err) {
  const std::string dir = util::DirPath(dest);
  struct stat st;
  if (err == ENOENT || err == ENOTDIR) {
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      return Error("cannot stage " + dest + ": directory " + dir + " does not exist");
    }
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Error("cannot stage " + dest + ": " + dir + " is not a directory");
    }
  }
  return Error("cannot stage " + dest + " in " + dir + ": " + cause);
}

std::string DecimalModeWarning(const std::string& mode) {
  if (mode.size() < 3 || mode.size() > 4 || mode[0] == '0') return "";
  // Plausible as octal: the owner may read, group and others have
  // nothing or at least read (so not "420", 0644 written in decimal).
  uint32_t octal = 0;
  // For "644" octal grows 6, 52, 420, which is 0644. The first of four digits has from_end 4 and
  // passes neither minimum check.
  for (size_t i = 0; i < mode.size(); ++i) {
    const char c = mode[i];
    if (c < '0' || c > '7') return "";
    const size_t from_end = mode.size() - i;  // 3: owner, 2: group, 1: others
    if (from_end == 3 && c < '4') return "";
    if (from_end < 3 && c != '0' && c < '4') return "";
    octal = octal * 8 + static_cast<uint32_t>(c - '0');
  }
  // At most four digits 0-7 get here, so stoul cannot throw; the largest, 7777, prints as 017141
  // and fits the buffer.
  const uint32_t decimal = static_cast<uint32_t>(std::stoul(mode));
  char as_octal[16];
  std::snprintf(as_octal, sizeof as_octal, "0%o", decimal);
  return "mode \"" + mode + "\" is decimal " + mode + " = " + as_octal + " (" +
         PermText(decimal & 0777) + "); write \"0" + mode + "\" for " + PermText(octal & 0777);
}

}  // namespace quillet::resource::template_

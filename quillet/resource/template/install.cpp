#include "resource/template/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/command.h"
#include "resource/template/stage_writer.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/fd.h"
#include "util/fileinfo.h"
#include "util/gofmt.h"
#include "util/process_end.h"
#include "util/random.h"
#include "util/slashpath.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {
namespace {

constexpr int kStageFileTries = 10000;

uint32_t RandomNumber() { return static_cast<uint32_t>(util::Random()()); }
// The most digits of a staged file's number (a 32-bit number in decimal).
constexpr size_t kStageNumberDigits = 10;

// When this process started: a file last modified at or before it is none
// of this process's own (a destination is swept before this process
// renders anything for it). The fine clock, as file times may be fine
// grained or rounded down to the last tick.
const struct timespec kProcessStart = [] {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

bool NotAfter(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The destination base name that name is a staged file of ("." + base +
// a number), among bases; null when there is none.
const std::string* StagedFileOf(std::string_view name,
                                const std::set<std::string, std::less<>>& bases) {
  if (name.size() < 3 || name[0] != '.') return nullptr;
  size_t digits = 0;
  while (digits < name.size() - 1 && digits < kStageNumberDigits &&
         name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // A base may end in digits itself: every split that leaves a number.
  for (size_t n = 1; n <= digits; ++n) {
    auto it = bases.find(name.substr(1, name.size() - 1 - n));
    if (it != bases.end()) return &*it;
  }
  return nullptr;
}

// Removes, in dir, the staged files of the destinations named bases that
// an earlier run left behind; returns how many.
size_t RemoveStaleIn(const std::string& dir, const std::set<std::string, std::less<>>& bases) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t removed = 0;
  const uid_t me = ::geteuid();
  while (const struct dirent* e = ::readdir(d)) {
    if (StagedFileOf(e->d_name, bases) == nullptr) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me || !NotAfter(st.st_mtim, kProcessStart)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    } else {
      log::Warning("Cannot remove stale staged file " + dir + "/" + e->d_name + ": " +
                   util::ErrnoText(errno));
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace

size_t RemoveStaleStagedFiles(const std::vector<std::string>& dests) {
  static std::mutex mu;
  static auto* swept = new std::set<std::string>();  // never destroyed: used up to the end
  std::map<std::string, std::set<std::string, std::less<>>> by_dir;
  {
    std::lock_guard lock(mu);
    for (const auto& dest : dests) {
      if (dest.empty() || !swept->insert(dest).second) continue;
      by_dir[util::DirPath(dest)].insert(util::BasePath(dest));
    }
  }
  size_t total = 0;
  for (const auto& [dir, bases] : by_dir) {
    const size_t removed = RemoveStaleIn(dir, bases);
    if (removed > 0) {
      log::Info("Removed " + std::to_string(removed) + " stale staged file" +
                (removed == 1 ? "" : "s") + " in " + dir);
    }
    total += removed;
  }
  return total;
}

Error TemplateResource::createStageFile() {
  log::Debug("Using source template " + Src);
  if (Error err = CheckTemplateFile(Src); !err.ok()) return err;

  log::Debug("Compiling source template " + Src);
  texttemplate::Template tmpl(util::BasePath(Src));
  funcMap.AttachTo(tmpl);
  if (Error err = tmpl.ParseFile(Src); !err.ok()) {
    return Error("Unable to process template " + Src + ", " + err.message());
  }

  const std::string dir = util::DirPath(Dest);
  const std::string prefix = dir + "/." + util::BasePath(Dest);
  std::string path;
  util::Fd fd;
  for (int i = 0; i < kStageFileTries; ++i) {
    path = prefix + std::to_string(RandomNumber());
    // Registered, so that it is removed should the process end before the
    // file is installed. The registry keeps the name; the descriptor is ours.
    fd.reset(util::OpenTemporary(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return Error(util::PathError("open", path, errno));

  // The output goes to the file as it is rendered: it is never held whole.
  // Its digest is taken on the way, for the comparison with Dest.
  StageWriter out(fd.get(), path);
  Error err = tmpl.ExecuteTo([&](std::string_view piece) { return out.Write(piece); });
  // A failed write comes first: the engine rendered on past it.
  Result<std::string> md5 = out.Finish();
  if (!md5.ok()) err = md5.error();
  if (!err.ok()) {
    util::ReleaseTemporary(path, /*remove=*/true);
    return err;
  }

  // Ownership and mode are best effort here; a difference shows up in the
  // comparison that follows. The owner goes first: a change of owner clears
  // the set-user-ID and set-group-ID bits that the mode may ask for.
  struct stat st;
  bool have_status = ::fstat(fd.get(), &st) == 0;
  const uid_t uid = static_cast<uid_t>(Uid);
  const gid_t gid = static_cast<gid_t>(Gid);
  const mode_t mode = util::SyscallMode(FileMode);
  if (!have_status || st.st_uid != uid || st.st_gid != gid) {
    (void)::fchown(fd.get(), uid, gid);
    have_status = false;
  }
  if (!have_status || (st.st_mode & 07777) != mode) {
    (void)::fchmod(fd.get(), mode);
    have_status = false;
  }
  if (!have_status && ::fstat(fd.get(), &st) != 0) {
    const int status_errno = errno;
    util::ReleaseTemporary(path, /*remove=*/true);
    return Error(util::PathError("stat", path, status_errno));
  }
  StageInfo.Uid = st.st_uid;
  StageInfo.Gid = st.st_gid;
  StageInfo.Mode = util::GoFileMode(st.st_mode);
  StageInfo.Md5 = std::move(*md5);
  StageFile = path;
  return Error();
}

Result<bool> IsConfigChanged(const util::FileInfo& staged, const std::string& dest) {
  auto d = util::FileStat(dest);
  if (!d.ok()) {
    if (!util::IsFileExist(dest)) return true;
    return d.error();
  }
  bool changed = false;
  if (d->Uid != staged.Uid) {
    log::Info(dest + " has UID " + std::to_string(d->Uid) + " should be " +
              std::to_string(staged.Uid));
    changed = true;
  }
  if (d->Gid != staged.Gid) {
    log::Info(dest + " has GID " + std::to_string(d->Gid) + " should be " +
              std::to_string(staged.Gid));
    changed = true;
  }
  if (d->Mode != staged.Mode) {
    log::Info(dest + " has mode " + util::ModeString(d->Mode) + " should be " +
              util::ModeString(staged.Mode));
    changed = true;
  }
  if (d->Md5 != staged.Md5) {
    log::Info(dest + " has md5sum " + d->Md5 + " should be " + staged.Md5);
    changed = true;
  }
  return changed;
}

Result<bool> IsConfigChanged(const std::string& staged, const std::string& dest) {
  if (!util::IsFileExist(dest)) return true;
  auto s = util::FileStat(staged);
  if (!s.ok()) return s.error();
  return IsConfigChanged(*s, dest);
}

Error TemplateResource::check() {
  texttemplate::Template tmpl("checkcmd");
  if (Error err = tmpl.Parse(CheckCmd); !err.ok()) return err;
  texttemplate::Map data;
  data.emplace("src", texttemplate::Value(StageFile));
  std::string cmd;
  if (Error err = tmpl.Execute(&cmd, texttemplate::Value(std::move(data))); !err.ok()) return err;
  return runCommand(cmd, CommandTimeout);
}

StageFileGuard::~StageFileGuard() {
  if (!installed_) util::ReleaseTemporary(path_, /*remove=*/!keep_);
}

namespace {

// Writes all of data at offset in fd.
bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace

// The old bytes must survive a write that fails, and a full file system is
// the usual way for one to fail. So the file is never truncated first (that
// would free its blocks for good): the new bytes are written over the old
// ones from the start and the file is cut to the new length at the end.
// Before that, the room for a longer file is reserved with fallocate (the
// size shown stays the old one until the bytes are there): a file system
// that cannot give the room says so there, with nothing changed yet. Where
// fallocate is not supported (some network and older file systems), the
// old bytes are read first and written back should a write fail; the
// blocks they occupied are still the file's, so putting them back needs no
// new room. fallocate comes first because it needs no copy of the old
// file in memory and leaves nothing to put back.
Error WriteInPlace(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                   int64_t gid, InPlaceRoom room) {
  Error err;
  {
    util::Fd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Error(util::PathError("open", staged, errno));
    struct stat in_st;
    if (::fstat(in.get(), &in_st) != 0) return Error(util::PathError("stat", staged, errno));
    util::Fd out(
        ::open(dest.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, util::SyscallMode(mode)));
    if (!out) return Error(util::PathError("open", dest, errno));
    struct stat out_st;
    if (::fstat(out.get(), &out_st) != 0) return Error(util::PathError("stat", dest, errno));
    if (!S_ISREG(out_st.st_mode)) return util::NotRegularFileError(dest, out_st.st_mode);
    const off_t new_size = in_st.st_size;
    const off_t old_size = out_st.st_size;

    bool keep_old = room == InPlaceRoom::kKeepOldBytes;
    if (!keep_old && new_size > old_size &&
        ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, new_size) != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return Error(util::PathError("write", dest, errno));
      }
      keep_old = true;
    }
    std::string old_bytes;
    if (keep_old) {
      auto old = util::ReadWholeFile(dest);
      if (!old.ok()) return old.error();
      old_bytes = std::move(*old);
    }

    constexpr size_t kChunk = 65536;
    std::unique_ptr<char[]> buf(new char[kChunk]);  // not on the stack: see fileinfo.cpp
    off_t offset = 0;
    while (err.ok()) {
      ssize_t n = ::read(in.get(), buf.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = Error(util::PathError("read", staged, errno));
      if (n <= 0) break;
      if (!WriteAllAt(out.get(), std::string_view(buf.get(), static_cast<size_t>(n)), offset)) {
        err = Error(util::PathError("write", dest, errno));
      }
      offset += n;
    }
    if (err.ok() && ::ftruncate(out.get(), offset) != 0) {
      err = Error(util::PathError("truncate", dest, errno));
    }
    if (!err.ok() && keep_old) {
      if (WriteAllAt(out.get(), old_bytes, 0) &&
          ::ftruncate(out.get(), static_cast<off_t>(old_bytes.size())) == 0) {
        err = Error(err.message() + " (the old content was put back)");
      } else {
        err = Error(err.message() +
                    " (the old content could not be put back: " + util::ErrnoText(errno) + ")");
      }
    } else if (!err.ok()) {
      (void)::ftruncate(out.get(), old_size);  // the reserved room goes back
    }
  }  // both closed before the owner changes
  (void)::chown(dest.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  return err;
}

Error InstallFile(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                  int64_t gid, bool* renamed, InPlaceRoom room) {
  *renamed = false;
  if (util::RenameTemporary(staged, dest) == 0) {
    *renamed = true;
    return Error();
  }
  const int rename_errno = errno;
  const std::string text = "rename " + staged + " " + dest + ": " + util::ErrnoText(rename_errno);
  if (text.find("device or resource busy") == std::string::npos) return Error(text);
  log::Debug("Rename failed - target is likely a mount. Trying to write instead");
  return WriteInPlace(staged, dest, mode, uid, gid, room);
}

namespace {

// The destinations whose installed content has not been reloaded: the
// reload command failed after the install, and the service may still run
// on the old file. The next pass runs the reload again even when it finds
// the file in sync. Kept for the process's life, by destination and the
// MD5 of the content installed, because a resource is loaded afresh for
// every polling pass and at every reload of the configuration.
class PendingReloads {
 public:
  void Failed(const std::string& dest, const std::string& md5) {
    std::lock_guard lock(mu_);
    md5_[dest] = md5;
  }
  void Succeeded(const std::string& dest) {
    std::lock_guard lock(mu_);
    md5_.erase(dest);
  }
  bool Pending(const std::string& dest, const std::string& md5) {
    std::lock_guard lock(mu_);
    auto it = md5_.find(dest);
    return it != md5_.end() && it->second == md5;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> md5_;  // guarded by mu_
};

PendingReloads& Pending() {
  static auto* pending = new PendingReloads();  // never destroyed: used up to the end
  return *pending;
}

}  // namespace

Error TemplateResource::reload() {
  metrics::Stopwatch took;
  Error err = runCommand(ReloadCmd, CommandTimeout);
  metrics::RecordCommand(Name, metrics::CommandKind::kReload, err.ok(), took);
  if (err.ok()) {
    Pending().Succeeded(Dest);
  } else {
    Pending().Failed(Dest, StageInfo.Md5);
  }
  return err;
}

Error TemplateResource::sync() {
  const std::string staged = StageFile;
  if (keepStageFile) log::Info("Keeping staged file: " + staged);
  StageFileGuard guard(staged, keepStageFile);

  log::Debug("Comparing candidate config to " + Dest);
  bool changed = true;
  auto ok = IsConfigChanged(StageInfo, Dest);
  if (ok.ok()) {
    changed = *ok;
  } else {
    log::Error(ok.error().message());
  }

  if (noop) {
    log::Warning("Noop mode enabled. " + Dest + " will not be modified");
    return Error();
  }
  const bool reloads = !syncOnly && !ReloadCmd.empty();
  if (!changed) {
    log::Debug("Target config " + Dest + " in sync");
    if (!reloads || !Pending().Pending(Dest, StageInfo.Md5)) return Error();
    log::Info("Target config " + Dest + " in sync, but its last reload failed: reloading again");
    if (Error err = reload(); !err.ok()) return err;
    log::Info("Target config " + Dest + " has been reloaded");
    return Error();
  }
  log::Info("Target config " + Dest + " out of sync");

  if (!syncOnly && !CheckCmd.empty()) {
    metrics::Stopwatch took;
    Error err = check();
    metrics::RecordCommand(Name, metrics::CommandKind::kCheck, err.ok(), took);
    if (!err.ok()) return Error("Config check failed: " + err.message());
  }

  log::Debug("Overwriting target config " + Dest);
  bool renamed = false;
  Error installed = InstallFile(staged, Dest, FileMode, Uid, Gid, &renamed);
  if (renamed) guard.Installed();
  if (!installed.ok()) return installed;
  updated = true;

  if (reloads) {
    if (Error err = reload(); !err.ok()) return err;
  }
  log::Info("Target config " + Dest + " has been updated");
  return Error();
}

}  // namespace quillet::resource::template_

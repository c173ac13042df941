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

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/command.h"
#include "resource/template/funcs/funcs.h"
#include "resource/template/render_match.h"
#include "resource/template/stage_dir.h"
#include "resource/template/stage_writer.h"
#include "resource/template/template_cache.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/fd.h"
#include "util/fileinfo.h"
#include "util/gofmt.h"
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
  // A template file is parsed once and kept until it changes
  // (template_cache.h); an inline template, or one with delimiters of its
  // own, is parsed for each pass.
  Result<texttemplate::Template> parsed = Error();
  if (HasContents || !LeftDelimiter.empty() || !RightDelimiter.empty()) {
    parsed = parseTemplate();
    if (!parsed.ok()) return parsed.error();
  } else {
    log::Debug("Using source template " + Src);
    struct stat src_status;
    if (Error err = CheckTemplateFile(Src, &src_status); !err.ok()) return err;
    log::Debug("Compiling source template " + Src);
    parsed = ParsedTemplate(Src, src_status, funcMap);
    if (!parsed.ok()) {
      return Error("Unable to process template " + Src + ", " + parsed.error().message());
    }
  }
  const texttemplate::Template& tmpl = *parsed;
  StoreScope lookups(store.get());

  const uid_t uid = static_cast<uid_t>(Uid);
  const gid_t gid = static_cast<gid_t>(Gid);
  const mode_t mode = util::SyscallMode(FileMode);
  // A rendering that is the destination needs no staged file, when the
  // staged file would have the destination's owner, group and mode for
  // certain: as root, or with this process's own user and group.
  StageFile.clear();
  RenderMatch match;
  if (!keepStageFile && (::geteuid() == 0 || (uid == ::geteuid() && gid == ::getegid())) &&
      match.Open(Dest, uid, gid, mode)) {
    Error err = tmpl.ExecuteTo([&](std::string_view piece) { return match.Write(piece); });
    if (!match.differs()) {
      if (!err.ok()) return err;
      if (match.Same()) {
        StageInfo = match.Info();
        StageBytes = match.bytes();
        StageBlank = match.blank();
        return Error();
      }
    }
    // It differs: rendered again, into a staged file, for the comparison
    // and the install.
  }

  auto dir = StageDirectory(Dest, CreateDestDirs, DestDirPerm, noop);
  if (!dir.ok()) return dir.error();
  const std::string prefix = *dir + "/." + util::BasePath(Dest);
  std::string path;
  util::Fd fd;
  for (int i = 0; i < kStageFileTries; ++i) {
    path = prefix + std::to_string(RandomNumber());
    // Registered, so that it is removed should the process end before the
    // file is installed. The registry keeps the name; the descriptor is ours.
    fd.reset(daemon::OpenTemporary(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return StageError(Dest, util::PathError("open", path, errno), errno);

  // The output goes to the file as it is rendered: it is never held whole.
  // Its digest is taken on the way, for the comparison with Dest.
  StageWriter out(fd.get(), path);
  Error err = tmpl.ExecuteTo([&](std::string_view piece) { return out.Write(piece); });
  // A failed write comes first: the engine rendered on past it.
  Result<std::string> md5 = out.Finish();
  if (!md5.ok()) err = StageError(Dest, md5.error().message(), 0);
  if (!err.ok()) {
    daemon::ReleaseTemporary(path, /*remove=*/true);
    return err;
  }

  // Ownership and mode are best effort here; a difference shows up in the
  // comparison that follows. The owner goes first: a change of owner clears
  // the set-user-ID and set-group-ID bits that the mode may ask for.
  struct stat st;
  bool have_status = ::fstat(fd.get(), &st) == 0;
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
    daemon::ReleaseTemporary(path, /*remove=*/true);
    return StageError(Dest, util::PathError("stat", path, status_errno), status_errno);
  }
  StageInfo.Uid = st.st_uid;
  StageInfo.Gid = st.st_gid;
  StageInfo.Mode = util::GoFileMode(st.st_mode);
  StageInfo.Md5 = std::move(*md5);
  StageBytes = static_cast<uint64_t>(st.st_size);
  StageBlank = out.blank();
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
  return runCheckCommand(CheckCmd, CheckArgv, StageFile, CommandTimeout);
}

StageFileGuard::~StageFileGuard() {
  if (!installed_ && !path_.empty()) daemon::ReleaseTemporary(path_, /*remove=*/!keep_);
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
// that cannot give the room says so there, with nothing changed yet. The
// old bytes are read first as well and written back should a write still
// fail: where fallocate is not supported (some network and older file
// systems), on an I/O error, or where a quota or copy-on-write needs room
// that the reservation did not cover. The blocks they occupied are still
// the file's, so putting them back needs no new room. fallocate comes
// first because with the room made, the usual failure cannot happen
// midway, and readers never see a half-written file that is then undone.
Error WriteInPlace(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                   int64_t gid, InPlaceRoom room, bool durable) {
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

    if (room == InPlaceRoom::kReserve && new_size > old_size &&
        ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, new_size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
      return Error(util::PathError("write", dest, errno));
    }
    auto old_bytes = util::ReadWholeFile(dest);
    if (!old_bytes.ok()) return old_bytes.error();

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
    if (err.ok() && durable && ::fsync(out.get()) != 0) {
      err = Error(util::PathError("fsync", dest, errno));
    }
    if (!err.ok()) {
      if (WriteAllAt(out.get(), *old_bytes, 0) &&
          ::ftruncate(out.get(), static_cast<off_t>(old_bytes->size())) == 0) {
        err = Error(err.message() + " (the old content was put back)");
      } else {
        err = Error(err.message() +
                    " (the old content could not be put back: " + util::ErrnoText(errno) + ")");
      }
    }
  }  // both closed before the owner changes
  (void)::chown(dest.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  return err;
}

namespace {

// fsync of the file or directory at path.
Error SyncPath(const std::string& path, int flags) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return Error(util::PathError("open", path, errno));
  if (::fsync(fd.get()) != 0) return Error(util::PathError("fsync", path, errno));
  return Error();
}

}  // namespace

Error InstallFile(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                  int64_t gid, bool* renamed, InPlaceRoom room, bool durable) {
  *renamed = false;
  // On disk before it has a name that matters: after a power cut the
  // destination is the old file or the new one, never an empty one.
  if (durable) {
    if (Error err = SyncPath(staged, 0); !err.ok()) return err;
  }
  if (daemon::RenameTemporary(staged, dest) == 0) {
    *renamed = true;
    // The rename itself is kept by the directory's flush.
    if (durable) return SyncPath(util::DirPath(dest), O_DIRECTORY);
    return Error();
  }
  const int rename_errno = errno;
  const std::string text = "rename " + staged + " " + dest + ": " + util::ErrnoText(rename_errno);
  if (text.find("device or resource busy") == std::string::npos) return Error(text);
  log::Debug("Rename failed - target is likely a mount. Trying to write instead");
  return WriteInPlace(staged, dest, mode, uid, gid, room, durable);
}

namespace {

// 4210 -> "4,210".
std::string WithThousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

Error CheckOutputGuards(const OutputGuards& guards, uint64_t bytes, bool blank,
                        const std::string& dest) {
  if (guards.allow_empty && guards.max_shrink_percent < 0) return Error();
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error();  // nothing to keep
  const auto dest_bytes = static_cast<uint64_t>(st.st_size);
  const std::string figures = "destination " + WithThousands(dest_bytes) + " bytes";
  if (!guards.allow_empty && blank) {
    // Refused only over a destination with more than white space in it.
    auto old = util::ReadWholeFile(dest);
    if (!old.ok()) return old.error();
    if (old->find_first_not_of(" \t\n\r\v\f") != std::string::npos) {
      return Error(
          "refused: rendering is " +
          (bytes == 0 ? std::string("empty") : WithThousands(bytes) + " bytes of white space") +
          ", " + figures + ", allow_empty false");
    }
  }
  // Shrinking by more than the share: (old - new) / old > percent / 100.
  if (guards.max_shrink_percent >= 0 && bytes < dest_bytes &&
      (dest_bytes - bytes) * 100 > dest_bytes * static_cast<uint64_t>(guards.max_shrink_percent)) {
    return Error("refused: rendering is " + WithThousands(bytes) + " bytes, " + figures +
                 ", max_shrink " + std::to_string(guards.max_shrink_percent) + "%");
  }
  return Error();
}

namespace {

// A new name for a file beside dest, in the staged files' pattern, so
// that one left by a killed daemon is removed at the next start.
std::string FreshName(const std::string& dest) {
  return util::DirPath(dest) + "/." + util::BasePath(dest) + std::to_string(RandomNumber());
}

// A second name beside dest for the file at from: a hard link, or where
// that cannot be (another mount, a file system without links), a copy with
// the same owner, group and mode, flushed when durable. The caller renames
// it into place or removes it.
Result<std::string> LinkOrCopy(const std::string& from, const std::string& dest, bool durable) {
  for (int i = 0; i < kStageFileTries; ++i) {
    std::string path = FreshName(dest);
    if (::link(from.c_str(), path.c_str()) == 0) return path;
    if (errno == EEXIST) continue;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
      return Error(util::PathError("link", from, errno));
    }
    break;
  }
  util::Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Error(util::PathError("open", from, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Error(util::PathError("stat", from, errno));
  auto text = util::ReadWholeFile(from);
  if (!text.ok()) return text.error();
  std::string path;
  util::Fd out;
  for (int i = 0; i < kStageFileTries && !out; ++i) {
    path = FreshName(dest);
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return Error(util::PathError("open", path, errno));
  Error err;
  if (!util::WriteAll(out.get(), *text)) err = Error(util::PathError("write", path, errno));
  (void)::fchown(out.get(), st.st_uid, st.st_gid);
  if (err.ok() && ::fchmod(out.get(), st.st_mode & 07777) != 0) {
    err = Error(util::PathError("chmod", path, errno));
  }
  if (err.ok() && durable && ::fsync(out.get()) != 0) {
    err = Error(util::PathError("fsync", path, errno));
  }
  if (!err.ok()) {
    ::unlink(path.c_str());
    return err;
  }
  return path;
}

// Puts a second name of from in place of to, atomically: to is the old
// file or the new one at every moment.
Error ReplaceWithLink(const std::string& from, const std::string& to, const std::string& dest,
                      bool durable) {
  auto name = LinkOrCopy(from, dest, durable);
  if (!name.ok()) return name.error();
  if (::rename(name->c_str(), to.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(name->c_str());
    return Error("rename " + *name + " " + to + ": " + util::ErrnoText(rename_errno));
  }
  return Error();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Error RotateBackups(const std::string& previous, const std::string& dest, int64_t count,
                    bool durable) {
  // From the oldest down, each backup is copied one place on by a link
  // renamed over the next: every backup that existed exists throughout.
  for (int64_t i = count - 1; i >= 1; --i) {
    const std::string from = dest + "." + std::to_string(i);
    if (!Exists(from)) continue;
    if (Error err = ReplaceWithLink(from, dest + "." + std::to_string(i + 1), dest, durable);
        !err.ok()) {
      return err;
    }
  }
  return ReplaceWithLink(previous, dest + ".1", dest, durable);
}

PreviousFile::~PreviousFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error PreviousFile::Keep(const std::string& dest, bool durable) {
  auto name = LinkOrCopy(dest, dest, durable);
  if (!name.ok()) return name.error();
  path_ = std::move(*name);
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  }
  return Error();
}

Error PreviousFile::Restore(const std::string& dest, bool renamed, bool durable) {
  if (renamed) {
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      return Error("rename " + path_ + " " + dest + ": " + util::ErrnoText(errno));
    }
    path_.clear();
    return durable ? SyncPath(util::DirPath(dest), O_DIRECTORY) : Error();
  }
  return WriteInPlace(path_, dest, 0644, uid_, gid_, InPlaceRoom::kReserve, durable);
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

void RecordReload(const std::string& key, const std::string& md5, bool ok) {
  if (ok) {
    Pending().Succeeded(key);
  } else {
    Pending().Failed(key, md5);
  }
}

bool ReloadPending(const std::string& key, const std::string& md5) {
  return Pending().Pending(key, md5);
}

Error TemplateResource::reload() {
  metrics::Stopwatch took;
  Error err = runReloadCommand(ReloadCmd, ReloadArgv, CommandTimeout);
  metrics::RecordCommand(Name, metrics::CommandKind::kReload, err.ok(), took);
  RecordReload(Dest, StageInfo.Md5, err.ok());
  return err;
}

Error TemplateResource::rollBack(PreviousFile& previous, bool renamed, const Error& failed) {
  log::Error("Reload of " + Dest + " failed (" + failed.message() +
             "): putting the previous file back (resource " + Name + ")");
  if (Error err = previous.Restore(Dest, renamed, durable); !err.ok()) {
    log::Error("Rollback of " + Dest + " failed: " + err.message() + " (resource " + Name + ")");
    metrics::RecordRollback(Name, false);
    return Error(failed.message() + "; the rollback failed: " + err.message());
  }
  // The reload now stands for the previous content.
  StageInfo.Md5.clear();
  if (auto info = util::FileStat(Dest); info.ok()) StageInfo.Md5 = info->Md5;
  Error again = reload();
  metrics::RecordRollback(Name, again.ok());
  if (!again.ok()) {
    log::Error("Rolled back " + Dest + ", but its reload failed again: " + again.message() +
               " (resource " + Name + ")");
    return Error(failed.message() +
                 "; rolled back, and the reload failed again: " + again.message());
  }
  log::Error("Rolled back " + Dest + " to the previous file and reloaded it (resource " + Name +
             ")");
  return Error(failed.message() + "; rolled back to the previous file");
}

Error TemplateResource::sync() {
  const std::string staged = StageFile;
  if (keepStageFile) log::Info("Keeping staged file: " + staged);
  StageFileGuard guard(staged, keepStageFile);

  log::Debug("Comparing candidate config to " + Dest);
  // Without a staged file, the rendering was found to be Dest already.
  bool changed = !staged.empty();
  if (changed) {
    auto ok = IsConfigChanged(StageInfo, Dest);
    if (ok.ok()) {
      changed = *ok;
    } else {
      log::Error(ok.error().message());
    }
  }

  if (noop) {
    log::Warning("Noop mode enabled. " + Dest + " will not be modified");
    if (diff && changed) showChange();
    return Error();
  }
  const bool reloads = !syncOnly && (!ReloadCmd.empty() || !ReloadArgv.empty());
  if (!changed) {
    leftInSync();
    log::Debug("Target config " + Dest + " in sync");
    if (!reloads || !ReloadPending(Dest, StageInfo.Md5)) return Error();
    log::Info("Target config " + Dest + " in sync, but its last reload failed: reloading again");
    if (Error err = reload(); !err.ok()) return err;
    log::Info("Target config " + Dest + " has been reloaded");
    return Error();
  }
  log::Info("Target config " + Dest + " out of sync");
  const std::string drifted = drift();
  if (!drifted.empty()) {
    log::Warning("Target config " + Dest + " of resource " + Name +
                 " differs from its last rendering although no key changed (" + drifted +
                 "): changed outside quillet, repairing it");
  }
  if (diff) showChange();

  const OutputGuards guards{AllowEmpty, MaxShrinkPercent};
  if (Error err = CheckOutputGuards(guards, StageBytes, StageBlank, Dest); !err.ok()) {
    refused = true;
    return Error(err.message() + " (resource " + Name + ", " + Dest + ")");
  }

  if (!syncOnly && (!CheckCmd.empty() || !CheckArgv.empty())) {
    metrics::Stopwatch took;
    Error err = check();
    metrics::RecordCommand(Name, metrics::CommandKind::kCheck, err.ok(), took);
    if (!err.ok()) return Error("Config check failed: " + err.message());
  }

  // The file that is about to be replaced, for the backups and a rollback.
  PreviousFile previous;
  const bool rollback = RollbackOnReloadFailure && reloads;
  if ((Backup > 0 || rollback) && Exists(Dest)) {
    if (Error err = previous.Keep(Dest, durable); !err.ok()) {
      return Error("Cannot keep the previous " + Dest + ": " + err.message());
    }
    if (Backup > 0) {
      if (Error err = RotateBackups(previous.path(), Dest, Backup, durable); !err.ok()) {
        return Error("Cannot back up " + Dest + ": " + err.message());
      }
    }
  }

  log::Debug("Overwriting target config " + Dest);
  bool renamed = false;
  Error installed =
      InstallFile(staged, Dest, FileMode, Uid, Gid, &renamed, InPlaceRoom::kReserve, durable);
  if (renamed) guard.Installed();
  if (!installed.ok()) return installed;
  updated = true;
  leftInSync();
  if (!drifted.empty()) metrics::RecordDriftRepair(Name);

  if (reloads) {
    Error err = reload();
    if (!err.ok() && rollback && previous.kept()) return rollBack(previous, renamed, err);
    if (!err.ok()) return err;
  }
  log::Info("Target config " + Dest + " has been updated");
  return Error();
}

}  // namespace quillet::resource::template_

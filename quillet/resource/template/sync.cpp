// One pass over a template resource: file mode, values, staged render,
// comparison, check, installation and reload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/command.h"
#include "resource/template/stage_writer.h"
#include "resource/template/task_pool.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/duration.h"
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

}  // namespace

Error TemplateResource::setFileMode() {
  if (!Mode.empty()) {
    auto mode = ParseUintBase0(Mode, 32);
    if (!mode.ok()) return mode.error();
    FileMode = static_cast<uint32_t>(*mode);
    return Error();
  }
  struct stat st;
  if (::stat(Dest.c_str(), &st) == 0) {
    FileMode = util::GoFileMode(st.st_mode) &
               (util::kModePerm | util::kModeSetuid | util::kModeSetgid | util::kModeSticky);
    return Error();
  }
  if (errno != ENOENT) return Error(util::PathError("stat", Dest, errno));
  FileMode = 0644;
  return Error();
}

Error TemplateResource::createStageFile() {
  log::Debug("Using source template " + Src);
  if (!util::IsFileExist(Src)) return Error("Missing template: " + Src);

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
    fd.reset(daemon::OpenTemporary(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    daemon::ReleaseTemporary(path, /*remove=*/true);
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
    daemon::ReleaseTemporary(path, /*remove=*/true);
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

namespace {

// Deletes the staged file when it goes out of scope, unless it is kept.
class StageFileGuard {
 public:
  StageFileGuard(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {}
  ~StageFileGuard() {
    if (!installed_) daemon::ReleaseTemporary(path_, /*remove=*/!keep_);
  }
  // The file has been moved into place: nothing is left to delete.
  void Installed() { installed_ = true; }

 private:
  std::string path_;
  bool keep_;
  bool installed_ = false;
};

// Copies staged over dest in place, a piece at a time: the fallback when
// dest is a mount point and cannot be replaced by a rename.
Error WriteInPlace(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                   int64_t gid) {
  Error err;
  {
    util::Fd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Error(util::PathError("open", staged, errno));
    util::Fd out(
        ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::SyscallMode(mode)));
    if (!out) {
      err = Error(util::PathError("open", dest, errno));
    } else {
      constexpr size_t kChunk = 65536;
      std::unique_ptr<char[]> buf(new char[kChunk]);  // not on the stack: see fileinfo.cpp
      while (err.ok()) {
        ssize_t n = ::read(in.get(), buf.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = Error(util::PathError("read", staged, errno));
        if (n <= 0) break;
        if (!util::WriteAll(out.get(), std::string_view(buf.get(), static_cast<size_t>(n)))) {
          err = Error(util::PathError("write", dest, errno));
        }
      }
    }
  }  // both closed before the owner changes
  (void)::chown(dest.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  return err;
}

}  // namespace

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
  if (!changed) {
    log::Debug("Target config " + Dest + " in sync");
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
  if (daemon::RenameTemporary(staged, Dest) == 0) {
    guard.Installed();
    updated = true;
  } else {
    const int rename_errno = errno;
    const std::string text = "rename " + staged + " " + Dest + ": " + util::ErrnoText(rename_errno);
    if (text.find("device or resource busy") == std::string::npos) return Error(text);
    log::Debug("Rename failed - target is likely a mount. Trying to write instead");
    if (Error err = WriteInPlace(staged, Dest, FileMode, Uid, Gid); !err.ok()) return err;
    updated = true;
  }

  if (!syncOnly && !ReloadCmd.empty()) {
    metrics::Stopwatch took;
    Error err = runCommand(ReloadCmd, CommandTimeout);
    metrics::RecordCommand(Name, metrics::CommandKind::kReload, err.ok(), took);
    if (!err.ok()) return err;
  }
  log::Info("Target config " + Dest + " has been updated");
  return Error();
}

namespace {

// The MD5 of a file, or "" when it cannot be read.
std::string Md5Of(const std::string& path) {
  auto info = util::FileStat(path);
  return info.ok() ? info->Md5 : "";
}

// Sleeps for d unless stop comes first; false then. A sleeping render does
// not hold one of the task pool's slots.
bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) {
  TaskPool::BlockingRegion blocking;
  return util::SleepFor(d, stop);
}

}  // namespace

Error TemplateResource::process(bool settle, std::stop_token stop) {
  log::ResourceScope scope(Path);
  metrics::Stopwatch took;
  updated = false;
  Error err = processPass(settle, stop);
  processed = true;
  metrics::RecordRender(Name,
                        !err.ok() ? metrics::RenderOutcome::kFailed
                        : updated ? metrics::RenderOutcome::kUpdated
                                  : metrics::RenderOutcome::kUnchanged,
                        took);
  return err;
}

Error TemplateResource::processPass(bool settle, std::stop_token stop) {
  if (Error err = setFileMode(); !err.ok()) return err;
  if (Error err = setVars(); !err.ok()) return err;
  if (Error err = createStageFile(); !err.ok()) return err;
  if (settle && Settle.enabled()) {
    // Debounce: while the rendering keeps changing, read and render again.
    std::string rendered = StageInfo.Md5;
    if (rendered != Md5Of(Dest)) {
      using Clock = std::chrono::steady_clock;
      const auto latest = Clock::now() + Settle.max;
      while (Clock::now() < latest) {
        const auto pause = std::min<std::chrono::nanoseconds>(Settle.min, latest - Clock::now());
        log::Debug("Waiting " + util::FormatGoDuration(pause) + " for " + Dest + " to settle");
        const bool woke = SleepUnlessStopped(pause, stop);
        daemon::ReleaseTemporary(StageFile, /*remove=*/true);
        if (!woke) return Error();  // ending or reloading: this pass is dropped
        if (Error err = setVars(); !err.ok()) return err;
        if (Error err = createStageFile(); !err.ok()) return err;
        const std::string again = StageInfo.Md5;
        if (again == rendered) break;
        rendered = again;
      }
    }
  }
  return sync();
}

}  // namespace quillet::resource::template_

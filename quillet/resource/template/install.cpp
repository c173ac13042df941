#include "resource/template/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

}  // namespace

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

Error InstallFile(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                  int64_t gid, bool* renamed) {
  *renamed = false;
  if (util::RenameTemporary(staged, dest) == 0) {
    *renamed = true;
    return Error();
  }
  const int rename_errno = errno;
  const std::string text = "rename " + staged + " " + dest + ": " + util::ErrnoText(rename_errno);
  if (text.find("device or resource busy") == std::string::npos) return Error(text);
  log::Debug("Rename failed - target is likely a mount. Trying to write instead");
  return WriteInPlace(staged, dest, mode, uid, gid);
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
  bool renamed = false;
  Error installed = InstallFile(staged, Dest, FileMode, Uid, Gid, &renamed);
  if (renamed) guard.Installed();
  if (!installed.ok()) return installed;
  updated = true;

  if (!syncOnly && !ReloadCmd.empty()) {
    metrics::Stopwatch took;
    Error err = runCommand(ReloadCmd, CommandTimeout);
    metrics::RecordCommand(Name, metrics::CommandKind::kReload, err.ok(), took);
    if (!err.ok()) return err;
  }
  log::Info("Target config " + Dest + " has been updated");
  return Error();
}

}  // namespace quillet::resource::template_

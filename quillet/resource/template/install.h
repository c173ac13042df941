// Staging, comparison and installation of a template resource's output.
//
// A rendering is written to a staged file beside its destination, named
// "." + the destination's base name + a random number, created exclusively
// with mode 0600 and registered with daemon/process/process_end.h, so that it is
// removed should the process end before the file is installed. The staged
// file then gets the resource's owner, group and mode, best effort: a
// difference shows in the comparison that follows.
//
// The comparison (IsConfigChanged) looks at owner, group, mode and MD5 and
// logs each difference at info level; a destination that does not exist is
// "changed". Installing (InstallFile) renames the staged file over the
// destination, so that a reader sees the old file or the new one and never
// a part of either. A destination that is a mount point cannot be replaced
// by a rename (EBUSY): its bytes are then written over it in place
// (WriteInPlace), and the staged file stays to be removed by its guard.
//
// Before an install, the output guards may refuse the rendering
// (CheckOutputGuards), and the file being replaced may be kept as numbered
// backups (RotateBackups) and for a rollback after a failed reload. By
// default every install is durable: flushed to disk before and after the
// rename.
//
// A rendering that is found, while it is rendered, to be the destination
// already, with the owner, group and mode a staged file would get, needs
// no staged file at all (render_match.h): sync then has nothing to compare
// or install.
//
// TemplateResource's createStageFile, check and sync (template_resource.h)
// are built of these. Every function here is safe to call from several
// threads for different destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/fileinfo.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// Whether the staged file differs from dest by owner, group, mode or MD5;
// each difference is logged at info level. A missing dest is "changed".
Result<bool> IsConfigChanged(const std::string& staged, const std::string& dest);
// The same, given the staged file's status.
Result<bool> IsConfigChanged(const util::FileInfo& staged, const std::string& dest);

// Removes the staged files that an earlier run of the daemon left beside
// dests when it was killed before it could: entries named "." + a
// destination's base name + a number of at most ten digits, that are
// regular files (not followed if links) owned by this process's effective
// user and last modified no later than this process started. Each destination is
// looked at once in the process's life (what is older than the process
// cannot appear later); each directory is read once. Logs, at info level,
// how many were removed in each directory; returns the total.
size_t RemoveStaleStagedFiles(const std::vector<std::string>& dests);

// Deletes the staged file when it goes out of scope, unless it is kept or
// has been installed; either way its registration ends.
class StageFileGuard {
 public:
  StageFileGuard(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {}
  ~StageFileGuard();
  StageFileGuard(const StageFileGuard&) = delete;
  StageFileGuard& operator=(const StageFileGuard&) = delete;
  // The file has been moved into place: nothing is left to delete.
  void Installed() { installed_ = true; }

 private:
  std::string path_;
  bool keep_;
  bool installed_ = false;
};

// Whether WriteInPlace reserves the room for a longer file first. Either
// way it keeps the old bytes and puts them back should a write fail.
enum class InPlaceRoom {
  kReserve,       // fallocate first, where the file system supports it
  kKeepOldBytes,  // only the old bytes (as where fallocate is not supported)
};

// Copies staged over dest in place, a piece at a time, then gives dest the
// owner uid and group gid: the fallback when dest is a mount point and
// cannot be replaced by a rename. mode (Go layout) is used only when dest
// does not exist. A write that fails (a full file system) leaves dest with
// its old bytes. durable: dest is flushed to disk (fsync) before it is
// closed.
Error WriteInPlace(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                   int64_t gid, InPlaceRoom room = InPlaceRoom::kReserve, bool durable = true);

// Puts staged in dest's place: a rename, or WriteInPlace where dest is a
// mount point. renamed tells which (after a rename the staged file is gone).
// durable: the staged file is flushed (fsync) before the rename and dest's
// directory after it, so that after a power cut dest is the old file or
// the new one, whole.
Error InstallFile(const std::string& staged, const std::string& dest, uint32_t mode, int64_t uid,
                  int64_t gid, bool* renamed, InPlaceRoom room = InPlaceRoom::kReserve,
                  bool durable = true);

// The output guards of a resource (template_resource.h).
struct OutputGuards {
  bool allow_empty = true;
  int max_shrink_percent = -1;  // -1: none
};

// Whether a rendering of bytes (blank: only white space) may replace dest:
// nothing when it may, else the refusal, naming the guard and the figures:
//   refused: rendering is empty, destination 4,210 bytes, allow_empty false
//   refused: rendering is 12 bytes, destination 4,210 bytes, max_shrink 50%
// A destination that does not exist (or is no regular file) is never a
// reason to refuse; a blank rendering is refused only over a destination
// with more than white space in it; shrinking by exactly the share is
// allowed.
Error CheckOutputGuards(const OutputGuards& guards, uint64_t bytes, bool blank,
                        const std::string& dest);

// Keeps previous (the file dest held) as dest.1, after moving dest.1 ...
// dest.(count-1) one place on (dest.count, the oldest, is replaced). Each
// is a hard link, or a copy with the same owner, group and mode where a link
// cannot be made; each is put in place by a rename, so no backup that
// existed is ever missing, even for a moment.
Error RotateBackups(const std::string& previous, const std::string& dest, int64_t count,
                    bool durable);

// The previous file of a destination, kept (a hard link or a copy beside
// it) for a rollback while an install and its reload run; removed when it
// goes out of scope unless it was put back.
class PreviousFile {
 public:
  PreviousFile() = default;
  PreviousFile(const PreviousFile&) = delete;
  PreviousFile& operator=(const PreviousFile&) = delete;
  ~PreviousFile();
  Error Keep(const std::string& dest, bool durable);
  bool kept() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Puts the previous file back in dest's place: renamed over it when the
  // install renamed, else written in place like the install.
  Error Restore(const std::string& dest, bool renamed, bool durable);

 private:
  std::string path_;
  int64_t uid_ = -1;
  int64_t gid_ = -1;
};

// Reloads whose installed content has not been reloaded, kept for the
// process's life by key (a destination, or a reload group's name) and the
// MD5 of what was installed: a failed reload is run again by the next pass
// even when it finds the files in sync.
void RecordReload(const std::string& key, const std::string& md5, bool ok);
bool ReloadPending(const std::string& key, const std::string& md5);

}  // namespace quillet::resource::template_

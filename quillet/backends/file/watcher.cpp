#include "backends/file/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "keystore/store.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/fileinfo.h"
#include "util/filelookup.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::backends::file {
namespace {

constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY |
                                IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;
// A create, write or remove: what makes the watched values worth reading.
constexpr uint32_t kCounted = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF;
// What can change which paths exist, and so which watches are needed.
constexpr uint32_t kStructural =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// fsnotify's operation names, in its order.
std::string Ops(uint32_t mask) {
  std::vector<std::string> ops;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops.push_back("CREATE");
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops.push_back("REMOVE");
  if (mask & IN_MODIFY) ops.push_back("WRITE");
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops.push_back("RENAME");
  if (mask & IN_ATTRIB) ops.push_back("CHMOD");
  return util::Join(ops, "|");
}

}  // namespace

Watcher::~Watcher() {
  // Not under mu_: the reader may be waiting for it.
  stopReader();
}

void Watcher::stopReader() {
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    reader_.join();
  }
  fd_.reset();
  wakeFd_.reset();
  watches_.clear();
  complete_ = false;
}

Result<uint64_t> Watcher::Start() {
  std::lock_guard lock(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return generation_;
}

Result<uint64_t> Watcher::Wait(uint64_t after, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const Error err = ensure();
  // A change the caller has not seen yet comes first (the removal that made
  // the watches incomplete, for one); the call after it fails.
  if (generation_ > after) return generation_;
  if (!err.ok()) return err;
  cv_.wait(lock, stop, [&] { return generation_ > after; });
  return generation_ > after ? generation_ : after;
}

Error Watcher::ensure() {
  if (dead_) {
    // The reader has left by itself, so joining it cannot wait for mu_.
    stopReader();
    dead_ = false;
    missed_ = true;
  }
  if (!fd_) {
    // Both descriptors or neither: an instance whose reader could not be
    // woken is closed again at once.
    util::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) {
      missed_ = true;
      return Error("inotify_init1: " + util::ErrnoText(errno));
    }
    util::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
      missed_ = true;
      return Error("eventfd: " + util::ErrnoText(errno));
    }
    fd_ = std::move(inotify);
    wakeFd_ = std::move(wake);
    reader_ = std::thread([this] { Read(); });
  }
  if (complete_) return Error::None();
  if (Error err = reconcile(); !err.ok()) {
    missed_ = true;
    return err;
  }
  if (missed_) {
    missed_ = false;
    ++generation_;
    cv_.notify_all();
  }
  return Error::None();
}

Error Watcher::reconcile() {
  complete_ = false;
  // The paths to watch, each with what counts in it.
  std::map<std::string, Interest> wanted;
  std::set<std::string> files;  // configured files watched themselves while they exist
  for (const auto& p : paths_) {
    auto is_dir = util::IsDirectory(p);
    if (is_dir.ok() && *is_dir) {
      auto dirs = util::RecursiveLookup(p, "*", true, keystore::MatchGlob);
      if (!dirs.ok()) return dirs.error();
      for (const auto& d : *dirs) wanted[d].all = true;
      continue;
    }
    // A file: its directory sees it replaced, removed or renamed away. A
    // configured path that does not exist (yet, or any more) is an error,
    // as it is for a read: the backend is not there, and the caller tries
    // again until it is, when the generation advances.
    const std::string dir = util::DirPath(p);
    auto dir_ok = util::IsDirectory(dir);
    if (!dir_ok.ok()) return is_dir.ok() ? dir_ok.error() : is_dir.error();
    if (!*dir_ok) return Error(util::PathError("stat", dir, ENOTDIR));
    if (!is_dir.ok()) return is_dir.error();
    wanted[dir].names.insert(util::BasePath(p));
    files.insert(p);
  }

  std::map<int, Interest> placed;
  auto place = [&](const std::string& path, const Interest& in) -> int {
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWatchMask);
    if (wd < 0) return -errno;
    Interest& into = placed[wd];  // two paths of one inode share its watch
    if (into.path.empty()) into.path = path;
    into.all = into.all || in.all;
    into.names.insert(in.names.begin(), in.names.end());
    return wd;
  };
  Error failed;
  for (const auto& [path, in] : wanted) {
    int r = place(path, in);
    if (r < 0) {
      failed = Error(util::PathError("inotify_add_watch", path, -r));
      break;
    }
  }
  for (const auto& f : files) {
    if (!failed.ok()) break;
    int r = place(f, Interest{});
    // A file that went away since is seen again through its directory.
    if (r < 0 && r != -ENOENT) failed = Error(util::PathError("inotify_add_watch", f, -r));
  }
  if (!failed.ok()) {
    // Keep what was watched before as well: whatever still works keeps
    // reporting until the next attempt.
    for (auto& [wd, in] : watches_) {
      Interest& into = placed[wd];
      if (into.path.empty()) into.path = in.path;
      into.all = into.all || in.all;
      into.names.insert(in.names.begin(), in.names.end());
    }
    watches_ = std::move(placed);
    return failed;
  }
  for (const auto& [wd, in] : watches_) {
    if (placed.count(wd) == 0) ::inotify_rm_watch(fd_.get(), wd);
  }
  watches_ = std::move(placed);
  complete_ = true;
  return Error::None();
}

void Watcher::Read() {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error("File watch: poll: " + util::ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t len = ::read(fd_.get(), buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::Error("File watch: read inotify: " + util::ErrnoText(errno));
      break;
    }

    std::lock_guard lock(mu_);
    bool changed = false, restructure = false;
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: anything may have changed.
        log::Debug("Event: inotify queue overflow");
        changed = restructure = true;
        continue;
      }
      auto it = watches_.find(ev->wd);
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (its path went away).
        if (it != watches_.end()) watches_.erase(it);
        restructure = true;
        continue;
      }
      if (it == watches_.end() || (ev->mask & kWatchMask) == 0) continue;
      const Interest& in = it->second;
      const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      // Events without a name concern the watched path itself.
      if (!name.empty() && !in.all && in.names.count(name) == 0) continue;
      if (log::Enabled(log::kDebug)) {
        log::Debug("Event: " + util::Quote(name.empty() ? in.path : in.path + "/" + name) + ": " +
                   Ops(ev->mask));
      }
      if (ev->mask & kCounted) changed = true;
      if (ev->mask & kStructural) restructure = true;
    }
    // The watches are in line with the paths before anyone reads again, so
    // that a file or directory created now reports its next change.
    if (restructure || !complete_) {
      const bool was_complete = complete_;
      if (Error err = reconcile(); !err.ok()) {
        log::Debug("File watch incomplete: " + err.message());
        missed_ = true;
        changed = changed || was_complete;  // waiters return; their next call reports it
      }
    }
    if (changed) {
      ++generation_;
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  dead_ = true;
  complete_ = false;
  ++generation_;
  cv_.notify_all();
}

}  // namespace quillet::backends::file

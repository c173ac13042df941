// The file backend's change watch: one inotify instance per client, shared
// by every WatchPrefix call of every template resource.
//
// What is watched, for the configured paths:
//  - a directory: itself and every directory below it; any create, write or
//    remove inside counts;
//  - a file: its parent directory, for the file's name only, so that a file
//    that is removed and written again, or replaced by a rename (as editors
//    and configuration tools do), is seen; and the file itself while it
//    exists, so that a write through a symbolic link is seen too.
// Each path has one watch however many calls wait. After every event that
// can change what exists (a creation, removal or rename, a watch the kernel
// dropped, a lost event queue) the watches are brought in line with the
// configured paths again, before the change is announced.
//
// Changes are counted by a generation: one reader thread reads the events
// and advances it once per batch of events that holds a create, write or
// remove of a watched name. A wait returns as soon as the generation passes
// the caller's last index, so a change between one call's return and the
// next call is never lost. Watches that could not all be placed (a
// configured path, or the directory of a configured file, is missing, also
// after it was removed or renamed away) make Wait fail until they can, so
// that a backend whose data is gone is seen to be gone; once they are
// complete again the generation advances, since changes may have been
// missed meanwhile.
//
// Thread-safe: Start and Wait may be called from any thread. The reader
// thread lives from the first Start or Wait until the object is destroyed;
// no call may be waiting then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace quillet::backends::file {

class Watcher {
 public:
  explicit Watcher(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Places the watches (and starts the reader) when they are not complete
  // yet; the error says why they cannot be. Returns the current generation.
  Result<uint64_t> Start();

  // Waits until the generation passes after and returns it; returns after
  // itself when stop is requested first. Fails, at once, when the watches
  // cannot be completed and the generation has not passed after.
  Result<uint64_t> Wait(uint64_t after, std::stop_token stop);

 private:
  // Which events of one watch count.
  struct Interest {
    std::string path;             // for the log
    bool all = false;             // every name in a watched directory
    std::set<std::string> names;  // these names in a watched directory
  };

  // Opens the instance and completes the watches when needed; requires mu_.
  Error ensure();
  // Places the watches the paths need now and drops those they no longer
  // need; requires mu_.
  Error reconcile();
  // Ends the reader and closes the instance; requires mu_ only when the
  // reader has left by itself.
  void stopReader();
  void Read();  // the reader thread

  const std::vector<std::string> paths_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  util::Fd fd_;                      // the inotify instance; none before the first use
  util::Fd wakeFd_;                  // ends the reader
  std::thread reader_;               // reads fd_
  bool dead_ = false;                // the reader met an error and left; start afresh
  bool complete_ = false;            // every watch the paths need is in place
  bool missed_ = false;              // placing them failed since: changes may have gone unseen
  uint64_t generation_ = 1;          // advanced by every counted change
  std::map<int, Interest> watches_;  // by watch descriptor
};

}  // namespace quillet::backends::file

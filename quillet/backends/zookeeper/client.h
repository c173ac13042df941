// The ZooKeeper backend ("zookeeper"): reads values from the node tree of a
// ZooKeeper ensemble and watches it with one-shot data and child watches.
//
// A requested path is walked recursively: leaves (nodes without children)
// give their data under their full paths; inner nodes give nothing of their
// own. WatchPrefix re-reads the prefix's tree, watches the matching leaves and
// their parents (data and children), and returns on the first data-changed or
// children-changed event.
//
// Sessions: the C client's handle is dead for good once its session expires
// (a long network pause, or a server that lost the session). The Client then
// opens a new session on its next use, so the one client keeps working for
// the whole run; waiting WatchPrefix calls are woken when their session
// expires.
//
// Watch indexes: 0 is answered with 1 at once. Later calls return the newest
// ZooKeeper transaction id (zxid) among the watched nodes as read after the
// wake-up; a call given such an index returns at once when a watched node
// changed after it, so a change made while the caller renders, or while no
// session existed, is not lost.
//
// Thread safety: every operation may be called from many threads at once;
// the C client serializes requests on the session, and the watch registry is
// guarded by one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "util/result.h"

typedef struct _zhandle zhandle_t;

namespace quillet::backends::zookeeper {

struct watchResponse {     // NOLINT(readability-identifier-naming): the backends' record name
  uint64_t waitIndex = 0;  // 1 for a change, 0 with an error
  Error err;
};

class Client;

// Opens a session to the servers (host:port; ":2181" is added to a host
// without a port) with a 1 s session time-out, without waiting for it to be
// established. Fails only when the session cannot be started at all.
Result<std::unique_ptr<Client>> NewZookeeperClient(const std::vector<std::string>& machines);

class Client : public StoreClient {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  friend Result<std::unique_ptr<Client>> NewZookeeperClient(
      const std::vector<std::string>& machines);
  struct Session;
  struct Call;
  struct WatchTag {
    Client* client;
    bool data;  // a data watch; otherwise a child watch
  };

  explicit Client(std::string hosts);

  // Starts a new session numbered generation.
  Result<std::shared_ptr<Session>> openSession(uint64_t generation);
  // The current session, replaced first when it has expired.
  Result<std::shared_ptr<Session>> session();

  // Node path -> the newest change of the node (data or child list).
  using Zxids = std::map<std::string, int64_t>;
  Result<ValueMap> getValues(Session& s, const std::vector<std::string>& keys, Zxids* zxids);
  Error nodeWalk(Session& s, const std::string& path, ValueMap& vars, Zxids* zxids);
  // The leaves of tree under keys, after all their parents below "/".
  static std::vector<std::string> watchedPaths(const ValueMap& tree,
                                               const std::vector<std::string>& keys);
  // Sets the data and child watches of one path for call; a failure, or a
  // change after seen (the zxid the tree was read at), is delivered to it.
  void watch(Session& s, const std::string& path, int64_t seen, Call& call);

  void deliver(const std::string& path, bool data, int type);
  void sessionExpired(Session* s);
  static void pathWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  static void sessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);

  const std::string hosts_;
  WatchTag dataTag_{this, true};
  WatchTag childTag_{this, false};

  std::mutex sessionMu_;
  std::shared_ptr<Session> session_;  // guarded by sessionMu_

  std::mutex watchMu_;  // guards the registry below and every Call
  std::condition_variable_any watchCv_;
  std::map<std::string, std::set<Call*>> watchers_;  // path -> waiting calls watching it
  std::set<Call*> calls_;                            // every waiting call
};

}  // namespace quillet::backends::zookeeper

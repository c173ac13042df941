#include "backends/zookeeper/client.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "util/slashpath.h"
#include "util/strings.h"

namespace quillet::backends::zookeeper {
namespace {

constexpr int kSessionTimeoutMs = 1000;
// How long a request waits for the session to be (re-)established before it
// is sent anyway. The client library fails a request queued during a
// connection attempt that times out, which a slow server or network makes
// likely with so short a session time-out.
constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr int kDefaultPort = 2181;

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  return util::Join(util::Split(s, from), to);
}

// host:port list for the C client; a host without a port gets the default.
std::string HostList(const std::vector<std::string>& machines) {
  std::vector<std::string> hosts;
  for (const auto& m : machines) {
    bool bracketed = !m.empty() && m.front() == '[';
    bool hasPort = bracketed ? m.find("]:") != std::string::npos : m.find(':') != std::string::npos;
    hosts.push_back(hasPort ? m : m + ":" + std::to_string(kDefaultPort));
  }
  return util::Join(hosts, ",");
}

void LogFromClient(const char* message) {
  std::string_view m(message);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  log::Debug(m);
}

struct Children {
  String_vector v{0, nullptr};
  ~Children() { deallocate_String_vector(&v); }
};

// The newest change (data or child list) among paths.
uint64_t LatestZxid(const std::map<std::string, int64_t>& zxids,
                    const std::vector<std::string>& paths) {
  int64_t latest = 0;
  for (const auto& p : paths) {
    auto it = zxids.find(p);
    if (it != zxids.end()) latest = std::max(latest, it->second);
  }
  return static_cast<uint64_t>(latest);
}

}  // namespace

struct Client::Session {
  zhandle_t* zh = nullptr;
  uint64_t generation = 0;
  std::atomic<bool> expired{false};
  std::atomic<bool> connected{false};  // a session event said so, and none since said otherwise
  Client* client = nullptr;
  std::mutex stateMu;
  std::condition_variable stateCv;  // notified on every session event

  // Waits, at most kConnectWait, until the session is connected or dead.
  void awaitConnected() {
    auto ready = [&] {
      return expired || zoo_state(zh) == ZOO_CONNECTED_STATE || is_unrecoverable(zh) != ZOK;
    };
    if (ready()) return;
    std::unique_lock lock(stateMu);
    stateCv.wait_for(lock, kConnectWait, ready);
  }

  ~Session() {
    if (zh != nullptr) zookeeper_close(zh);
  }

  // The error for a failed request; marks the session dead when the failure
  // says so.
  Error fail(int rc, const std::string& path) {
    if (rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE || rc == ZAUTHFAILED) expired = true;
    return Error(path + ": " + zerror(rc));
  }

  // The node's data; hint is the length the caller expects.
  Result<std::string> getData(const std::string& path, int hint) {
    std::string buf(static_cast<size_t>(hint > 0 ? hint : 0) + 1, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      int len = static_cast<int>(buf.size());
      Stat st;
      int rc = zoo_get(zh, path.c_str(), 0, buf.data(), &len, &st);
      if (rc != ZOK) return fail(rc, path);
      if (len < 0) return std::string();  // no data at all
      if (st.dataLength <= static_cast<int>(buf.size())) return buf.substr(0, len);
      buf.assign(static_cast<size_t>(st.dataLength) + 1, '\0');  // grew meanwhile
    }
    return Error(path + ": data keeps changing size");
  }
};

struct Client::Call {
  bool done = false;
  bool sessionLost = false;
  watchResponse response;
  std::vector<std::string> paths;
};

Result<std::unique_ptr<Client>> NewZookeeperClient(const std::vector<std::string>& machines) {
  std::unique_ptr<Client> c(new Client(HostList(machines)));
  auto s = c->openSession(1);
  if (!s.ok()) return s.error();
  c->session_ = std::move(*s);
  return c;
}

Client::Client(std::string hosts) : hosts_(std::move(hosts)) {}

Client::~Client() {
  std::shared_ptr<Session> last;
  {
    std::lock_guard lock(sessionMu_);
    last = std::move(session_);
  }
  last.reset();  // closes the handle outside the lock; no callback runs after this
}

Result<std::shared_ptr<Client::Session>> Client::openSession(uint64_t generation) {
  auto s = std::make_shared<Session>();
  s->generation = generation;
  s->client = this;
  errno = 0;
  s->zh = zookeeper_init2(hosts_.c_str(), &Client::sessionWatcher, kSessionTimeoutMs, nullptr,
                          s.get(), 0, &LogFromClient);
  if (s->zh == nullptr) {
    int err = errno;
    return Error("zookeeper: cannot start a session with \"" + hosts_ +
                 "\": " + (err != 0 ? std::strerror(err) : "invalid server list"));
  }
  return s;
}

Result<std::shared_ptr<Client::Session>> Client::session() {
  std::shared_ptr<Session> old;  // closed outside the lock: closing joins its callbacks
  std::shared_ptr<Session> current;
  {
    std::lock_guard lock(sessionMu_);
    if (session_->expired || is_unrecoverable(session_->zh) != ZOK) {
      log::Debug("ZooKeeper session expired; opening a new one");
      auto s = openSession(session_->generation + 1);
      if (!s.ok()) return s.error();
      old = std::exchange(session_, std::move(*s));
    }
    current = session_;
  }
  current->awaitConnected();
  return current;
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  auto s = session();
  if (!s.ok()) return s.error();
  return getValues(**s, keys, nullptr);
}

Result<ValueMap> Client::getValues(Session& s, const std::vector<std::string>& keys, Zxids* zxids) {
  ValueMap vars;
  for (const auto& key : keys) {
    std::string path = ReplaceAll(key, "/*", "");
    Stat st;
    int rc = zoo_exists(s.zh, path.c_str(), 0, &st);
    if (rc != ZOK && rc != ZNONODE) return s.fail(rc, path);
    if (Error err = nodeWalk(s, path, vars, zxids); !err.ok()) return err;
  }
  return vars;
}

Error Client::nodeWalk(Session& s, const std::string& path, ValueMap& vars, Zxids* zxids) {
  Children children;
  Stat st;
  int rc = zoo_get_children2(s.zh, path.c_str(), 0, &children.v, &st);
  if (rc != ZOK) return s.fail(rc, path);
  if (zxids != nullptr) (*zxids)[path] = std::max(st.mzxid, st.pzxid);
  if (st.numChildren == 0) {
    auto data = s.getData(path, st.dataLength);
    if (!data.ok()) return data.error();
    vars[path] = std::move(*data);
    return Error::None();
  }
  for (int i = 0; i < children.v.count; ++i) {
    std::string child =
        path == "/" ? "/" + std::string(children.v.data[i]) : path + "/" + children.v.data[i];
    Stat cst;
    rc = zoo_exists(s.zh, child.c_str(), 0, &cst);
    if (rc != ZOK) return s.fail(rc, child);
    if (zxids != nullptr) (*zxids)[child] = std::max(cst.mzxid, cst.pzxid);
    if (cst.numChildren > 0) {
      nodeWalk(s, child, vars, zxids);  // a failure below the first level drops only that branch
      continue;
    }
    auto data = s.getData(child, cst.dataLength);
    if (!data.ok()) return data.error();
    vars[child] = std::move(*data);
  }
  return Error::None();
}

Result<uint64_t> Client::WatchPrefix(const std::string& prefix,
                                     const std::vector<std::string>& keys, uint64_t waitIndex,
                                     std::stop_token stop) {
  if (waitIndex == 0) return uint64_t{1};

  auto current = session();
  if (!current.ok()) return current.error();
  std::shared_ptr<Session> s = *current;
  Zxids zxids;
  auto tree = getValues(*s, {prefix}, &zxids);
  if (!tree.ok()) return tree.error();

  Call call;
  std::vector<std::string> paths = watchedPaths(*tree, keys);
  // Something under the watched paths changed after the caller's last
  // return (while it rendered, or while the session was being replaced).
  uint64_t latest = LatestZxid(zxids, paths);
  if (waitIndex > 1 && latest > waitIndex) return latest;
  call.paths = std::move(paths);

  {
    std::lock_guard lock(watchMu_);
    calls_.insert(&call);
    for (const auto& p : call.paths) watchers_[p].insert(&call);
  }
  for (const auto& p : call.paths) {
    {
      std::lock_guard lock(watchMu_);
      if (call.done) break;
    }
    log::Debug("Watching: " + p);
    auto z = zxids.find(p);
    watch(*s, p, z == zxids.end() ? 0 : z->second, call);
  }

  std::unique_lock lock(watchMu_);
  if (s->expired && !call.done) {
    call.done = true;
    call.sessionLost = true;
  }
  bool woken = watchCv_.wait(lock, stop, [&] { return call.done; });
  calls_.erase(&call);
  for (const auto& p : call.paths) {
    auto it = watchers_.find(p);
    if (it == watchers_.end()) continue;
    it->second.erase(&call);
    if (it->second.empty()) watchers_.erase(it);
    log::Debug("Stop watching: " + p);
  }
  lock.unlock();

  if (!woken) return waitIndex;
  if (!call.response.err.ok()) return call.response.err;
  // The index is the newest change the caller's render is sure to see, so
  // that its next call notices anything that happens after it. When that is
  // unknown (the session was lost, or the tree cannot be read now), an index
  // older than any change makes the next call return as soon as it can read.
  constexpr uint64_t kBeforeAnyChange = 2;
  if (call.sessionLost) return kBeforeAnyChange;
  auto next = session();
  if (!next.ok()) return kBeforeAnyChange;
  Zxids now;
  auto after = getValues(**next, {prefix}, &now);
  if (!after.ok()) return kBeforeAnyChange;
  return std::max(LatestZxid(now, watchedPaths(*after, keys)), kBeforeAnyChange);
}

std::vector<std::string> Client::watchedPaths(const ValueMap& tree,
                                              const std::vector<std::string>& keys) {
  auto matches = [&](const std::string& path) {
    for (const auto& k : keys) {
      if (util::HasPrefix(path, k)) return true;
    }
    return false;
  };
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& [path, value] : tree) {
    if (!matches(path)) continue;
    for (std::string dir = util::DirPath(path); dir != "/" && dir != ".";
         dir = util::DirPath(dir)) {
      if (seen.insert(dir).second) paths.push_back(dir);
    }
  }
  for (const auto& [path, value] : tree) {
    if (matches(path)) paths.push_back(path);
  }
  return paths;
}

void Client::watch(Session& s, const std::string& path, int64_t seen, Call& call) {
  auto finish = [&](watchResponse r) {
    std::lock_guard lock(watchMu_);
    if (call.done) return;
    call.done = true;
    call.response = std::move(r);
    watchCv_.notify_all();
  };
  char byte;
  int len = 1;
  Stat data, list;
  int rc = zoo_wget(s.zh, path.c_str(), &Client::pathWatcher, &dataTag_, &byte, &len, &data);
  if (rc == ZOK) {
    Children children;
    rc = zoo_wget_children2(s.zh, path.c_str(), &Client::pathWatcher, &childTag_, &children.v,
                            &list);
  }
  if (rc == ZNONODE) {
    // The node went away since the tree was read: that is a change.
    finish({1, Error::None()});
    return;
  }
  if (rc != ZOK) {
    finish({0, s.fail(rc, path)});
    return;
  }
  // Changed between the read of the tree and the watch: no event will come.
  if (std::max({data.mzxid, list.mzxid, list.pzxid}) > seen) finish({1, Error::None()});
}

void Client::deliver(const std::string& path, bool data, int type) {
  // Only a changed node (data watch) or a changed child list (child watch)
  // counts; creation, deletion and session events do not.
  bool counts = data ? type == ZOO_CHANGED_EVENT : type == ZOO_CHILD_EVENT;
  if (!counts) return;
  std::lock_guard lock(watchMu_);
  auto it = watchers_.find(path);
  if (it == watchers_.end()) return;
  for (Call* call : it->second) {
    if (call->done) continue;
    call->done = true;
    call->response = {1, Error::None()};
  }
  watchCv_.notify_all();
}

void Client::sessionExpired(Session* s) {
  s->expired = true;
  log::Debug("ZooKeeper session expired");
  std::lock_guard lock(watchMu_);
  for (Call* call : calls_) {
    if (call->done) continue;
    call->done = true;
    call->sessionLost = true;
  }
  watchCv_.notify_all();
}

void Client::pathWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  if (ctx == nullptr || path == nullptr || type == ZOO_SESSION_EVENT) return;
  auto* tag = static_cast<WatchTag*>(ctx);
  tag->client->deliver(path, tag->data, type);
}

void Client::sessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* s = static_cast<Session*>(const_cast<void*>(zoo_get_context(zh)));
  if (s == nullptr) return;
  // The library reconnects by itself and the watches wait on meanwhile, so
  // only these events show the server gone and back: each loss of a
  // connected session is a watch error and a reconnect.
  if (state == ZOO_CONNECTED_STATE) {
    s->connected = true;
    metrics::RecordWatchStreamUp();
  } else if (state == ZOO_CONNECTING_STATE && s->connected) {
    s->connected = false;
    metrics::RecordWatchStreamDown("zookeeper");
    metrics::RecordWatchReconnect();
  } else if (state == ZOO_EXPIRED_SESSION_STATE) {
    // A new session replaces it; until then nothing is watched.
    metrics::RecordWatchStreamDown("zookeeper");
  }
  if ((state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) &&
      s->client != nullptr) {
    s->client->sessionExpired(s);
  }
  std::lock_guard lock(s->stateMu);
  s->stateCv.notify_all();
}

}  // namespace quillet::backends::zookeeper

// The single etcd watch stream of a client, shared by every watched key.
//
// All watches travel on one gRPC bidirectional Watch call over the client's
// one connection. Two threads serve it for the life of the client: a reader
// that opens the call, receives every response and advances the watches'
// revisions, and a writer that sends the create requests (and re-sends them
// one second after the server has ended a watch). Waiting callers use no
// thread of their own (see watch.h).
//
// What happens to a watch:
//  - It is created with the "created" notification, so the server's first
//    answer carries the store's current revision in its header.
//  - Every response moves its revision forward: to the compact revision when
//    that is higher, else to the header revision when that is higher.
//  - When its responses end (the server cancelled it, for example after a
//    compaction, or the whole stream broke), the stop is logged and after one
//    second it is created again, from revision + 1 when it has seen one, so
//    no change after the last one seen is missed.
//  - Each creation starts a fill of the watch's mirror (mirror.h): the
//    writer reads the keys of every watch created since its last fill in one
//    transaction of range reads. A first creation tells its revision to the
//    callers once the fill has landed (or failed), so that the first renders
//    of a key read the mirror, not etcd. The events then keep the mirror up
//    to date; it is dropped whenever events may be missed, and filled again
//    when the watch is created again.
//  - A stream that breaks moves the connection to the next endpoint when the
//    endpoint was unavailable; a token rejected by the server is renewed and
//    the stream reopened at once.
//  - A cluster that was replaced (re-created with its data lost: its cluster
//    id changed, or its revision is below one already seen) moves every
//    watch past every revision handed out, which wakes every caller so that
//    each reads the new cluster, and reopens the stream with every watch
//    from the new cluster's current revision. From then on the revisions the
//    watches hold are the new cluster's plus a fixed offset, so that they
//    never decrease.
//
// Thread-safe: Add() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/etcd/connection.h"
#include "backends/etcd/watch.h"

namespace quillet::backends::etcd {

class WatchStream {
 public:
  explicit WatchStream(Connection& connection);
  ~WatchStream();  // stops both threads; only tests and tools destroy clients
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // Starts watching watch->key() (and every key beneath it). The watch must
  // outlive this object. Starts the stream on first use. Never fails.
  void Add(Watch* watch);

 private:
  enum class State {
    kIdle,      // waits for the next stream
    kQueued,    // create request waiting to be written
    kPending,   // create request written, no answer yet
    kLive,      // created; responses arrive under id
    kRetrying,  // ended by the server; created again at retry_at
  };
  struct Entry {
    Watch* watch = nullptr;
    State state = State::kIdle;
    int64_t id = -1;
    bool stop_logged = false;  // the end of its responses has been logged
    bool announce = false;     // its creation asked for the current revision (first open)
    uint64_t fill = 0;         // the ticket of its mirror's fill under way; 0: none
    int64_t told_at_fill = 0;  // a first creation's revision, told when the fill lands
    std::chrono::steady_clock::time_point retry_at;
  };
  using Stream = grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;

  void ReaderLoop();
  void WriterLoop();
  void Dispatch(const etcdserverpb::WatchResponse& resp);
  // Whether r shows that the cluster was replaced since w's last response;
  // if so, wakes every caller and has the stream reopened. Requires mu_.
  bool replaced(const etcdserverpb::WatchResponse& r, const Watch& w);
  void Sleep(std::chrono::milliseconds d);
  // Moves w to revision and logs why. Requires mu_.
  void tell(Watch& w, int64_t revision, const char* by);
  // Ends e's fill: tells the revision its creation held back. Requires mu_.
  void endFill(Entry& e);
  // Reads the mirrors of up to kFillsPerRead watches waiting for a fill, in
  // one transaction; lock holds mu_ and is released during the read.
  void fillMirrors(std::unique_lock<std::mutex>& lock);

  Connection& connection_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Entry>> entries_;   // in the order the watches were added
  std::shared_ptr<grpc::ClientContext> context_;  // of the current call
  std::shared_ptr<Stream> stream_;                // null while no call is open
  bool writing_ = false;                          // the writer is inside Write()
  bool renewToken_ = false;                       // the server rejected the token: renew and reopen
  bool replaced_ = false;                         // the cluster was replaced: reopen at once
  uint64_t clusterId_ = 0;                        // of the cluster answering; 0 until known
  // A watch's revision less the cluster's; moved when the cluster is replaced.
  int64_t offset_ = 0;
  std::deque<Entry*> queue_;    // create requests to write, in order
  std::deque<Entry*> pending_;  // written creates, in the order the server answers them
  std::deque<Entry*> retry_;    // ended by the server, by retry_at
  std::deque<Entry*> fills_;    // created, their mirror waiting for its range read
  std::chrono::steady_clock::time_point fillAt_;  // no fill before (after a failed one)
  std::map<int64_t, Entry*> byId_;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace quillet::backends::etcd

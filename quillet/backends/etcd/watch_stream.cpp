#include "backends/etcd/watch_stream.h"

#include <algorithm>
#include <optional>
#include <string>

#include "backends/etcd/range_read.h"
#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "util/jitter.h"

namespace quillet::backends::etcd {
namespace {

// Reopening after a failure waits about a second: between half a second
// and one and a half, so that a fleet of daemons that lost the same server
// does not come back in step.
constexpr std::chrono::milliseconds kRetryPause(1000);
constexpr double kRetrySpread = 0.5;
constexpr std::chrono::seconds kRenewTimeout(5);
// Mirrors filled by one transaction, as the client's reads batch them.
constexpr size_t kFillsPerRead = 128;

// The error a response carries, as etcd's client library names it.
std::string ResponseError(const etcdserverpb::WatchResponse& r) {
  if (r.compact_revision() != 0) return "etcdserver: mvcc: required revision has been compacted";
  if (r.canceled()) {
    if (!r.cancel_reason().empty()) return r.cancel_reason();
    return "etcdserver: mvcc: required revision is a future revision";
  }
  return "";
}

std::string StoppedLine(const Watch& w) {
  return "Watch to '" + w.key() + "' stopped at revision " + std::to_string(w.revision());
}

}  // namespace

WatchStream::WatchStream(Connection& connection) : connection_(connection) {}

WatchStream::~WatchStream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (context_) context_->TryCancel();
    cv_.notify_all();
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void WatchStream::Add(Watch* watch) {
  std::lock_guard lock(mu_);
  auto entry = std::make_unique<Entry>();
  entry->watch = watch;
  Entry* e = entry.get();
  entries_.push_back(std::move(entry));
  log::Debug("Watch created on " + watch->key());
  if (!started_) {
    started_ = true;
    reader_ = std::thread(&WatchStream::ReaderLoop, this);
    writer_ = std::thread(&WatchStream::WriterLoop, this);
    return;
  }
  // Without an open call the watch is created when the next one opens.
  if (stream_) {
    e->state = State::kQueued;
    queue_.push_back(e);
    cv_.notify_all();
  }
}

void WatchStream::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

void WatchStream::ReaderLoop() {
  bool pause = false;
  for (;;) {
    if (pause) {
      Sleep(util::Jitter(kRetryPause, kRetrySpread));
      metrics::RecordWatchReconnect();
    }
    auto link = connection_.Current();
    const std::string token = connection_.Token();
    auto context = std::make_shared<grpc::ClientContext>();
    connection_.Authorize(context.get(), token);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      context_ = context;  // so that a stop can cancel the call while it opens
      renewToken_ = false;
      replaced_ = false;
    }
    metrics::RecordWatchStreamOpen("etcd");
    std::shared_ptr<Stream> stream(link->watch->Watch(context.get()));
    {
      std::lock_guard lock(mu_);
      stream_ = stream;
      queue_.clear();
      pending_.clear();
      retry_.clear();
      byId_.clear();
      for (auto& e : entries_) {
        e->state = State::kQueued;
        e->id = -1;
        queue_.push_back(e.get());
      }
      cv_.notify_all();
    }

    etcdserverpb::WatchResponse resp;
    while (stream->Read(&resp)) {
      metrics::RecordWatchStreamUp();
      Dispatch(resp);
    }

    bool renew = false, replaced = false;
    {
      // The call is over; a write still in progress fails at once.
      std::unique_lock lock(mu_);
      stream_.reset();
      cv_.wait(lock, [this] { return !writing_; });
      renew = renewToken_;
      replaced = replaced_;
    }
    const grpc::Status status = stream->Finish();
    {
      std::lock_guard lock(mu_);
      context_.reset();
      queue_.clear();
      pending_.clear();
      retry_.clear();
      byId_.clear();
      fills_.clear();
      if (stopping_) return;
      for (auto& e : entries_) {
        // Whatever comes next is missed until the watch is created again.
        e->watch->mirror().Drop();
        endFill(*e);
        if (!renew && !replaced && !e->stop_logged) {
          if (!status.ok()) log::Error("Watch error: " + StatusText(status));
          log::Warning(StoppedLine(*e->watch));
          e->stop_logged = true;
        }
        e->state = State::kIdle;
        e->id = -1;
      }
    }

    if (replaced) {
      // Nothing is wrong with the server: reopen every watch at once, from
      // the new cluster's revision.
      pause = false;
      continue;
    }
    // The stream ended without being asked to: whatever the status says,
    // the next attempt goes to the next endpoint.
    if (!renew) {
      connection_.ReportFailure(link->generation);
      metrics::RecordWatchStreamDown("etcd");
    }
    pause = true;
    if ((renew || IsTokenRejected(status)) && connection_.basic_auth()) {
      Error err = connection_.Reauthenticate(token, Clock::now() + kRenewTimeout);
      if (!err.ok()) {
        log::Error("Watch error: " + err.message());
      } else if (renew) {
        pause = false;  // nothing is wrong with the server: reopen at once
      }
    }
  }
}

void WatchStream::Dispatch(const etcdserverpb::WatchResponse& r) {
  std::lock_guard lock(mu_);
  if (replaced_) return;  // the call is being reopened: every watch starts afresh
  Entry* e = nullptr;
  if (r.created()) {
    // The server answers create requests in the order they were sent; a
    // refused one carries no usable id, so the order is what identifies it.
    if (pending_.empty()) return;
    e = pending_.front();
    pending_.pop_front();
    if (!r.canceled()) {
      e->state = State::kLive;
      e->id = r.watch_id();
      e->stop_logged = false;
      byId_[e->id] = e;
      endFill(*e);  // a fill of an earlier creation is of no use now
      e->fill = e->watch->mirror().StartFill();
      fills_.push_back(e);
      cv_.notify_all();
    }
  } else {
    auto it = byId_.find(r.watch_id());
    if (it == byId_.end()) return;  // not ours (any more)
    e = it->second;
  }

  Watch& w = *e->watch;
  if (replaced(r, w)) return;
  // The callers this response wakes find the mirror up to date.
  w.mirror().Apply(r.events());
  const int64_t seen = w.revision();
  // Only a watch's first creation announces the store's revision; when it is
  // created again from revision + 1, the changes it missed arrive as events
  // (or as a compaction) and wake the callers by themselves.
  const bool header_counts = !r.created() || e->announce;
  const int64_t compact = r.compact_revision() > 0 ? r.compact_revision() + offset_ : 0;
  const int64_t header = r.header().revision() + offset_;
  if (compact > seen) {
    w.mirror().Drop();  // the events it missed are gone
    endFill(*e);
    tell(w, compact, "CompactRevision");
  } else if (header_counts && header > seen) {
    if (r.created() && e->fill != 0) {
      e->told_at_fill = header;  // told when the mirror is filled
    } else {
      tell(w, header, "header revision");
    }
  }
  const std::string err = ResponseError(r);
  if (!err.empty()) log::Error("Watch error: " + err);
  if (!r.canceled()) return;

  // The server has ended this watch: its responses are over.
  w.mirror().Drop();
  endFill(*e);
  if (e->state == State::kLive) byId_.erase(e->id);
  e->id = -1;
  log::Warning(StoppedLine(w));
  e->stop_logged = true;
  if (IsTokenRejected(r.cancel_reason()) && connection_.basic_auth()) {
    // The token travels with the call, so only a new call can carry a fresh
    // one: renew it and reopen the stream with every watch.
    e->state = State::kIdle;
    renewToken_ = true;
    if (context_) context_->TryCancel();
    return;
  }
  e->state = State::kRetrying;
  e->retry_at = std::chrono::steady_clock::now() + util::Jitter(kRetryPause, kRetrySpread);
  retry_.push_back(e);
  cv_.notify_all();
}

bool WatchStream::replaced(const etcdserverpb::WatchResponse& r, const Watch& w) {
  const uint64_t id = r.header().cluster_id();
  const int64_t revision = r.header().revision();
  const int64_t seen = w.revision() > 0 ? w.revision() - offset_ : 0;
  std::string why;
  if (id != 0 && clusterId_ != 0 && id != clusterId_) {
    why = "its cluster id changed";
  } else if (revision > 0 && revision < seen) {
    why = "its revision went back from " + std::to_string(seen) + " to " + std::to_string(revision);
  }
  if (id != 0) clusterId_ = id;
  if (why.empty()) return false;

  // The data the callers rendered is gone and the revisions they hold mean
  // nothing to the new cluster. Move every watch past every index handed out
  // so far (waiting and later calls return, and read the new cluster), and
  // count the new cluster's revisions from there on.
  log::Warning("The etcd cluster was replaced (" + why + "): reading every watched key again");
  int64_t top = 0;
  for (const auto& entry : entries_) {
    top = std::max({top, entry->watch->revision(), entry->told_at_fill});
  }
  offset_ = top + 1 - revision;
  for (const auto& entry : entries_) {
    entry->watch->mirror().Drop();
    entry->fill = 0;
    entry->told_at_fill = 0;
    entry->watch->update(top + 1);
  }
  replaced_ = true;
  if (context_) context_->TryCancel();
  return true;
}

void WatchStream::WriterLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    while (!retry_.empty() && retry_.front()->retry_at <= now) {
      Entry* e = retry_.front();
      retry_.pop_front();
      if (e->state != State::kRetrying) continue;
      e->state = State::kQueued;
      queue_.push_back(e);
    }
    if (stream_ && !queue_.empty()) {
      Entry* e = queue_.front();
      queue_.pop_front();
      etcdserverpb::WatchRequest req;
      auto* create = req.mutable_create_request();
      create->set_key(e->watch->key());
      create->set_range_end(PrefixRangeEnd(e->watch->key()));
      // The last revision seen, as this cluster counts it.
      const int64_t rev = e->watch->revision() > 0 ? e->watch->revision() - offset_ : 0;
      if (rev > 0) create->set_start_revision(rev + 1);
      e->announce = rev <= 0;
      e->state = State::kPending;
      pending_.push_back(e);
      auto stream = stream_;
      grpc::WriteOptions options;
      if (!queue_.empty()) options.set_buffer_hint();  // more follow at once
      writing_ = true;
      lock.unlock();
      stream->Write(req, options);  // a failure shows on the reader's side
      lock.lock();
      writing_ = false;
      cv_.notify_all();
      continue;
    }
    if (stream_ && !fills_.empty() && fillAt_ <= now) {
      fillMirrors(lock);
      continue;
    }
    // Copies, as wait_until reads them again after waking: by then the
    // entry may have been retried and given another time.
    std::optional<std::chrono::steady_clock::time_point> due;
    if (!retry_.empty()) due = retry_.front()->retry_at;
    if (stream_ && !fills_.empty()) due = due ? std::min(*due, fillAt_) : fillAt_;
    if (due) {
      cv_.wait_until(lock, *due);
    } else {
      cv_.wait(lock);
    }
  }
}

void WatchStream::fillMirrors(std::unique_lock<std::mutex>& lock) {
  struct Fill {
    Entry* entry;
    uint64_t ticket;
    std::string key;
    ValueMap pairs;
  };
  std::vector<Fill> fills;
  while (!fills_.empty() && fills.size() < kFillsPerRead) {
    Entry* e = fills_.front();
    fills_.pop_front();
    if (e->fill != 0) fills.push_back({e, e->fill, e->watch->key(), {}});
  }
  if (fills.empty()) return;
  lock.unlock();
  std::vector<RangeRead> reads;
  reads.reserve(fills.size());
  for (Fill& f : fills) reads.push_back({&f.key, &f.pairs});
  int64_t rev = 0;
  const Error err = ReadRanges(connection_, reads, &rev);
  lock.lock();
  if (!err.ok()) {
    // The callers read etcd themselves meanwhile; the fill is tried again.
    log::Debug("Watch: filling " + std::to_string(fills.size()) +
               " mirrors failed: " + err.message());
    fillAt_ = std::chrono::steady_clock::now() + util::Jitter(kRetryPause, kRetrySpread);
    for (auto it = fills.rbegin(); it != fills.rend(); ++it) {
      if (it->entry->fill != it->ticket) continue;
      fills_.push_front(it->entry);
      if (it->entry->told_at_fill > 0) {
        tell(*it->entry->watch, it->entry->told_at_fill, "header revision");
        it->entry->told_at_fill = 0;
      }
    }
    return;
  }
  for (Fill& f : fills) {
    if (f.entry->fill != f.ticket) continue;  // dropped or created again meanwhile
    f.entry->watch->mirror().Fill(f.ticket, rev, std::move(f.pairs));
    endFill(*f.entry);
  }
}

void WatchStream::endFill(Entry& e) {
  e.fill = 0;
  if (e.told_at_fill > 0) tell(*e.watch, e.told_at_fill, "header revision");
  e.told_at_fill = 0;
}

void WatchStream::tell(Watch& w, int64_t revision, const char* by) {
  if (revision <= w.revision()) return;
  w.update(revision);
  if (log::Enabled(log::kDebug)) {
    log::Debug("Watch to '" + w.key() + "' updated to " + std::to_string(revision) + " by " + by);
  }
}

}  // namespace quillet::backends::etcd

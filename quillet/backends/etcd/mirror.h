// A copy of the pairs one watched key covers, kept from its watch's events,
// so that a render that follows an event reads the pairs here instead of
// asking etcd again.
//
// Life of a mirror (driven by the watch stream, see watch_stream.h):
//  - Empty until its watch is created. Each creation (the first, and every
//    one after the stream broke, the server ended the watch or the cluster
//    was replaced) starts a fill: one range read of the key at the latest
//    revision. Events that arrive before the read's answer are kept, and
//    those past the read's revision applied when it lands.
//  - Filled, it applies every event of its watch in order, each response
//    whole under one lock, so a reader never sees half a transaction. An
//    event at or below the revision of the fill is already in it.
//  - Dropped the moment events may be missed (the stream ended, the server
//    cancelled the watch, a compaction, a replaced cluster): reads go to etcd
//    until the next fill lands.
//
// A reader gets the pairs together with the revision they are current at:
// the pairs equal a range read of the key at that revision.
//
// Thread-safe: the stream's threads change it while any thread reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "etcdserverpb/rpc.pb.h"

namespace quillet::backends::etcd {

class Mirror {
 public:
  using Events = google::protobuf::RepeatedPtrField<etcdserverpb::Event>;

  explicit Mirror(std::string key) : key_(std::move(key)) {}
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Events may be missed from now on: forgets the pairs until a fill.
  void Drop();
  // The watch was created: keeps events from now on until Fill(), and
  // returns the ticket that fill must bring.
  uint64_t StartFill();
  // Applies the events of one watch response (kept while a fill is out,
  // ignored while dropped).
  void Apply(const Events& events);
  // The fill's answer: the pairs the key covers at revision. Ignored, and
  // false, when the mirror was dropped or filled again since ticket.
  bool Fill(uint64_t ticket, int64_t revision, ValueMap pairs);

  // Adds the pairs to out and returns the revision they are current at;
  // nothing, and out unchanged, while the mirror is not filled.
  std::optional<int64_t> ReadInto(ValueMap& out) const;

 private:
  enum class State { kDropped, kFilling, kFilled };
  void applyLocked(const etcdserverpb::Event& e);  // requires mu_, kFilled

  const std::string key_;
  mutable std::mutex mu_;  // guards everything below
  State state_ = State::kDropped;
  uint64_t ticket_ = 0;       // of the latest fill started
  int64_t base_ = 0;          // the fill's revision: events up to it are in pairs_
  int64_t current_ = 0;       // the revision pairs_ are current at
  ValueMap pairs_;            // the pairs key_ covers
  std::vector<Events> kept_;  // events that came while the fill was out
};

}  // namespace quillet::backends::etcd

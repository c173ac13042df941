/*
 * Keeps a copy of the pairs under one key, filled by a range read and then kept current by watch
 * events. StartFill hands out a ticket, Apply sets events aside while the read runs, and Fill
 * installs the result and replays them. Drop or a newer StartFill changes the ticket, so a late
 * Fill is refused.
 */
#include "backends/etcd/mirror.h"

#include "backends/etcd/range_read.h"

namespace quillet::backends::etcd {

void Mirror::Drop() {
  std::lock_guard lock(mu_);
  state_ = State::kDropped;
  ++ticket_;
  pairs_.clear();
  kept_.clear();
}

uint64_t Mirror::StartFill() {
  std::lock_guard lock(mu_);
  state_ = State::kFilling;
  pairs_.clear();
  kept_.clear();
  return ++ticket_;
}

void Mirror::Apply(const Events& events) {
  if (events.empty()) return;
  std::lock_guard lock(mu_);
  if (state_ == State::kFilling) {
    kept_.push_back(events);
  } else if (state_ == State::kFilled) {
    for (const auto& e : events) applyLocked(e);
  }
}

void Mirror::applyLocked(const etcdserverpb::Event& e) {
  const int64_t rev = e.kv().mod_revision();
  // Several events of one transaction share its revision, so only those up
  // to the fill's own are known to be in the pairs already.
  if (rev <= base_) return;
  // Comes before the Covers test: a namesake's event changes no pair but still shows how far the
  // watch has got.
  current_ = std::max(current_, rev);
  if (!Covers(key_, e.kv().key())) return;  // a namesake: /application under /app
  if (e.type() == etcdserverpb::Event::DELETE) {
    pairs_.erase(e.kv().key());
  } else {
    pairs_.insert_or_assign(e.kv().key(), e.kv().value());
  }
}

bool Mirror::Fill(uint64_t ticket, int64_t revision, ValueMap pairs) {
  std::lock_guard lock(mu_);
  if (state_ != State::kFilling || ticket != ticket_) return false;
  pairs_ = std::move(pairs);
  // Must precede the replay: after a fill at revision 10, kept events of 9 and 10 are skipped and
  // one of 12 is applied, leaving current_ at 12.
  base_ = current_ = revision;
  state_ = State::kFilled;
  for (const Events& events : kept_) {
    for (const auto& e : events) applyLocked(e);
  }
  kept_.clear();
  return true;
}

std::optional<int64_t> Mirror::ReadInto(ValueMap& out) const {
  std::lock_guard lock(mu_);
  // Leaves out untouched when there is nothing to serve.
  if (state_ != State::kFilled) return std::nullopt;
  if (out.empty()) {
    out = pairs_;
  } else {
    for (const auto& [k, v] : pairs_) out.insert_or_assign(k, v);
  }
  return current_;
}

}  // namespace quillet::backends::etcd

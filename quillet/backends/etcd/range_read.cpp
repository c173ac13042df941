#include "backends/etcd/range_read.h"

namespace quillet::backends::etcd {
namespace {

constexpr std::chrono::seconds kReadTimeout(3);

}  // namespace

bool Covers(std::string_view key, std::string_view stored) {
  if (stored.size() < key.size() || stored.compare(0, key.size(), key) != 0) return false;
  if (stored.size() == key.size()) return true;
  // The directory form keeps /app from matching /application.
  return (!key.empty() && key.back() == '/') || stored[key.size()] == '/';
}

Error ReadRanges(Connection& conn, const std::vector<RangeRead>& batch, int64_t* rev) {
  etcdserverpb::TxnRequest txn;
  for (const RangeRead& read : batch) {
    auto* range = txn.add_success()->mutable_request_range();
    range->set_key(*read.key);
    range->set_range_end(PrefixRangeEnd(*read.key));
    range->set_sort_order(etcdserverpb::RangeRequest::DESCEND);
    range->set_sort_target(etcdserverpb::RangeRequest::KEY);
    range->set_revision(*rev);
  }
  etcdserverpb::TxnResponse resp;
  grpc::Status status = conn.Invoke(Clock::now() + kReadTimeout,
                                    [&](const Connection::Link& link, grpc::ClientContext* ctx) {
                                      return link.kv->Txn(ctx, txn, &resp);
                                    });
  if (!status.ok()) return Error(StatusText(status));
  if (static_cast<size_t>(resp.responses_size()) != batch.size()) {
    return Error("etcdclient: transaction answered " + std::to_string(resp.responses_size()) +
                 " of " + std::to_string(batch.size()) + " range reads");
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto* op = resp.mutable_responses(static_cast<int>(i));
    if (op->response_case() != etcdserverpb::ResponseOp::kResponseRange) {
      return Error("etcdclient: transaction answered a range read with another operation");
    }
    const std::string& key = *batch[i].key;
    ValueMap& into = *batch[i].into;
    // The pairs come in descending key order, so each one goes in before
    // the last: the hint makes a read of n keys O(n), not O(n log n). The
    // answer is ours to take apart.
    auto hint = into.end();
    for (auto& kv : *op->mutable_response_range()->mutable_kvs()) {
      if (Covers(key, kv.key())) {
        hint = into.insert_or_assign(hint, std::move(*kv.mutable_key()),
                                     std::move(*kv.mutable_value()));
      }
    }
  }
  if (*rev == 0) *rev = resp.header().revision();
  return Error::None();
}

}  // namespace quillet::backends::etcd

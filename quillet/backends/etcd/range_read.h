// Range reads of watched keys: what a key covers, and one transaction of
// range reads at a single store revision.
//
// Shared by the client's reads and by the watch stream, which fills each
// watched key's mirror with the same read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backends/etcd/connection.h"
#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::backends::etcd {

// Whether a stored key is key itself or beneath it: "/app" covers /app and
// /app/..., never /application.
bool Covers(std::string_view key, std::string_view stored);

// One range read of a transaction and the map its pairs go to.
struct RangeRead {
  const std::string* key;
  ValueMap* into;
};

// Reads one batch of keys in a single transaction at revision *rev (0: the
// latest), adds the pairs each key covers to its map, and sets *rev to the
// transaction's revision when it was 0.
Error ReadRanges(Connection& conn, const std::vector<RangeRead>& batch, int64_t* rev);

}  // namespace quillet::backends::etcd

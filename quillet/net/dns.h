// Name resolution through the system resolver: host addresses and SRV
// records. Behind an interface so that tests can inject their own answers
// and never send a query off the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillet::net {

struct SRVRecord {
  std::string Target;  // as the resolver gives it, normally ending in "."
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // SRV records of the full record name, ordered by priority and, within
  // one priority, shuffled by weight as RFC 2782 describes.
  virtual Result<std::vector<SRVRecord>> LookupSRV(const std::string& name) = 0;
  // Every address of the host name, IPv4 dotted and IPv6 compressed.
  virtual Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
};

// The process-wide resolver backed by the system's (res_nquery, getaddrinfo).
Resolver& SystemResolver();

// Orders records as RFC 2782 asks: by priority, then by a weighted shuffle
// within each priority. Exposed for tests.
void SortByPriorityWeight(std::vector<SRVRecord>* records);

}  // namespace quillet::net

/*
 * Resolves SRV records and host addresses through the C library's resolver. LookupSRV sends a raw
 * query, decodes the answer section and hands the records to SortByPriorityWeight; LookupHost
 * leaves the work to getaddrinfo and turns its list into unique address texts. The resolver object
 * has no fields and SRV lookups use a resolver state of their own, so calls share nothing here.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "util/random.h"

namespace quillet::net {
namespace {

class SystemResolverImpl : public Resolver {
 public:
  Result<std::vector<SRVRecord>> LookupSRV(const std::string& name) override {
    struct __res_state state;
    // res_ninit expects a zeroed state on first use.
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return Error("lookup " + name + ": resolver initialisation failed");
    // Large enough for the longest DNS message, 65535 bytes.
    std::vector<unsigned char> answer(65536);
    int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                         static_cast<int>(answer.size()));
    // Read before the state is closed; closing ahead of the length check releases it on success
    // and failure alike.
    int herr = state.res_h_errno;
    res_nclose(&state);
    if (len < 0) {
      const char* why = herr == HOST_NOT_FOUND ? "no such host"
                        : herr == NO_DATA      ? "no such host"
                        : herr == TRY_AGAIN    ? "server misbehaving"
                                               : "lookup failed";
      return Error("lookup " + name + ": " + why);
    }
    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) != 0) {
      return Error("lookup " + name + ": cannot parse DNS message");
    }
    std::vector<SRVRecord> records;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      // Answers may also hold other types, such as CNAME. Seven bytes is the minimum: six for the
      // three numbers and one for the shortest target name.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      SRVRecord r;
      r.Priority = static_cast<uint16_t>(ns_get16(rd));
      r.Weight = static_cast<uint16_t>(ns_get16(rd + 2));
      r.Port = static_cast<uint16_t>(ns_get16(rd + 4));
      char target[NS_MAXDNAME];
      // The target may be compressed, pointing back into the message, so dn_expand needs the
      // message bounds as well as the record.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) {
        continue;
      }
      r.Target = target;
      // dn_expand leaves out the final dot: "db.example" becomes "db.example.", and the root name,
      // expanded to an empty text, becomes ".".
      if (r.Target.empty() || r.Target.back() != '.') r.Target += '.';
      records.push_back(std::move(r));
    }
    if (records.empty()) return Error("lookup " + name + ": no such host");
    SortByPriorityWeight(&records);
    return records;
  }

  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (auto* p = res; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      const void* addr = nullptr;
      if (p->ai_family == AF_INET) {
        addr = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
      } else if (p->ai_family == AF_INET6) {
        addr = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(p->ai_family, addr, buf, sizeof buf) == nullptr) continue;
      // The set drops duplicates while out keeps getaddrinfo's order.
      if (seen.insert(buf).second) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
  }
};

}  // namespace

void SortByPriorityWeight(std::vector<SRVRecord>* records) {
  auto& rs = *records;
  std::stable_sort(rs.begin(), rs.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.Priority < b.Priority; });
  util::Random rng;
  for (size_t start = 0; start < rs.size();) {
    size_t end = start;
    while (end < rs.size() && rs[end].Priority == rs[start].Priority) ++end;
    // Weighted shuffle: repeatedly pick one of the remaining records with a
    // probability proportional to its weight.
    uint64_t sum = 0;
    for (size_t i = start; i < end; ++i) sum += rs[i].Weight;
    // Stops once the remaining weights add up to 0, which also keeps sum - 1 from wrapping around.
    for (size_t i = start; i < end && sum > 0; ++i) {
      uint64_t pick = std::uniform_int_distribution<uint64_t>(0, sum - 1)(rng);
      for (size_t j = i; j < end; ++j) {
        // With weights 10, 30 and 60 and a pick of 35, the first record leaves 25, which is below
        // 30, so the second is taken and sum drops to 70. Since pick starts below sum, some record
        // is always found.
        if (pick < rs[j].Weight) {
          sum -= rs[j].Weight;
          std::swap(rs[i], rs[j]);
          break;
        }
        pick -= rs[j].Weight;
      }
    }
    start = end;
  }
}

Resolver& SystemResolver() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static SystemResolverImpl resolver;
  return resolver;
}

}  // namespace quillet::net

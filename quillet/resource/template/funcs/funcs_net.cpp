/*
 * Turns resolver answers and the kernel's interface entries into address text for templates. Host
 * lookups pass each answer through CanonicalIP, which parses it to bytes and has FormatIP print
 * them, and then sort; the per-family variants filter that sorted list by separator character. SRV
 * lookups build the query name and order the records by a text key. Both interface lookups share
 * one scan that formats the raw socket address directly. Failures come back as empty results, not
 * errors, and nothing is kept between calls.
 */
#include "resource/template/funcs/funcs_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/strings.h"

namespace quillet::resource::template_ {
namespace {

bool IsV4Mapped(const unsigned char* b) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

std::string Dotted(const unsigned char* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Keeps the order, so a sorted list stays sorted. Filtering by character separates the families
// because FormatIP prints mapped addresses dotted and other IPv6 with colons only.
std::vector<std::string> FilterContaining(std::vector<std::string> items, char c) {
  std::erase_if(items, [c](const std::string& s) { return s.find(c) == std::string::npos; });
  return items;
}

// True when the getifaddrs entry belongs to the interface: its name, or an
// IPv4 address label of the form "name:alias" (interface names never hold
// a colon).
bool BelongsTo(const char* entry_name, const std::string& iface) {
  if (entry_name == nullptr) return false;
  std::string_view n(entry_name);
  // The size test comes before the index. For "eth0" the label "eth0:1" matches, while "eth01"
  // does not.
  return n == iface ||
         (n.size() > iface.size() && util::HasPrefix(n, iface) && n[iface.size()] == ':');
}

// The first address of the interface for which want_v4 agrees with its
// being IPv4; see LookupIfaceIPV4.
std::string FirstIfaceAddress(const std::string& iface, bool want_v4) {
  // Checking that the interface exists here is what lets "<nil>" below mean "present, but without
  // such an address".
  if (iface.empty() || if_nametoindex(iface.c_str()) == 0) return "";
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found = "<nil>";
  for (auto* p = list; p != nullptr; p = p->ifa_next) {
    // An entry may carry no address, so this must come before sa_family is read.
    if (!BelongsTo(p->ifa_name, iface) || p->ifa_addr == nullptr) continue;
    const unsigned char* bytes = nullptr;
    bool v4 = false;
    if (p->ifa_addr->sa_family == AF_INET) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr);
      v4 = true;
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr);
      v4 = IsV4Mapped(bytes);
    } else {
      continue;
    }
    if (v4 != want_v4) continue;
    // bytes points into the list, so the text has to be made before freeifaddrs; the loop is left
    // with break so that the list is still freed.
    found = p->ifa_addr->sa_family == AF_INET ? FormatIP(bytes, 4) : FormatIP(bytes, 16);
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string FormatIP(const unsigned char* b, size_t len) {
  if (len == 4) return Dotted(b);
  if (len != 16) return "?";
  if (IsV4Mapped(b)) return Dotted(b + 12);
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
    // The strict comparison keeps the first of equal runs: in 2001:db8:0:0:1:0:0:1 the run at
    // group 2 stays ahead of the one at group 5.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j > i ? j : i + 1;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Together with the loop's ++i this lands on the first group after the run. For 2001:db8::1
      // the run starts at 2 with length 5, so i becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]));
    out += buf;
  }
  return out;
}

std::string CanonicalIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return FormatIP(buf, 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return FormatIP(buf, 16);
  return text;
}

std::vector<std::string> LookupIP(net::Resolver& resolver, const std::string& host) {
  auto addrs = resolver.LookupHost(host);
  if (!addrs.ok()) return {};
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.push_back(CanonicalIP(a));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LookupIPV4(net::Resolver& resolver, const std::string& host) {
  return FilterContaining(LookupIP(resolver, host), '.');
}

std::vector<std::string> LookupIPV6(net::Resolver& resolver, const std::string& host) {
  return FilterContaining(LookupIP(resolver, host), ':');
}

std::vector<net::SRVRecord> LookupSRV(net::Resolver& resolver, const std::string& service,
                                      const std::string& proto, const std::string& name) {
  const std::string target =
      service.empty() && proto.empty() ? name : "_" + service + "._" + proto + "." + name;
  auto found = resolver.LookupSRV(target);
  if (!found.ok()) return {};
  std::vector<net::SRVRecord> records = std::move(*found);
  // The parts are joined without separators, so numbers compare digit by digit: port 80, priority
  // 10, weight 5 gives "80105", which sorts before "8025" for priority 2.
  auto sort_key = [](const net::SRVRecord& r) {
    return r.Target + std::to_string(r.Port) + std::to_string(r.Priority) +
           std::to_string(r.Weight);
  };
  // Each key is built once and carries its record's index; the records are moved only after
  // sorting, each exactly once.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keys.emplace_back(sort_key(records[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<net::SRVRecord> out;
  out.reserve(records.size());
  for (const auto& k : keys) out.push_back(std::move(records[k.second]));
  return out;
}

std::string LookupIfaceIPV4(const std::string& iface) { return FirstIfaceAddress(iface, true); }
std::string LookupIfaceIPV6(const std::string& iface) { return FirstIfaceAddress(iface, false); }

}  // namespace quillet::resource::template_

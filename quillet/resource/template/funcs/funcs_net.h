// Host, DNS and network-interface lookups for templates. Name lookups go
// through a net::Resolver so that tests can answer them without sending a
// query anywhere; interface lookups read the kernel's table (getifaddrs).
//
// Every function blocks its caller while it waits and is thread-safe as
// long as the resolver is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/dns.h"

namespace quillet::resource::template_ {

// An address as Go prints a net.IP: IPv4 (and IPv4-mapped IPv6) dotted,
// other IPv6 in the RFC 5952 compressed form. len is 4 or 16.
std::string FormatIP(const unsigned char* bytes, size_t len);
// Re-prints an address given as text in that form; unparsable text is kept.
std::string CanonicalIP(const std::string& text);

// Every address of the host, sorted as text; a failed lookup gives none.
std::vector<std::string> LookupIP(net::Resolver& resolver, const std::string& host);
// The entries of LookupIP that contain "." / ":".
std::vector<std::string> LookupIPV4(net::Resolver& resolver, const std::string& host);
std::vector<std::string> LookupIPV6(net::Resolver& resolver, const std::string& host);

// The SRV records of "_service._proto.name" (just name when service and
// proto are both empty), sorted by the text Target+Port+Priority+Weight;
// a failed lookup gives none.
std::vector<net::SRVRecord> LookupSRV(net::Resolver& resolver, const std::string& service,
                                      const std::string& proto, const std::string& name);

// The first IPv4 (IPv6) address of the interface in the kernel's order; ""
// when the interface or its addresses cannot be read; "<nil>" when it has
// no address of that family.
std::string LookupIfaceIPV4(const std::string& iface);
std::string LookupIfaceIPV6(const std::string& iface);

}  // namespace quillet::resource::template_

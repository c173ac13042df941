/*
 * Checks address printing, resolver lookups and interface lookups against fixed text. Most name
 * lookups use a FakeResolver, whose tables supply the answers and whose query logs show which
 * names were asked for. The localhost test uses the system resolver, and the interface tests read
 * the running machine's own table, so their expectations allow for how that machine is set up.
 */
#include "resource/template/funcs/funcs_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <map>
#include <string>
#include <vector>

#include "fake_resolver.h"

namespace quillet::resource::template_ {
namespace {

TEST(FormatIPTest, PrintsAsGoNetIP) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run goes
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"FE80::ABCD", "fe80::abcd"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:0:1::", "0:0:1::"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIP(c.in), c.want) << c.in;
  EXPECT_EQ(CanonicalIP("not an address"), "not an address");
}

TEST(LookupIPTest, SortsAndSplitsByFamily) {
  FakeResolver r;
  r.hosts["db.test"] = {"10.0.0.2", "2001:DB8::1", "10.0.0.10", "::ffff:10.0.0.3", "fe80::1"};
  EXPECT_EQ(LookupIP(r, "db.test"), (std::vector<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.3",
                                                              "2001:db8::1", "fe80::1"}));
  EXPECT_EQ(LookupIPV4(r, "db.test"),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(LookupIPV6(r, "db.test"), (std::vector<std::string>{"2001:db8::1", "fe80::1"}));
}

TEST(LookupIPTest, AFailedLookupGivesNothing) {
  FakeResolver r;
  EXPECT_TRUE(LookupIP(r, "absent.test").empty());
  EXPECT_TRUE(LookupIPV4(r, "absent.test").empty());
  EXPECT_TRUE(LookupIPV6(r, "absent.test").empty());
  // The family variants each run a lookup of their own, so three calls leave three queries; a
  // failed answer is not remembered.
  EXPECT_EQ(r.host_queries,
            (std::vector<std::string>{"absent.test", "absent.test", "absent.test"}));
}

TEST(LookupIPTest, LocalhostThroughTheSystemResolver) {
  // Answered from the hosts file; nothing leaves the machine.
  std::vector<std::string> v4 = LookupIPV4(net::SystemResolver(), "localhost");
  // Must be an assertion that stops the test, since front() on an empty vector is undefined.
  ASSERT_FALSE(v4.empty());
  EXPECT_EQ(v4.front(), "127.0.0.1");
}

TEST(LookupSRVTest, BuildsTheNameAndSortsAsText) {
  FakeResolver r;
  // The fields are Target, Port, Priority and Weight, listed out of order so that the sort has
  // work to do.
  r.srv["_etcd._tcp.example.test"] = {
      {"b.example.test.", 80, 1, 1},
      {"a.example.test.", 80, 2, 5},
      {"a.example.test.", 10000, 9, 9},
      {"a.example.test.", 80, 10, 5},
  };
  r.srv["plain.test"] = {{"x.", 1, 2, 3}};
  auto got = LookupSRV(r, "etcd", "tcp", "example.test");
  ASSERT_EQ(got.size(), 4u);
  // "a.example.test.10000..." < "a.example.test.80105" < "a.example.test.8025" < "b..."
  EXPECT_EQ(got[0].Port, 10000);
  EXPECT_EQ(got[1].Priority, 10);
  EXPECT_EQ(got[2].Priority, 2);
  EXPECT_EQ(got[3].Target, "b.example.test.");

  auto plain = LookupSRV(r, "", "", "plain.test");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Weight, 3);
  EXPECT_TRUE(LookupSRV(r, "ldap", "udp", "nowhere.test").empty());
  // The order of the log also proves that a name with no records was really asked for, and that an
  // empty service and proto add no prefix.
  EXPECT_EQ(r.srv_queries, (std::vector<std::string>{"_etcd._tcp.example.test", "plain.test",
                                                     "_ldap._udp.nowhere.test"}));
}

TEST(LookupIfaceTest, LoopbackAddresses) {
  EXPECT_EQ(LookupIfaceIPV4("lo"), "127.0.0.1");
  // ::1 is on lo unless IPv6 is switched off on this machine.
  std::string v6 = LookupIfaceIPV6("lo");
  EXPECT_TRUE(v6 == "::1" || v6 == "<nil>") << v6;
}

// An unknown or empty name gives "", which callers can tell from the "<nil>" of an existing
// interface.
TEST(LookupIfaceTest, MissingInterfaceGivesEmptyText) {
  EXPECT_EQ(LookupIfaceIPV4("quillet-none0"), "");
  EXPECT_EQ(LookupIfaceIPV6("quillet-none0"), "");
  EXPECT_EQ(LookupIfaceIPV4(""), "");
}

TEST(LookupIfaceTest, InterfaceWithoutAnAddressOfTheFamilyGivesNil) {
  // Look for an interface on this machine that lacks IPv4 or IPv6 addresses
  // (commonly a tunnel or an IPv6-less link); skip when every one has both.
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::map<std::string, std::pair<bool, bool>> families;  // name -> (v4, v6)
  for (auto* p = list; p != nullptr; p = p->ifa_next) {
    // Alias labels such as "eth0:1" are not interfaces of their own, so they get no entry in the
    // map.
    if (p->ifa_name == nullptr || std::string(p->ifa_name).find(':') != std::string::npos) {
      continue;
    }
    // The entry is created before the address is looked at, so an interface with no address at all
    // is still recorded as lacking both families.
    auto& f = families[p->ifa_name];
    if (p->ifa_addr == nullptr) continue;
    if (p->ifa_addr->sa_family == AF_INET) f.first = true;
    if (p->ifa_addr->sa_family == AF_INET6) f.second = true;
  }
  freeifaddrs(list);
  bool checked = false;
  for (const auto& [name, f] : families) {
    // An interface can vanish after the listing; the lookup would then give "" rather than
    // "<nil>".
    if (if_nametoindex(name.c_str()) == 0) continue;
    if (!f.first) {
      EXPECT_EQ(LookupIfaceIPV4(name), "<nil>") << name;
      checked = true;
    }
    if (!f.second) {
      EXPECT_EQ(LookupIfaceIPV6(name), "<nil>") << name;
      checked = true;
    }
  }
  // Reports a skip so that a run which compared nothing does not count as a pass.
  if (!checked) GTEST_SKIP() << "every interface has both IPv4 and IPv6 addresses";
}

}  // namespace
}  // namespace quillet::resource::template_

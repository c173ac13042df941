#include "backends/etcd/connection.h"

#include <gtest/gtest.h>

namespace quillet::backends::etcd {
namespace {

TEST(ParseEndpoint, AcceptsTheNodeForms) {
  struct Case {
    const char* node;
    const char* target;
    bool secure;
  } cases[] = {
      {"http://127.0.0.1:2379", "127.0.0.1:2379", false},
      {"https://etcd.local:2379", "etcd.local:2379", true},
      {"http://127.0.0.1:2379/", "127.0.0.1:2379", false},
      {"127.0.0.1:4001", "127.0.0.1:4001", false},
      {"http://[::1]:2379", "[::1]:2379", false},
      {"unix:///run/etcd.sock", "unix:/run/etcd.sock", false},
      {"unixs:///run/etcd.sock", "unix:/run/etcd.sock", true},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.node);
    ASSERT_TRUE(ep.ok()) << c.node << ": " << ep.error().message();
    EXPECT_EQ(ep->target, c.target) << c.node;
    EXPECT_EQ(ep->secure_scheme, c.secure) << c.node;
  }
}

TEST(ParseEndpoint, RejectsBrokenNodes) {
  struct Case {
    const char* node;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1", R"(etcdclient: invalid endpoint "http://127.0.0.1": missing port)"},
      {"http://", R"(etcdclient: invalid endpoint "http://": missing host)"},
      {"http://:2379", R"(etcdclient: invalid endpoint "http://:2379": missing host)"},
      {"http://[::1]", R"(etcdclient: invalid endpoint "http://[::1]": missing port)"},
      {"http://h:23x", R"(etcdclient: invalid endpoint "http://h:23x": bad port)"},
      {"ftp://h:1", R"(etcdclient: invalid endpoint "ftp://h:1": unsupported scheme "ftp")"},
      {"", R"(etcdclient: invalid endpoint "": missing host)"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.node);
    ASSERT_FALSE(ep.ok()) << c.node;
    EXPECT_EQ(ep.error().message(), c.error);
  }
}

TEST(PrefixRangeEnd, CoversEveryKeyWithThePrefix) {
  EXPECT_EQ(PrefixRangeEnd("/app"), "/apq");
  EXPECT_EQ(PrefixRangeEnd("/app/"), "/app0");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixRangeEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
}

TEST(StatusText, KeepsEtcdMessagesAndNamesTheRest) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")),
            "context deadline exceeded");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "etcdserver: mvcc: required revision has been compacted")),
            "etcdserver: mvcc: required revision has been compacted");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed")),
            "rpc error: code = Unavailable desc = Socket closed");
}

TEST(IsTokenRejected, OnlyTokenErrors) {
  EXPECT_TRUE(IsTokenRejected(
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token")));
  EXPECT_TRUE(IsTokenRejected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           "etcdserver: revision of auth store is old")));
  EXPECT_FALSE(IsTokenRejected(
      grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                   "etcdserver: authentication failed, invalid user ID or password")));
  EXPECT_FALSE(IsTokenRejected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")));
  // As a watch's cancel reason.
  EXPECT_TRUE(IsTokenRejected(
      std::string_view("rpc error: code = Unauthenticated desc = etcdserver: invalid auth token")));
  EXPECT_FALSE(IsTokenRejected(std::string_view("etcdserver: permission denied")));
}

}  // namespace
}  // namespace quillet::backends::etcd

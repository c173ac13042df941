// The etcd backend against failing servers, several members, user
// authentication and TLS.
#include "backends/etcd/tls.h"
#include "fixture.h"

namespace quillet::backends::etcd {
namespace {

// Calls the etcd client directly while servers stop, lose their data, drop out of a cluster, or
// demand a password or certificates. The watch tests share one path: FirstIndex makes a call with
// index 0 and yields the index it returns, a BackgroundWatch then waits from that index, the
// cluster is disturbed, and a put should wake the waiting call. Where the exact result matters, it
// is compared with the cluster's own revision. If its call fails, FirstIndex records a test
// failure and returns 0, and the calling test goes on.
uint64_t FirstIndex(Client& client, const std::vector<std::string>& keys) {
  BackgroundWatch first(client, keys, 0);
  auto r = first.Get(5s);
  EXPECT_TRUE(r && r->ok()) << "first call did not return";
  return r && r->ok() ? **r : 0;
}

TEST(EtcdFaults, ConstructorErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::string ca;
    std::string want;
  } cases[] = {
      {"no nodes", {}, "", "etcdclient: no available endpoints"},
      {"bad node",
       {"http://127.0.0.1"},
       "",
       R"(etcdclient: invalid endpoint "http://127.0.0.1": missing port)"},
      {"unreadable CA file",
       {"http://127.0.0.1:1"},
       "/nonexistent/ca.pem",
       "open /nonexistent/ca.pem: no such file or directory"},
  };
  // The last case has a well-formed endpoint as well as the unreadable CA file, and expects the
  // file's error rather than one about connecting.
  for (const auto& c : cases) {
    // The CA path is the fourth argument. The false and the two empty strings at the end mean that
    // no user logs in.
    auto client = NewEtcdClient(c.nodes, "", "", c.ca, false, "", "");
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }
}

TEST(EtcdFaults, NoReachableEndpointFailsWithinTheDialTimeout) {
  const int port = testsupport::FreePort();  // nothing listens there
  ConnectionOptions options;
  options.endpoints = {{"127.0.0.1:" + std::to_string(port), false}};
  // One second to dial against the 5 s checked below leaves room for a slow machine, yet still
  // catches a constructor that keeps on trying.
  options.dial_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto client = NewEtcdClient(options);
  ASSERT_FALSE(client.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Only a part of the message is compared, the part that names the endpoint tried, so further
  // detail around it is allowed.
  EXPECT_NE(client.error().message().find("etcdclient: cannot connect to any endpoint (127.0.0.1:" +
                                          std::to_string(port) + ")"),
            std::string::npos)
      << client.error().message();
}

TEST(EtcdFaults, ReadsFailCleanlyWhileTheServerIsDown) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto client = Connect(cluster.Endpoints());
  ASSERT_NE(client, nullptr);
  cluster.Stop(0);
  auto start = std::chrono::steady_clock::now();
  // The client was connected before the stop, so this read meets a lost connection. It has to
  // return an error within the limit instead of waiting for the server to come back.
  auto got = client->GetValues({"/a"});
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(cluster.Start(0));
  ASSERT_TRUE(cluster.Put("/a", "back"));
  // The same client is used again without being rebuilt. Reads are repeated because its connection
  // may take a moment to recover.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto r = client->GetValues({"/a"});
        return r.ok() && *r == ValueMap{{"/a", "back"}};
      },
      5s));
}

TEST(EtcdFaults, WatchesResumeAfterTheServerRestarts) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto client = Connect(cluster.Endpoints());
  ASSERT_NE(client, nullptr);
  const uint64_t rev = FirstIndex(*client, {"/r/key"});
  // Declared after the client, so it is destroyed first: its destructor stops and joins the call
  // while the client it refers to is still alive.
  BackgroundWatch waiting(*client, {"/r/key"}, rev);

  cluster.Stop(0);
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(cluster.Start(0));
  // A wait of zero only looks: neither the outage nor the restart may have ended the call, since
  // the key has not changed.
  EXPECT_FALSE(waiting.Returned(0ms));
  ASSERT_TRUE(cluster.Put("/r/key", "after restart"));
  const auto changed = std::chrono::steady_clock::now();
  auto r = waiting.Get(3s);
  ASSERT_TRUE(r && r->ok()) << "the change after the restart was not seen within 3 s";
  // The put is the last write, so the index returned has to be the store's current revision.
  EXPECT_EQ(**r, static_cast<uint64_t>(cluster.Revision()));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  auto values = client->GetValues({"/r/key"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (ValueMap{{"/r/key", "after restart"}}));
}

// The cluster is re-created (its data lost): its store revision starts
// again at 1, below what the watches had seen. Every resource reads again
// from the new cluster, whether it was waiting then or not, and watches go
// on from the new cluster's revision.
TEST(EtcdFaults, ARecreatedClusterIsReadAgainAndWatchedFromItsRevision) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  // Ten puts lift the old store's revision well above what a single put reaches in the new one.
  // Counting these puts alone, from a start at 1, that is 11 against 2.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cluster.Put("/c/key", "old " + std::to_string(i)));
  auto client = Connect(cluster.Endpoints());
  ASSERT_NE(client, nullptr);
  const uint64_t rev = FirstIndex(*client, {"/c/key"});
  // Taken from the old cluster for a key that is never put, and kept until after the re-creation
  // to play the resource that was not waiting.
  const uint64_t other = FirstIndex(*client, {"/c/other"});
  BackgroundWatch waiting(*client, {"/c/key"}, rev);

  cluster.Stop(0);
  cluster.Wipe(0);
  ASSERT_TRUE(cluster.Start(0));
  ASSERT_TRUE(cluster.Put("/c/key", "new"));
  // Checks the premise of the test: if the new store had already passed rev, an ordinary
  // comparison of revisions would be enough to wake the call.
  ASSERT_LT(cluster.Revision(), static_cast<int64_t>(rev));

  // The index it returns belongs to the new cluster, and the last watch below starts from it.
  auto r = waiting.Get(10s);
  ASSERT_TRUE(r && r->ok()) << "the waiting call did not return";
  auto values = client->GetValues({"/c/key"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (ValueMap{{"/c/key", "new"}}));

  // A resource that was not waiting then returns at once with its old index.
  BackgroundWatch late(*client, {"/c/other"}, other);
  EXPECT_TRUE(late.Returned(5s));

  // The next change in the new cluster, far below the old revision, wakes.
  BackgroundWatch next(*client, {"/c/key"}, **r);
  // Nothing has changed since that index, so the call must stay pending. Returning here would mean
  // that the client keeps waking its callers after a re-creation.
  EXPECT_FALSE(next.Returned(300ms));
  ASSERT_TRUE(cluster.Put("/c/key", "newer"));
  auto n = next.Get(5s);
  ASSERT_TRUE(n && n->ok()) << "a change in the new cluster was not seen";
  // Both indexes come from the new store, so they can be compared again.
  EXPECT_GT(**n, **r);
}

TEST(EtcdFaults, ReadsAndWatchesGoOnWhenAMemberDies) {
  // With three members the two that remain are still a majority, so the cluster goes on taking
  // reads and writes after one is stopped.
  etcdtest::EtcdCluster cluster({.members = 3});
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/m/key", "1"));
  auto client = Connect(cluster.Endpoints());
  ASSERT_NE(client, nullptr);
  const uint64_t rev = FirstIndex(*client, {"/m/key"});
  BackgroundWatch waiting(*client, {"/m/key"}, rev);

  cluster.Stop(0);  // the client dialled the first endpoint
  // One attempt only, with no polling: the move to another member has to happen inside this call.
  auto got = client->GetValues({"/m/key"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/m/key", "1"}}));

  ASSERT_TRUE(cluster.Put("/m/key", "2"));
  // The same pending call, begun before the member died, must deliver the change.
  auto r = waiting.Get(5s);
  ASSERT_TRUE(r && r->ok()) << "the watch did not move to another member";
  EXPECT_EQ(**r, static_cast<uint64_t>(cluster.Revision()));
  got = client->GetValues({"/m/key"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/m/key", "2"}}));
}

TEST(EtcdAuth, WrongPasswordFailsAndExpiredTokensAreRenewed) {
  // Tokens last one second, so each sleep of 2500 ms below outlives them.
  etcdtest::EtcdCluster cluster({.auth = true, .auth_token_ttl = 1});
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/auth/a", "1"));

  // A wrong password is reported when the client is made, while a client without a user is made
  // without error and refused only when it reads.
  auto bad = NewEtcdClient(cluster.Endpoints(), "", "", "", true, "root", "wrong");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "etcdserver: authentication failed, invalid user ID or password");
  auto anonymous = Connect(cluster.Endpoints());
  ASSERT_NE(anonymous, nullptr);
  EXPECT_FALSE(anonymous->GetValues({"/auth"}).ok());

  auto client = NewEtcdClient(cluster.Endpoints(), "", "", "", true, "root",
                              etcdtest::EtcdCluster::kRootPassword);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Refers to the client held by the result above, which must therefore outlive every use of c.
  auto& c = **client;
  ASSERT_TRUE(c.GetValues({"/auth"}).ok());
  const uint64_t rev = FirstIndex(c, {"/auth/a"});

  std::this_thread::sleep_for(2500ms);  // the token has expired
  auto got = c.GetValues({"/auth"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/auth/a", "1"}}));

  // The read above may have renewed the token, so it has to expire once more before the watch is
  // tried.
  std::this_thread::sleep_for(2500ms);
  // A new key needs a new watch, which the server checks against the
  // stream's (expired) token.
  const uint64_t rev_b = FirstIndex(c, {"/auth/b"});
  // Nothing was written between the two calls, so equal indexes are fine; a smaller one would be a
  // step back.
  EXPECT_GE(rev_b, rev);
  // Waits on an old key and the new one together; the put on /auth/b alone has to wake it.
  BackgroundWatch waiting(c, {"/auth/a", "/auth/b"}, rev_b);
  ASSERT_TRUE(cluster.Put("/auth/b", "2"));
  auto r = waiting.Get(4s);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, static_cast<uint64_t>(cluster.Revision()));
}

TEST(EtcdTls, ConnectsWithTheConfiguredCertificates) {
  etcdtest::EtcdCluster cluster({.tls = true});
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/tls/a", "1"));
  const auto& f = cluster.tls();
  const std::string port = std::to_string(cluster.ClientPort(0));

  struct Case {
    const char* name;
    std::string node, cert, key, ca;
    bool ok;
  } cases[] = {
      {"CA and client pair", "https://127.0.0.1:" + port, f.client_cert, f.client_key, f.ca_cert,
       true},
      // Configured TLS is used whatever the scheme says.
      {"http scheme with TLS files", "http://127.0.0.1:" + port, f.client_cert, f.client_key,
       f.ca_cert, true},
      {"server wants a client certificate", "https://127.0.0.1:" + port, "", "", f.ca_cert, false},
      {"server certificate not trusted", "https://127.0.0.1:" + port, f.client_cert, f.client_key,
       "", false},
      {"plain text to a TLS port", "http://127.0.0.1:" + port, "", "", "", false},
  };
  // Each case passes through the same steps as a configured client: parse the endpoint, load the
  // files, connect, read and watch.
  for (const auto& c : cases) {
    ConnectionOptions options;
    auto ep = ParseEndpoint(c.node);
    ASSERT_TRUE(ep.ok());
    options.endpoints = {*ep};
    auto tls = LoadTlsSettings(c.cert, c.key, c.ca);
    ASSERT_TRUE(tls.ok()) << c.name << ": " << tls.error().message();
    options.tls = *tls;
    // Keeps the cases that are meant to fail from holding up the test for long.
    options.dial_timeout = 2s;
    auto client = NewEtcdClient(options);
    if (!c.ok) {
      // A refused connection may show when the client is made or only at the first read, so a
      // failure at either point counts. The && keeps the client from being used when there is
      // none.
      EXPECT_FALSE(client.ok() && (*client)->GetValues({"/tls"}).ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
    auto got = (*client)->GetValues({"/tls"});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (ValueMap{{"/tls/a", "1"}})) << c.name;
    // A watch is a separate call from the read above, so it is tried over TLS too.
    EXPECT_GT(FirstIndex(**client, {"/tls/a"}), 0u) << c.name;
  }
}

TEST(EtcdTls, SettingsFromFiles) {
  testsupport::TempDir dir;
  etcdtest::TlsFiles f;
  // An empty string from MakeTlsFiles means success; otherwise the text is shown as the reason.
  ASSERT_EQ(etcdtest::MakeTlsFiles(dir.path(), &f), "");
  // Despite its name the file has text in it, but no PEM block.
  const std::string no_pem = dir.Join("empty.pem");
  testsupport::WriteFile(no_pem, "not a certificate\n");
  const std::string mixed = dir.Join("mixed.pem");
  // A private key, a block that cannot be decoded and one good CA certificate, in that order. The
  // good one comes last, so giving up at the first unusable block would find 0 roots instead of
  // the 1 expected.
  testsupport::WriteFile(mixed,
                         testsupport::ReadFile(f.client_key) +
                             "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" +
                             testsupport::ReadFile(f.ca_cert));

  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string error;  // "" for success
    bool enabled;
    int roots;  // certificates in the trusted roots
    bool pair;
  } cases[] = {
      {"nothing", "", "", "", "", false, 0, false},
      {"CA only", "", "", f.ca_cert, "", true, 1, false},
      {"CA without any certificate still turns TLS on", "", "", no_pem, "", true, 0, false},
      {"keys and broken blocks are skipped", "", "", mixed, "", true, 1, false},
      {"certificate without key is ignored", f.client_cert, "", "", "", false, 0, false},
      {"key without certificate is ignored", "", f.client_key, "", "", false, 0, false},
      {"pair alone turns TLS on", f.client_cert, f.client_key, "", "", true, 0, true},
      {"pair that does not belong together", f.client_cert, f.server_key, "",
       "tls: private key does not match public key", false, 0, false},
      {"certificate file without PEM", no_pem, f.client_key, "",
       "tls: failed to find any PEM data in certificate input", false, 0, false},
      {"missing key file", f.client_cert, dir.Join("none.key"), "",
       "open " + dir.Join("none.key") + ": no such file or directory", false, 0, false},
  };
  for (const auto& c : cases) {
    auto got = LoadTlsSettings(c.cert, c.key, c.ca);
    // For a case that expects an error only the message is compared; its enabled, roots and pair
    // values are never looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->enabled, c.enabled) << c.name;
    int roots = 0;
    // Counts the certificates that can really be used, not the blocks in the file. That is how TLS
    // can be on with 0 roots for a CA file that holds none.
    UsableCertificates(got->root_certs, &roots);
    EXPECT_EQ(roots, c.roots) << c.name;
    // Both halves must be there to count as a pair, so a certificate or key given alone has to
    // leave this false.
    EXPECT_EQ(!got->cert_chain.empty() && !got->private_key.empty(), c.pair) << c.name;
  }
}

}  // namespace
}  // namespace quillet::backends::etcd

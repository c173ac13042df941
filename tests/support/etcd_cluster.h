// Real etcd servers for tests and benchmarks.
//
// EtcdCluster starts one or more etcd members (the Debian etcd-server
// binary) on free loopback ports with data directories in a temporary
// directory, waits until the cluster answers reads, and kills every member
// when it goes away, also when a test fails half-way. Options add user
// authentication (a root user with a password, optionally short-lived
// simple tokens) and TLS on the client port with certificates made by
// openssl for the occasion, client certificates required.
//
// The admin calls (Put, Delete, Compact, Revision) go straight to the
// cluster over gRPC as root, independently of the client under test.
// Not thread-safe: one test thread drives a cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace etcdtest {

struct ClusterOptions {
  int members = 1;
  bool tls = false;
  bool auth = false;
  int auth_token_ttl = 0;                    // seconds; 0 keeps etcd's default
  std::vector<std::string> extra_args = {};  // more etcd flags for every member
};

// PEM files made by openssl: a CA, a server certificate for 127.0.0.1 and
// localhost, and a client certificate, all signed by the CA.
struct TlsFiles {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};
// Writes the files into dir; "" on success, else what went wrong.
std::string MakeTlsFiles(const std::string& dir, TlsFiles* files);

// The whole answer (status line, headers, body) of GET /metrics from a
// plain-HTTP etcd client port on 127.0.0.1; "" when nothing answers.
std::string ScrapeMetrics(int port);

class EtcdCluster {
 public:
  static constexpr const char* kRootPassword = "quillet-test-root";

  explicit EtcdCluster(ClusterOptions options = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Whether start-up worked; error() says why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int size() const { return static_cast<int>(members_.size()); }
  // "http://127.0.0.1:<port>" (https with TLS) of member i, or of all.
  std::string Endpoint(int i) const;
  std::vector<std::string> Endpoints() const;
  int ClientPort(int i) const;
  const TlsFiles& tls() const { return tls_; }
  const std::string& dir() const { return dir_.path(); }

  // Kills member i (SIGKILL) and starts it again on its data and ports.
  void Stop(int i);
  bool Start(int i);  // waits until it answers reads
  // Deletes the data of stopped member i: started again, a single member
  // makes a new cluster whose store revision begins again at 1.
  void Wipe(int i);
  bool running(int i) const;
  pid_t pid(int i) const;

  // Admin calls through any running member; false/-1 on failure.
  bool Put(const std::string& key, const std::string& value);
  // Puts many pairs in transactions of per_txn puts (etcd's default limit is
  // 128; raise it with --max-txn-ops for more).
  bool PutMany(const std::vector<std::pair<std::string, std::string>>& pairs, size_t per_txn = 128);
  bool Delete(const std::string& key);
  bool Compact(int64_t revision);
  int64_t Revision();

  // Brings etcd back to its steady state after a burst of writes, so that
  // what is measured next does not depend on how the data was loaded.
  // etcd 3.4 keeps the buffer that holds its latest writes for reads at the
  // size of the largest burst since it last found it unused, and copies it
  // whole for every read transaction, the creation of every watch
  // included: after 10,000 keys loaded at once, each watch created costs
  // etcd a quarter of a millisecond of CPU more, mostly in its collector.
  // The buffer is dropped at a commit that finds no write to the keys since
  // the commit before; two lease grants a batch interval (100 ms) apart
  // bring that about. Takes about half a second; false when etcdctl fails.
  bool SettleWrites();

  // The sum of the Prometheus samples of member i whose series begins with
  // series (a metric name, optionally with the start of its labels); -1
  // when the metrics cannot be read. Plain-HTTP clusters only.
  double Metric(int i, const std::string& series);

  // Runs etcdctl against the cluster (as root with auth, with TLS files).
  testsupport::RunResult Ctl(const std::vector<std::string>& args);

 private:
  struct Member;
  class Admin;
  std::vector<std::string> MemberArgs(int i) const;
  bool WaitReady(int i, int timeout_ms);

  ClusterOptions options_;
  testsupport::TempDir dir_;
  TlsFiles tls_;
  std::vector<std::unique_ptr<Member>> members_;
  std::unique_ptr<Admin> admin_;
  bool authOn_ = false;  // auth has been enabled: calls log in as root
  std::string error_;
};

}  // namespace etcdtest

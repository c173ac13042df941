/*
 * Runs etcd members as child processes and reaches them by two routes: gRPC calls through
 * Admin::Call and etcdctl runs through Ctl. The constructor picks the ports, starts the processes,
 * waits for each member and turns auth on last; a step that fails leaves its reason in error_. The
 * admin operations are small functions handed to Admin::Call, which finds a running member, logs
 * in if needed and retries. Both routes look at authOn_ on each call, so they switch to root once
 * it is set. Ports and data directories outlive a process, so a stopped member can come back as
 * itself.
 */
#include "etcd_cluster.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "etcdserverpb/rpc.grpc.pb.h"

namespace etcdtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Run;
using testsupport::RunResult;

std::string Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, {}, 30s);
  if (r.exit_code != 0) return "openssl failed: " + r.err + r.out;
  return "";
}

}  // namespace

// The paths are filled in first, so f names the files even when a step fails. The CA comes before
// the two leaf certificates because its key signs them; that key stays in dir and is not listed in
// f.
std::string MakeTlsFiles(const std::string& dir, TlsFiles* f) {
  f->ca_cert = dir + "/ca.crt";
  f->server_cert = dir + "/server.crt";
  f->server_key = dir + "/server.key";
  f->client_cert = dir + "/client.crt";
  f->client_key = dir + "/client.key";
  const std::string ca_key = dir + "/ca.key";
  // Each certificate gets a new key of its own. -nodes leaves the key unencrypted, so etcd and
  // gRPC can load it without a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::string err = Openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=quillet test CA",
                                  "-keyout", ca_key, "-out", f->ca_cert},
                                 ec));
  if (!err.empty()) return err;
  struct Leaf {
    std::string cert, key, cn, ext;
  };
  // Clients connect by IP address, so the server certificate has to carry that address as a
  // subject alternative name.
  const Leaf leaves[] = {
      {f->server_cert, f->server_key, "localhost",
       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n"},
      {f->client_cert, f->client_key, "root", "extendedKeyUsage=clientAuth\n"},
  };
  for (const Leaf& leaf : leaves) {
    const std::string csr = leaf.cert + ".csr", ext = leaf.cert + ".ext";
    testsupport::WriteFile(ext, leaf.ext);
    err = Openssl(with({"req", "-subj", "/CN=" + leaf.cn, "-keyout", leaf.key, "-out", csr}, ec));
    if (!err.empty()) return err;
    // Signing the first leaf creates the CA's serial file; the second leaf goes on from it.
    err = Openssl({"x509", "-req", "-days", "2", "-in", csr, "-CA", f->ca_cert, "-CAkey", ca_key,
                   "-CAcreateserial", "-extfile", ext, "-out", leaf.cert});
    if (!err.empty()) return err;
  }
  return "";
}

// A null process means the member is stopped. Name and ports are set once, so a restarted member
// is the one its peers already know.
struct EtcdCluster::Member {
  std::string name;
  int client_port = 0;
  int peer_port = 0;
  std::unique_ptr<testsupport::Subprocess> process;
};

// gRPC access to the cluster as root, trying each member in turn.
class EtcdCluster::Admin {
 public:
  explicit Admin(EtcdCluster& cluster) : cluster_(cluster) {}

  // Runs fn until it returns an OK status, for at most three rounds over the members, beginning
  // with the one that answered last. With three members and current_ 1 the order is 1, 2, 0,
  // repeated up to nine attempts. An attempt that failed here, by its deadline for instance, may
  // still have taken effect in etcd, so fn must bear being run again.
  template <typename Fn>
  bool Call(Fn fn) {
    for (int attempt = 0; attempt < 3 * cluster_.size(); ++attempt) {
      int i = (current_ + attempt) % cluster_.size();
      // A stopped member uses up an attempt but no time, so with every member down the call
      // returns false at once.
      if (!cluster_.running(i)) continue;
      auto channel = Channel(i);
      std::string token;
      // Each attempt logs in afresh and no token is kept, so a short token lifetime does not
      // matter here.
      if (cluster_.authOn_ && !Authenticate(channel, &token)) continue;
      // A ClientContext serves a single RPC, so every attempt needs a new one. The login has its
      // own context and its own 5 s.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      if (!token.empty()) ctx.AddMetadata("token", token);
      grpc::Status s = fn(channel, &ctx);
      if (s.ok()) {
        current_ = i;
        return true;
      }
      lastError_ = s.error_message();
      // Gives the cluster a moment, for example to elect a leader, before the next member is
      // asked.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  const std::string& last_error() const { return lastError_; }

 private:
  // Creating a channel does not wait for a connection; an unreachable member shows up as a failed
  // status on the first RPC. gRPC wants the PEM text itself rather than paths, hence the file
  // reads.
  std::shared_ptr<grpc::Channel> Channel(int i) {
    auto target = "127.0.0.1:" + std::to_string(cluster_.ClientPort(i));
    if (!cluster_.options_.tls) {
      return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = testsupport::ReadFile(cluster_.tls_.ca_cert);
    ssl.pem_cert_chain = testsupport::ReadFile(cluster_.tls_.client_cert);
    ssl.pem_private_key = testsupport::ReadFile(cluster_.tls_.client_key);
    return grpc::CreateChannel(target, grpc::SslCredentials(ssl));
  }

  bool Authenticate(const std::shared_ptr<grpc::Channel>& channel, std::string* token) {
    auto stub = etcdserverpb::Auth::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    etcdserverpb::AuthenticateRequest req;
    req.set_name("root");
    req.set_password(kRootPassword);
    etcdserverpb::AuthenticateResponse resp;
    grpc::Status s = stub->Authenticate(&ctx, req, &resp);
    if (!s.ok()) {
      lastError_ = s.error_message();
      return false;
    }
    *token = resp.token();
    return true;
  }

  EtcdCluster& cluster_;
  // Changes only when a call succeeds, so the order of attempts stays fixed within one call.
  int current_ = 0;
  std::string lastError_;
};

// Never throws for a failed step of etcd or openssl: it sets error_ and returns, and the
// destructor cleans up whatever was started. After a certificate failure there are no members, so
// size() is 0 and admin calls return false without an attempt.
EtcdCluster::EtcdCluster(ClusterOptions options) : options_(options) {
  admin_ = std::make_unique<Admin>(*this);
  if (options_.tls) {
    error_ = MakeTlsFiles(dir_.path(), &tls_);
    if (!error_.empty()) return;
  }
  // All ports must be known before the first process starts, because MemberArgs lists every peer
  // in --initial-cluster.
  for (int i = 0; i < options_.members; ++i) {
    auto m = std::make_unique<Member>();
    m->name = "m" + std::to_string(i);
    m->client_port = testsupport::FreePort();
    m->peer_port = testsupport::FreePort();
    members_.push_back(std::move(m));
  }
  // Every member is started before any is waited for. Reads need a leader, and a leader needs a
  // majority, so waiting for the first of three alone would run into the timeout.
  for (int i = 0; i < size(); ++i) {
    members_[i]->process = std::make_unique<testsupport::Subprocess>(MemberArgs(i));
  }
  for (int i = 0; i < size(); ++i) {
    if (!WaitReady(i, 20000)) {
      error_ =
          "etcd member " + std::to_string(i) + " did not start: " + members_[i]->process->Stderr();
      return;
    }
  }
  // The order matters: etcd refuses to enable auth while there is no root user.
  if (options_.auth) {
    const std::vector<std::vector<std::string>> steps = {
        {"user", "add", "root", std::string("--new-user-password=") + kRootPassword},
        {"auth", "enable"},
    };
    for (const auto& step : steps) {
      RunResult r = Ctl(step);
      if (r.exit_code != 0) {
        error_ = "etcdctl " + step[0] + " " + step[1] + " failed: " + r.err + r.out;
        return;
      }
    }
    // Set only after both steps, since until then Ctl has to run without --user and Admin without
    // a login.
    authOn_ = true;
  }
}

// Kills the servers before the members of this object are destroyed, so none is still writing when
// dir_ removes the data.
EtcdCluster::~EtcdCluster() {
  for (auto& m : members_) m->process.reset();
}

std::vector<std::string> EtcdCluster::MemberArgs(int i) const {
  const Member& m = *members_[i];
  const std::string scheme = options_.tls ? "https" : "http";
  const std::string client_url = scheme + "://127.0.0.1:" + std::to_string(m.client_port);
  // Traffic between members stays plain HTTP even with TLS on; the certificates serve the client
  // port only.
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(m.peer_port);
  std::string initial;
  // Every member gets the same list, itself included, in the form m0=URL,m1=URL.
  for (const auto& other : members_) {
    if (!initial.empty()) initial += ",";
    initial += other->name + "=http://127.0.0.1:" + std::to_string(other->peer_port);
  }
  // The same arguments serve a first start and a restart: etcd ignores the initial cluster flags
  // once the data directory holds a member. The token comes from member 0's peer port, so all
  // members of one cluster agree on it. The heartbeat and election times are half of etcd's
  // defaults, which shortens the wait for a new leader.
  std::vector<std::string> argv = {
      "/usr/bin/etcd",
      "--name=" + m.name,
      "--data-dir=" + dir_.path() + "/" + m.name,
      "--listen-client-urls=" + client_url,
      "--advertise-client-urls=" + client_url,
      "--listen-peer-urls=" + peer_url,
      "--initial-advertise-peer-urls=" + peer_url,
      "--initial-cluster=" + initial,
      "--initial-cluster-state=new",
      "--initial-cluster-token=quillet-test-" + std::to_string(members_[0]->peer_port),
      "--heartbeat-interval=50",
      "--election-timeout=500",
      "--logger=zap",
      "--log-level=warn",
  };
  if (options_.tls) {
    argv.push_back("--cert-file=" + tls_.server_cert);
    argv.push_back("--key-file=" + tls_.server_key);
    argv.push_back("--trusted-ca-file=" + tls_.ca_cert);
    argv.push_back("--client-cert-auth");
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  if (options_.auth_token_ttl > 0) {
    argv.push_back("--auth-token=simple");
    argv.push_back("--auth-token-ttl=" + std::to_string(options_.auth_token_ttl));
  }
  return argv;
}

std::string EtcdCluster::Endpoint(int i) const {
  return std::string(options_.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(ClientPort(i));
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (int i = 0; i < size(); ++i) out.push_back(Endpoint(i));
  return out;
}

int EtcdCluster::ClientPort(int i) const { return members_[i]->client_port; }

bool EtcdCluster::running(int i) const {
  return members_[i]->process && members_[i]->process->running();
}

// Gives -1 only after Stop; a member that exited by itself keeps its Subprocess object.
pid_t EtcdCluster::pid(int i) const {
  return members_[i]->process ? members_[i]->process->pid() : -1;
}

// Destroying the Subprocess kills the process and waits for it, so it is gone when this returns.
void EtcdCluster::Stop(int i) { members_[i]->process.reset(); }

void EtcdCluster::Wipe(int i) {
  std::error_code ec;
  std::filesystem::remove_all(dir_.Join(members_[i]->name), ec);
}

// A new process is made only when there is none. For a member that exited by itself, call Stop
// first to drop the old object.
bool EtcdCluster::Start(int i) {
  if (!members_[i]->process) {
    members_[i]->process = std::make_unique<testsupport::Subprocess>(MemberArgs(i));
  }
  return WaitReady(i, 20000);
}

// The port and the read each get the full timeout, so 20000 can mean a wait of about 40 s.
bool EtcdCluster::WaitReady(int i, int timeout_ms) {
  if (!testsupport::WaitForPort(ClientPort(i), std::chrono::milliseconds(timeout_ms))) {
    return false;
  }
  // A member answers linearizable reads once the cluster has a leader. With
  // auth not yet enabled any client may read; with it, Admin logs in.
  return testsupport::Eventually(
      [&] {
        if (!running(i)) return false;
        return admin_->Call([](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
          // The key need not exist: an empty range is still an OK answer.
          etcdserverpb::RangeRequest req;
          req.set_key("/");
          req.set_limit(1);
          etcdserverpb::RangeResponse resp;
          return etcdserverpb::KV::NewStub(ch)->Range(ctx, req, &resp);
        });
      },
      std::chrono::milliseconds(timeout_ms));
}

bool EtcdCluster::Put(const std::string& key, const std::string& value) {
  return PutMany({{key, value}});
}

// Each transaction is atomic, the whole list is not: after a false return, earlier batches stay
// written. 300 pairs at 128 per transaction go out as 128, 128 and 44. An empty list returns true
// without a call, and a per_txn of 0 counts as 1. etcd rejects a transaction that puts the same
// key twice.
bool EtcdCluster::PutMany(const std::vector<std::pair<std::string, std::string>>& pairs,
                          size_t per_txn) {
  const size_t kMaxOps = std::max<size_t>(per_txn, 1);
  for (size_t start = 0; start < pairs.size(); start += kMaxOps) {
    etcdserverpb::TxnRequest txn;
    for (size_t i = start; i < std::min(pairs.size(), start + kMaxOps); ++i) {
      // With no compare in the transaction, etcd takes the success branch.
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(pairs[i].first);
      put->set_value(pairs[i].second);
    }
    bool ok = admin_->Call([&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
      etcdserverpb::TxnResponse resp;
      return etcdserverpb::KV::NewStub(ch)->Txn(ctx, txn, &resp);
    });
    if (!ok) return false;
  }
  return true;
}

// Removes this exact key, as no range end is set. A key that does not exist also gives true.
bool EtcdCluster::Delete(const std::string& key) {
  return admin_->Call([&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
    etcdserverpb::DeleteRangeRequest req;
    req.set_key(key);
    etcdserverpb::DeleteRangeResponse resp;
    return etcdserverpb::KV::NewStub(ch)->DeleteRange(ctx, req, &resp);
  });
}

bool EtcdCluster::Compact(int64_t revision) {
  return admin_->Call([&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
    etcdserverpb::CompactionRequest req;
    req.set_revision(revision);
    // Makes etcd answer only after the old revisions are gone from its database, not merely marked
    // as compacted.
    req.set_physical(true);
    etcdserverpb::CompactionResponse resp;
    return etcdserverpb::KV::NewStub(ch)->Compact(ctx, req, &resp);
  });
}

// Every etcd answer carries the store revision in its header, so a read of any key will do,
// present or not. rev stays -1 unless an attempt succeeds.
int64_t EtcdCluster::Revision() {
  int64_t rev = -1;
  admin_->Call([&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
    etcdserverpb::RangeRequest req;
    req.set_key("/");
    req.set_limit(1);
    etcdserverpb::RangeResponse resp;
    grpc::Status s = etcdserverpb::KV::NewStub(ch)->Range(ctx, req, &resp);
    if (s.ok()) rev = resp.header().revision();
    return s;
  });
  return rev;
}

std::string ScrapeMetrics(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The limit holds for each read, not for the whole answer; when it expires, the loop ends with
  // what has arrived.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string body;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, so end of file marks the
    // end of the body.
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return body;
}

// Two samples of one metric with values 2 and 3 give 5. No matching line gives 0, which differs
// from the -1 of a failed scrape. The match is a plain prefix, so a longer metric name that begins
// with series is added too.
double EtcdCluster::Metric(int i, const std::string& series) {
  const std::string body = ScrapeMetrics(ClientPort(i));
  if (body.rfind("HTTP/1.", 0) != 0) return -1;
  double sum = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + pos, end - pos);
    pos = end + 1;
    if (line.rfind(series, 0) != 0) continue;
    // Label values may contain spaces, so the value is what follows the last one.
    size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    sum += std::stod(std::string(line.substr(space + 1)));
  }
  return sum;
}

RunResult EtcdCluster::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/etcdctl"};
  std::string eps;
  for (int i = 0; i < size(); ++i) {
    // Leaves out stopped members, so etcdctl does not spend its time on dead endpoints.
    if (!running(i)) continue;
    if (!eps.empty()) eps += ",";
    eps += Endpoint(i);
  }
  argv.push_back("--endpoints=" + eps);
  if (options_.tls) {
    argv.push_back("--cacert=" + tls_.ca_cert);
    argv.push_back("--cert=" + tls_.client_cert);
    argv.push_back("--key=" + tls_.client_key);
  }
  if (authOn_) {
    argv.push_back(std::string("--user=root:") + kRootPassword);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions opts;
  opts.env = {"ETCDCTL_API=3"};
  return Run(argv, opts, 30s);
}

bool EtcdCluster::SettleWrites() {
  std::vector<std::string> leases;
  for (int i = 0; i < 2; ++i) {
    // 150 ms is longer than the 100 ms batch interval, so the two grants fall into different
    // commits.
    if (i > 0) std::this_thread::sleep_for(150ms);
    RunResult r = Ctl({"lease", "grant", "60"});
    // "lease 694d77aa9e38260f granted with TTL(60s)"
    std::istringstream words(r.out);
    std::string word, id;
    if (r.exit_code != 0 || !(words >> word >> id) || word != "lease") return false;
    leases.push_back(id);
  }
  // Lets the commit with the second grant pass before the leases are revoked. A lease left behind
  // by an early return runs out after its 60 s.
  std::this_thread::sleep_for(150ms);
  // A revocation writes no key either.
  for (const auto& id : leases) {
    if (Ctl({"lease", "revoke", id}).exit_code != 0) return false;
  }
  return true;
}

}  // namespace etcdtest

#include "zookeeper_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

void Check(int rc, const std::string& what) {
  if (rc != ZOK) throw std::runtime_error(what + ": " + zerror(rc));
}

void DeleteTree(zhandle_t* zh, const std::string& path) {
  String_vector children{0, nullptr};
  int rc = zoo_get_children(zh, path.c_str(), 0, &children);
  if (rc == ZNONODE) return;
  Check(rc, "get children " + path);
  for (int i = 0; i < children.count; ++i) {
    DeleteTree(zh, (path == "/" ? "/" : path + "/") + children.data[i]);
  }
  deallocate_String_vector(&children);
  if (path == "/" || path == "/zookeeper") return;
  rc = zoo_delete(zh, path.c_str(), -1);
  if (rc != ZNONODE) Check(rc, "delete " + path);
}

}  // namespace

ZooKeeperServer::ZooKeeperServer() : port_(FreePort()) {
  zoo_set_debug_level(static_cast<ZooLogLevel>(0));  // the helpers' own session stays quiet
  WriteFile(dir_.Join("zoo.cfg"),
            "tickTime=200\n"
            "initLimit=10\n"
            "syncLimit=5\n"
            "dataDir=" +
                dir_.Join("data") + "\n" + "clientPort=" + std::to_string(port_) + "\n" +
                "clientPortAddress=127.0.0.1\n"
                "admin.enableServer=false\n"
                "maxClientCnxns=0\n"
                "minSessionTimeout=400\n"
                "maxSessionTimeout=20000\n"
                "4lw.commands.whitelist=wchs\n");
  Start();
}

ZooKeeperServer::~ZooKeeperServer() {
  CloseAdmin();
  Stop();
}

void ZooKeeperServer::Stop() {
  CloseAdmin();
  process_.reset();
}

void ZooKeeperServer::Start(bool wipeData) {
  Stop();
  if (wipeData) std::filesystem::remove_all(dir_.Join("data"));
  MakeDirs(dir_.Join("data"));
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{
      "/usr/bin/java", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
      "-Dzookeeper.admin.enableServer=false", "-cp",
      "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar",
      "org.apache.zookeeper.server.ZooKeeperServerMain", dir_.Join("zoo.cfg")});
  bool up = Eventually(
      [&] {
        if (!process_->running()) return false;
        try {
          Admin();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30));
  if (!up) {
    throw std::runtime_error("zookeeper did not start: " + process_->Stdout() + process_->Stderr());
  }
}

zhandle_t* ZooKeeperServer::Admin() {
  if (admin_ != nullptr && zoo_state(admin_) == ZOO_CONNECTED_STATE) return admin_;
  CloseAdmin();
  std::string host = address();
  admin_ = zookeeper_init(host.c_str(), nullptr, 10000, nullptr, nullptr, 0);
  if (admin_ == nullptr) throw std::runtime_error("zookeeper_init failed");
  if (!Eventually([&] { return zoo_state(admin_) == ZOO_CONNECTED_STATE; },
                  std::chrono::seconds(5))) {
    CloseAdmin();
    throw std::runtime_error("no zookeeper session");
  }
  return admin_;
}

void ZooKeeperServer::CloseAdmin() {
  if (admin_ != nullptr) zookeeper_close(admin_);
  admin_ = nullptr;
}

void ZooKeeperServer::Put(const std::string& path, const std::string& data) {
  zhandle_t* zh = Admin();
  int rc = zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZNONODE) return Check(rc, "set " + path);
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    rc = zoo_create(zh, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZNODEEXISTS) Check(rc, "create " + parent);
  }
  rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                  &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  Check(rc, "create " + path);
}

void ZooKeeperServer::Delete(const std::string& path) { DeleteTree(Admin(), path); }

}  // namespace testsupport

namespace testsupport {

int ZooKeeperServer::Watches() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, "wchs", 4) == 4) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t at = reply.find("Total watches:");
  if (at == std::string::npos) return -1;
  return std::atoi(reply.c_str() + at + 14);
}

}  // namespace testsupport

// Shared pieces of the etcd backend's integration tests: a WatchPrefix call
// running in the background, and the daemon's log captured to a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backends/etcd/client.h"
#include "etcd_cluster.h"
#include "log/log.h"
#include "process.h"

namespace quillet::backends::etcd {

using namespace std::chrono_literals;

inline std::unique_ptr<Client> Connect(const std::vector<std::string>& nodes) {
  auto client = NewEtcdClient(nodes, "", "", "", false, "", "");
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(*client) : nullptr;
}

// One WatchPrefix call on a thread of its own; stopped and joined when the
// object goes away, so a failing test leaves nothing behind.
class BackgroundWatch {
 public:
  BackgroundWatch(Client& client, std::vector<std::string> keys, uint64_t index)
      : result_(std::async(std::launch::async, [&client, keys, index, tok = stop_.get_token()] {
          return client.WatchPrefix("", keys, index, tok);
        })) {}
  ~BackgroundWatch() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }

  bool Returned(std::chrono::milliseconds within) {
    return result_.wait_for(within) == std::future_status::ready;
  }
  // The call's result once it has returned within the time-out.
  std::optional<Result<uint64_t>> Get(std::chrono::milliseconds within) {
    if (!Returned(within)) return std::nullopt;
    return result_.get();
  }
  void Stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::future<Result<uint64_t>> result_;
};

// Sends standard error (the daemon's log) to a file for the life of the
// object, with debug records on.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.Join("stderr.log");
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
    log::SetLevel("debug");
  }
  ~LogCapture() {
    log::SetLevel("info");
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() const { return testsupport::ReadFile(path_); }
  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds within) const {
    return testsupport::Eventually([&] { return Count(needle) > 0; }, within);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace quillet::backends::etcd

// The floor of a shared-key render: only the work no daemon can avoid when
// N resources are rendered from one etcd prefix.
//
//   bench_floor --endpoint HOST:PORT --prefix P --out DIR --n N [--watch]
//
// One range read of the prefix, then N files (the value of the prefix's
// first key and a newline, what `{{getv "KEY"}}` renders) written as staged
// files and renamed into DIR by 3 writer threads, like an installer. With
// --watch it first opens a watch on the prefix, prints "ready", and does the
// work when the first event arrives: the floor of rendering N resources
// after a put. Prints the milliseconds the work took.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "etcdserverpb/rpc.grpc.pb.h"

namespace {

std::string RangeEnd(std::string key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (static_cast<unsigned char>(key[i]) < 0xff) {
      ++key[i];
      key.resize(i + 1);
      return key;
    }
  }
  return std::string(1, '\0');
}

bool WriteAndRename(const std::string& dir, int i, const std::string& content) {
  const std::string name = dir + "/m" + std::to_string(i);
  const std::string staged = dir + "/.m" + std::to_string(i) + ".stage";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool wrote =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return wrote && ::rename(staged.c_str(), name.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint, prefix, out;
  int n = 0;
  bool watch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--watch") {
      watch = true;
    } else if (i + 1 < argc && a == "--endpoint") {
      endpoint = argv[++i];
    } else if (i + 1 < argc && a == "--prefix") {
      prefix = argv[++i];
    } else if (i + 1 < argc && a == "--out") {
      out = argv[++i];
    } else if (i + 1 < argc && a == "--n") {
      n = std::stoi(argv[++i]);
    } else {
      fprintf(stderr, "bench_floor: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  auto kv = etcdserverpb::KV::NewStub(channel);

  grpc::ClientContext watch_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      stream;
  auto watcher = etcdserverpb::Watch::NewStub(channel);
  if (watch) {
    stream = watcher->Watch(&watch_ctx);
    etcdserverpb::WatchRequest req;
    req.mutable_create_request()->set_key(prefix);
    req.mutable_create_request()->set_range_end(RangeEnd(prefix));
    etcdserverpb::WatchResponse resp;
    if (!stream->Write(req) || !stream->Read(&resp) || !resp.created()) {
      fprintf(stderr, "bench_floor: the watch was not created\n");
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    do {
      if (!stream->Read(&resp)) return 1;
    } while (resp.events_size() == 0);
  }

  const auto start = std::chrono::steady_clock::now();
  etcdserverpb::RangeRequest range;
  range.set_key(prefix);
  range.set_range_end(RangeEnd(prefix));
  etcdserverpb::RangeResponse got;
  grpc::ClientContext ctx;
  if (!kv->Range(&ctx, range, &got).ok() || got.kvs_size() == 0) {
    fprintf(stderr, "bench_floor: the range read failed\n");
    return 1;
  }
  const std::string content = got.kvs(0).value() + "\n";
  constexpr int kWriters = 3;
  std::vector<std::thread> writers;
  bool ok[kWriters] = {};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ok[w] = true;
      for (int i = w; i < n; i += kWriters) ok[w] = WriteAndRename(out, i, content) && ok[w];
    });
  }
  for (auto& t : writers) t.join();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (bool b : ok) {
    if (!b) {
      fprintf(stderr, "bench_floor: writing into %s failed: %s\n", out.c_str(), strerror(errno));
      return 1;
    }
  }
  printf("%.3f\n", ms);
  if (stream) watch_ctx.TryCancel();
  return 0;
}

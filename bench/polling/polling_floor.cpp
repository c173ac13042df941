// The floor of a polling pass in which nothing changed: per resource, only
// what cannot be left out — one read of the data, one read of the
// destination and one MD5 of it. Over the directory polling_bench set up.
//
//   polling_floor DIR PASSES     prints the median milliseconds of a pass
#include <dirent.h>
#include <fcntl.h>
// MD5 as the daemon takes it (util/fileinfo.cpp): not through EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads the whole of path into buf; its MD5 into digest when asked.
bool ReadAll(const std::string& path, std::vector<char>& buf, unsigned char* digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  MD5_CTX md5;
  if (digest != nullptr) MD5_Init(&md5);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    if (digest != nullptr) MD5_Update(&md5, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (digest != nullptr) MD5_Final(digest, &md5);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: polling_floor DIR PASSES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int passes = std::atoi(argv[2]);
  std::vector<std::string> dests;
  if (DIR* d = ::opendir((dir + "/out").c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') dests.push_back(dir + "/out/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(dests.begin(), dests.end());
  std::vector<char> buf(65536);
  unsigned char digest[MD5_DIGEST_LENGTH];
  std::vector<double> ms;
  for (int i = 0; i <= passes; ++i) {  // the first pass warms the caches
    const auto start = std::chrono::steady_clock::now();
    for (const auto& dest : dests) {
      if (!ReadAll(dir + "/data/app.yaml", buf, nullptr) || !ReadAll(dest, buf, digest)) return 1;
    }
    if (i > 0) {
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}

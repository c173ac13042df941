// A daemon under test: a configuration directory with conf.d and templates,
// a directory of YAML data for the file backend and an output directory, all
// in one temporary directory, and helpers to run the real quillet binary on
// them once or as a long-running process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "process.h"

namespace quillet_e2e {

class DaemonDir {
 public:
  DaemonDir() {
    testsupport::MakeDirs(conf_d());
    testsupport::MakeDirs(templates());
    testsupport::MakeDirs(data());
    testsupport::MakeDirs(out());
  }

  std::string confdir() const { return root_.Join("conf"); }
  std::string conf_d() const { return root_.Join("conf/conf.d"); }
  std::string templates() const { return root_.Join("conf/templates"); }
  std::string data() const { return root_.Join("data"); }
  std::string out(const std::string& name = "") const {
    return name.empty() ? root_.Join("out") : root_.Join("out/" + name);
  }
  std::string path(const std::string& name) const { return root_.Join(name); }

  void Resource(const std::string& name, const std::string& toml) const {
    testsupport::WriteFile(conf_d() + "/" + name, toml);
  }
  void Template(const std::string& name, const std::string& text) const {
    testsupport::WriteFile(templates() + "/" + name, text);
  }
  // Replaces a data file atomically, so the daemon never reads half of it.
  void Data(const std::string& name, const std::string& yaml) const {
    const std::string tmp = root_.Join(".data-tmp");
    testsupport::WriteFile(tmp, yaml);
    ::rename(tmp.c_str(), (data() + "/" + name).c_str());
  }

  // The common arguments: this configuration directory, no configuration
  // file, the file backend over the data directory.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {testsupport::BinPath("quillet"), "-confdir=" + confdir(),
                                     "-config-file=" + root_.Join("none.toml"), "-backend=file",
                                     "-file=" + data()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testsupport::RunResult Once(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "-onetime");
    return testsupport::Run(Args(extra), {}, std::chrono::seconds(30));
  }

  // Entries of the output directory whose names begin with "." (staged files).
  std::vector<std::string> StagedFiles() const;

 private:
  testsupport::TempDir root_;
};

// A daemon directory with one value (/app/name: shop) and a template
// printing it, for tests of the daemon's operation.
class NameTest : public ::testing::Test {
 protected:
  NameTest();
  // A resource rendering the template into out/<dest>, with extra lines.
  void Resource(const std::string& file, const std::string& dest, const std::string& extra = "");
  // Whether out/<dest> comes to hold the rendering of name.
  bool Rendered(const std::string& dest, const std::string& name = "shop");

  DaemonDir d;
};

struct FileStatus {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t perm = 0;  // permission and special bits
};
FileStatus Stat(const std::string& path);

// The first child of pid (its main thread's), once it has one (within 5 s);
// 0 when none came.
pid_t OnlyChild(pid_t pid);
// The children of pid (its main thread's) that are zombies.
std::vector<pid_t> ZombieChildren(pid_t pid);

// The number of times needle occurs in text.
size_t Count(const std::string& text, const std::string& needle);

}  // namespace quillet_e2e

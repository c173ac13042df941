// Reload groups against etcd: four resources on one prefix checked,
// installed and reloaded as one, in watch and polling mode and -onetime;
// a failed group check or install leaves every file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "fixture.h"

namespace quillet::backends::etcd {
namespace {

const std::vector<std::string> kMembers = {"a", "b", "c", "d"};

// Four resources a..d in the group "web", each writing out/NAME/NAME.conf
// from /web/value; the group's check fails on a rendering holding "bad"
// and, like its reload, appends a line to a file.
class GroupDaemon {
 public:
  explicit GroupDaemon(const std::vector<std::string>& nodes, const std::string& group_extra = "")
      : nodes_(nodes) {
    testsupport::MakeDirs(dir_.Join("conf/conf.d"));
    testsupport::MakeDirs(dir_.Join("conf/templates"));
    for (const auto& m : kMembers) {
      testsupport::MakeDirs(dir_.Join("out/" + m));
      testsupport::WriteFile(dir_.Join("conf/templates/" + m + ".tmpl"),
                             m + ": {{getv \"/web/value\"}}\n");
      Member(m, "");
    }
    testsupport::WriteFile(
        dir_.Join("settings.toml"),
        "[reload_groups.web]\n"
        "check_cmd = \"echo {{len .staged}} {{len .dests}} >> " +
            dir_.Join("checks") + " && ! grep -q bad {{range .staged}}{{.}} {{end}}\"\n" +
            "reload_cmd = \"echo r >> " + dir_.Join("reloads") + "\"\n" + group_extra);
  }
  // Rewrites member m's resource file with extra keys.
  void Member(const std::string& m, const std::string& extra) {
    testsupport::WriteFile(dir_.Join("conf/conf.d/" + m + ".toml"),
                           "[template]\nsrc = \"" + m + ".tmpl\"\ndest = \"" + out(m) +
                               "\"\nkeys = [\"/web\"]\nreload_group = \"web\"\n" +
                               "reload_cmd = \"echo own >> " + dir_.Join("reloads") + "\"\n" +
                               extra);
  }
  std::string path(const std::string& name) const { return dir_.Join(name); }
  std::string out(const std::string& m) const { return dir_.Join("out/" + m + "/" + m + ".conf"); }
  std::string Checks() const { return testsupport::ReadFile(path("checks")); }
  std::string Reloads() const { return testsupport::ReadFile(path("reloads")); }
  // Every member's file holds value.
  bool AllHold(const std::string& value, std::chrono::milliseconds within = 10s) const {
    return testsupport::Eventually(
        [&] {
          for (const auto& m : kMembers) {
            if (testsupport::ReadFile(out(m)) != m + ": " + value + "\n") return false;
          }
          return true;
        },
        within);
  }
  std::vector<std::string> Args(const std::vector<std::string>& mode) const {
    std::string nodes;
    for (const auto& n : nodes_) nodes += (nodes.empty() ? "" : ",") + n;
    std::vector<std::string> args{testsupport::BinPath("quillet"), "-backend=etcd",
                                  "-node=" + nodes, "-confdir=" + dir_.Join("conf"),
                                  "-config-file=" + dir_.Join("settings.toml")};
    args.insert(args.end(), mode.begin(), mode.end());
    return args;
  }
  void Start(const std::vector<std::string>& mode) {
    process_ = std::make_unique<testsupport::Subprocess>(Args(mode));
  }
  testsupport::Subprocess& process() { return *process_; }
  void Stop() {
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(10s), 0) << process_->Stderr();
  }

 private:
  testsupport::TempDir dir_;
  std::vector<std::string> nodes_;
  std::unique_ptr<testsupport::Subprocess> process_;
};

// The files' bytes, for comparing before and after a failed pass.
std::vector<std::string> Snapshot(const GroupDaemon& d) {
  std::vector<std::string> files;
  for (const auto& m : kMembers) files.push_back(testsupport::ReadFile(d.out(m)));
  return files;
}

// Watch mode and polling mode run the same passes over the group.
class ReloadGroupModes : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ReloadGroupModes, OneCheckAndOneReloadPerChangeAndAFailureChangesNothing) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/web/value", "v1"));
  GroupDaemon d(cluster.Endpoints());
  // The third member's own check takes its directory away when it sees
  // v3, so that its install fails after the first two were installed (a
  // read-only directory would not stop a daemon run as root).
  d.Member("c", "check_cmd = \"! grep -q v3 {{.src}} || mv " + d.path("out/c") + " " +
                    d.path("gone-c") + "\"\n");
  d.Start(GetParam());
  ASSERT_TRUE(d.AllHold("v1")) << d.process().Stderr();
  ASSERT_TRUE(testsupport::Eventually([&] { return d.Reloads() == "r\n"; }, 5s))
      << d.process().Stderr();
  EXPECT_EQ(d.Checks(), "4 4\n");

  // One put: one group check over all four staged files, one reload, and
  // none of the members' own reloads.
  ASSERT_TRUE(cluster.Put("/web/value", "v2"));
  ASSERT_TRUE(d.AllHold("v2")) << d.process().Stderr();
  ASSERT_TRUE(testsupport::Eventually([&] { return d.Reloads() == "r\nr\n"; }, 5s))
      << d.Reloads() << d.Checks();
  EXPECT_EQ(d.Checks(), "4 4\n4 4\n");

  // A value the group check refuses: every file as it was, no reload,
  // one failure naming the group.
  const std::vector<std::string> before = Snapshot(d);
  ASSERT_TRUE(cluster.Put("/web/value", "bad"));
  ASSERT_TRUE(d.process().WaitForOutput("reload group web: group check failed", 10s))
      << d.process().Stderr();
  EXPECT_EQ(Snapshot(d), before);
  EXPECT_EQ(d.Reloads(), "r\nr\n");

  // The third member's install fails: the first two are put back.
  ASSERT_TRUE(cluster.Put("/web/value", "v3"));
  ASSERT_TRUE(d.process().WaitForOutput("reload group web: member c.toml: ", 10s))
      << d.process().Stderr();
  EXPECT_TRUE(d.process().WaitForOutput("the members installed before it were put back", 5s))
      << d.process().Stderr();
  EXPECT_EQ(testsupport::ReadFile(d.out("a")), before[0]);
  EXPECT_EQ(testsupport::ReadFile(d.out("b")), before[1]);
  EXPECT_EQ(testsupport::ReadFile(d.path("gone-c/c.conf")), before[2]);
  EXPECT_EQ(testsupport::ReadFile(d.out("d")), before[3]);
  EXPECT_EQ(d.Reloads(), "r\nr\n");
  d.Stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReloadGroupModes,
                         ::testing::Values(std::vector<std::string>{"-watch"},
                                           std::vector<std::string>{"-interval=1"}),
                         [](const auto& info) {
                           return info.param.front() == "-watch" ? "Watch" : "Polling";
                         });

TEST(ReloadGroup, ABurstWithinTheGroupsWaitGivesOneReload) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/web/value", "v0"));
  GroupDaemon d(cluster.Endpoints(), "wait = \"2s\"\n");
  d.Start({"-watch"});
  ASSERT_TRUE(d.AllHold("v0")) << d.process().Stderr();
  ASSERT_TRUE(testsupport::Eventually([&] { return d.Reloads() == "r\n"; }, 5s));

  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(cluster.Put("/web/value", "v" + std::to_string(i)));
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(d.AllHold("v20")) << d.process().Stderr();
  std::this_thread::sleep_for(3s);  // a second pass would show by now
  EXPECT_EQ(d.Reloads(), "r\nr\n") << d.process().Stderr();
  d.Stop();
}

TEST(ReloadGroup, OneTimeInstallsTheGroupOrNothing) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/web/value", "bad"));
  GroupDaemon d(cluster.Endpoints());
  auto refused = testsupport::Run(d.Args({"-onetime"}));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("reload group web: group check failed"), std::string::npos)
      << refused.err;
  for (const auto& m : kMembers) EXPECT_NE(::access(d.out(m).c_str(), F_OK), 0) << m;
  EXPECT_EQ(d.Reloads(), "");

  ASSERT_TRUE(cluster.Put("/web/value", "v1"));
  auto run = testsupport::Run(d.Args({"-onetime"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(d.AllHold("v1", 0s));
  EXPECT_EQ(d.Checks(), "4 4\n4 4\n");
  EXPECT_EQ(d.Reloads(), "r\n");
}

TEST(ReloadGroup, CheckConfigFindsUnknownAndEmptyGroups) {
  GroupDaemon d({"http://127.0.0.1:1"});
  testsupport::WriteFile(d.path("settings.toml"),
                         testsupport::ReadFile(d.path("settings.toml")) +
                             "[reload_groups.idle]\nreload_cmd = \"true\"\n");
  testsupport::WriteFile(d.path("conf/conf.d/b.toml"), "[template]\nsrc = \"b.tmpl\"\ndest = \"" +
                                                           d.out("b") + "\"\nkeys = [\"/web\"]\n" +
                                                           "reload_group = \"nosuch\"\n");
  auto run = testsupport::Run(d.Args({"-check-config"}));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("reload_group \"nosuch\": the settings file has no "
                         "[reload_groups.nosuch]"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[reload_groups.idle]: no template resource names reload_group "
                         "\"idle\""),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("[reload_groups.web]"), std::string::npos) << run.out;
}

// A group reload that failed is run again by the next pass, though the
// files are in sync by then.
TEST(ReloadGroup, AFailedReloadRunsAgainOnTheNextPass) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/web/value", "v1"));
  GroupDaemon d(cluster.Endpoints());
  testsupport::WriteFile(d.path("settings.toml"), "[reload_groups.web]\nreload_cmd = \"test -e " +
                                                      d.path("up") + " && echo r >> " +
                                                      d.path("reloads") + "\"\n");
  d.Start({"-interval=1"});
  ASSERT_TRUE(d.AllHold("v1")) << d.process().Stderr();
  ASSERT_TRUE(d.process().WaitForOutput("reload group web: reload command", 10s))
      << d.process().Stderr();
  EXPECT_EQ(d.Reloads(), "");
  testsupport::WriteFile(d.path("up"), "");
  ASSERT_TRUE(testsupport::Eventually([&] { return d.Reloads() == "r\n"; }, 10s))
      << d.process().Stderr();
  std::this_thread::sleep_for(2500ms);  // in sync and reloaded: nothing more
  EXPECT_EQ(d.Reloads(), "r\n");
  d.Stop();
}

// The group check of the nginx example in docs/template-resources.md, with
// /etc/nginx moved to a temporary directory and an nginx that fails on any
// file of the tree it is given holding "bad": it sees the live files with
// the staged ones in their places.
TEST(ReloadGroup, TheDocumentedNginxCheckTestsTheWholeStagedTree) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  for (const char* k : {"/web/main", "/web/upstreams", "/web/servers"}) {
    ASSERT_TRUE(cluster.Put(k, "ok1"));
  }
  testsupport::TempDir dir;
  const std::string root = dir.Join("etc/nginx");
  testsupport::MakeDirs(root + "/conf.d");
  testsupport::MakeDirs(dir.Join("conf/conf.d"));
  testsupport::MakeDirs(dir.Join("conf/templates"));
  testsupport::MakeDirs(dir.Join("bin"));
  testsupport::WriteFile(dir.Join("bin/nginx"), "#!/bin/sh\necho \"$4\" >> " + dir.Join("tested") +
                                                    "\n! grep -rq bad \"$(dirname \"$4\")\"\n");
  ASSERT_EQ(::chmod(dir.Join("bin/nginx").c_str(), 0755), 0);
  std::string check =
      "t=$(mktemp -d) && cp -a /etc/nginx/. \"$t\" &&\n"
      "{{range $dest, $staged := .staged}}d={{$dest}} && cp {{$staged}} "
      "\"$t/${d#/etc/nginx/}\" && {{end}}\n"
      "nginx -t -q -c \"$t/nginx.conf\"; s=$?; rm -rf \"$t\"; exit $s\n";
  for (size_t at = check.find("/etc/nginx"); at != std::string::npos;
       at = check.find("/etc/nginx", at + root.size())) {
    check.replace(at, 10, root);
  }
  testsupport::WriteFile(dir.Join("settings.toml"),
                         "[reload_groups.nginx]\ncheck_cmd = \"\"\"\n" + check +
                             "\"\"\"\nreload_cmd = \"echo r >> " + dir.Join("reloads") + "\"\n");
  const std::vector<std::pair<std::string, std::string>> members = {
      {"nginx.conf", "main"},
      {"conf.d/upstreams.conf", "upstreams"},
      {"conf.d/servers.conf", "servers"}};
  for (const auto& [file, key] : members) {
    testsupport::WriteFile(dir.Join("conf/templates/" + key + ".tmpl"),
                           "{{getv \"/web/" + key + "\"}}\n");
    testsupport::WriteFile(dir.Join("conf/conf.d/" + key + ".toml"),
                           "[template]\nsrc = \"" + key + ".tmpl\"\ndest = \"" + root + "/" + file +
                               "\"\nkeys = [\"/web/" + key + "\"]\nreload_group = \"nginx\"\n");
  }
  std::string nodes;
  for (const auto& n : cluster.Endpoints()) nodes += (nodes.empty() ? "" : ",") + n;
  const std::vector<std::string> args{testsupport::BinPath("quillet"),
                                      "-onetime",
                                      "-backend=etcd",
                                      "-node=" + nodes,
                                      "-confdir=" + dir.Join("conf"),
                                      "-config-file=" + dir.Join("settings.toml")};
  testsupport::RunOptions opts;
  opts.env = {"PATH=" + dir.Join("bin") + ":/usr/bin:/bin"};
  auto run = testsupport::Run(args, opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [file, key] : members)
    EXPECT_EQ(testsupport::ReadFile(root + "/" + file), "ok1\n");

  // Only servers changes, to a value nginx refuses: the check sees it in
  // the tree with the live files, and nothing changes.
  ASSERT_TRUE(cluster.Put("/web/servers", "bad"));
  run = testsupport::Run(args, opts);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("reload group nginx: group check failed"), std::string::npos) << run.err;
  EXPECT_EQ(testsupport::ReadFile(root + "/conf.d/servers.conf"), "ok1\n");
  // A good one passes, with the other two as they were.
  ASSERT_TRUE(cluster.Put("/web/servers", "ok2"));
  run = testsupport::Run(args, opts);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testsupport::ReadFile(root + "/conf.d/servers.conf"), "ok2\n");
  EXPECT_EQ(testsupport::ReadFile(root + "/nginx.conf"), "ok1\n");
  EXPECT_EQ(testsupport::ReadFile(dir.Join("reloads")), "r\nr\n");
  const std::string tested = testsupport::ReadFile(dir.Join("tested"));
  EXPECT_EQ(std::count(tested.begin(), tested.end(), '\n'), 3) << tested;
}

}  // namespace
}  // namespace quillet::backends::etcd

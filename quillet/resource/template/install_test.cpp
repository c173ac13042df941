#include "resource/template/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "process.h"
#include "resource/template/template_resource.h"
#include "template_resource_testing.h"
#include "util/fd.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::NobodyUid;
using testsupport::OpenDescriptors;
using testsupport::TempDir;
using testsupport::TemplateFixture;
using testsupport::WriteFile;

// Names in dir, hidden ones (staged files) included.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Process, InstallsOrRefusesAndLeavesNothingBehind) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  const std::string out = f.dir.Join("out");
  MakeDirs(out);
  const std::string dest = out + "/app.conf";
  const std::string reloaded = f.dir.Join("reloaded");
  struct Case {
    const char* name;
    const char* tmpl;
    std::string checkCmd;
    const char* error;     // part of the error; "" for success
    const char* contents;  // of dest afterwards; "" for none
  } cases[] = {
      {"installed", "port={{getv \"/app/port\"}}\n", "", "", "port=8080\n"},
      {"render fails midway", "port={{getv \"/app/missing\"}}\n", "",
       "key does not exist: /app/missing", ""},
      {"check passes", "port={{getv \"/app/port\"}}\n", "grep -q port=8080 {{.src}}", "",
       "port=8080\n"},
      {"check fails", "port={{getv \"/app/port\"}}\n", "grep -q nothing {{.src}}",
       "Config check failed: check command \"grep -q nothing /", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dest);
    std::filesystem::remove(reloaded);
    WriteFile(f.dir.Join("templates/app.tmpl"), c.tmpl);
    std::string body = "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest +
                       "\"\nkeys = [\"/app\"]\nreload_cmd = \"touch " + reloaded + "\"\n";
    if (!c.checkCmd.empty()) body += "check_cmd = \"" + c.checkCmd + "\"\n";
    auto t = f.Load(body);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();

    const size_t before = OpenDescriptors();
    Error err = (*t)->process();
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
    }
    const bool installed = *c.contents != '\0';
    EXPECT_EQ(testsupport::ReadFile(dest), c.contents) << c.name;
    EXPECT_EQ(testsupport::FileExists(reloaded), installed) << c.name;
    // No staged file is left beside the destination either way.
    EXPECT_EQ(DirNames(out),
              installed ? std::vector<std::string>{"app.conf"} : std::vector<std::string>{})
        << c.name;
  }
}

// The staged file gets the resource's owner and mode: the mode text, or
// the destination's own mode, special bits included. So the destination
// keeps them, and the next pass finds it in sync.
TEST(Process, ModeAndOwnerReachTheDestinationAndStayInSync) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  WriteFile(f.dir.Join("templates/app.tmpl"), "port={{getv \"/app/port\"}}\n");
  const std::string dest = f.dir.Join("app.conf");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* mode;  // the resource's mode text; "" for none
    mode_t existing;   // the destination's mode before the pass; 0 for no file
    mode_t want;
    bool other_owner;  // owned by nobody (needs root)
  } cases[] = {
      {"0640", 0, 0640, false},     {"", 0, 0644, false},      {"", 0600, 0600, false},
      {"", 04755, 04755, false},    {"", 02750, 02750, false}, {"", 01777, 01777, false},
      {"0600", 04755, 0600, false}, {"", 06755, 06755, true},  {"0640", 0, 0640, true},
  };
  for (const auto& c : cases) {
    if (c.other_owner && !root) continue;
    const std::string name = std::string(c.mode) + "/" + std::to_string(c.existing);
    std::filesystem::remove(dest);
    if (c.existing != 0) {
      WriteFile(dest, "old\n");
      ASSERT_EQ(::chmod(dest.c_str(), c.existing), 0);
    }
    std::string body =
        "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest + "\"\nkeys = [\"/app\"]\n";
    if (*c.mode != '\0') body += "mode = \"" + std::string(c.mode) + "\"\n";
    if (c.other_owner) body += "uid = " + std::to_string(NobodyUid()) + "\n";
    auto t = f.Load(body);
    ASSERT_TRUE(t.ok()) << name << ": " << t.error().message();
    Error err = (*t)->process();
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
    EXPECT_TRUE((*t)->updated) << name;
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << name;
    EXPECT_EQ(st.st_uid, c.other_owner ? NobodyUid() : ::geteuid()) << name;
    err = (*t)->process();
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
    EXPECT_FALSE((*t)->updated) << name << ": the second pass installed again";
  }
}

TEST(IsConfigChanged, ComparesOwnerGroupModeAndContent) {
  TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  WriteFile(a, "same");
  WriteFile(b, "same");
  chmod(a.c_str(), 0644);
  chmod(b.c_str(), 0644);
  EXPECT_FALSE(IsConfigChanged(a, b).value());
  chmod(b.c_str(), 0600);
  EXPECT_TRUE(IsConfigChanged(a, b).value());
  chmod(b.c_str(), 0644);
  WriteFile(b, "other");
  EXPECT_TRUE(IsConfigChanged(a, b).value());
  EXPECT_TRUE(IsConfigChanged(a, dir.Join("missing")).value());
  if (geteuid() == 0) {
    WriteFile(b, "same");
    ASSERT_EQ(chown(b.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(IsConfigChanged(a, b).value());
  }
}

// A small tmpfs mounted for one test, unmounted when it goes.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const char* size) : dir_(dir) {
    MakeDirs(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the file system up with one file, to the last byte it takes.
  void Fill() const {
    util::Fd fd(::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    while (::write(fd.get(), "f", 1) > 0) {
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A file bind-mounted over another, so that a rename onto it gives EBUSY.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string onto_;
  bool mounted_ = false;
};

// Lines of text, 23,893 bytes of them or more.
std::string Lines(const std::string& word, size_t at_least) {
  std::string out;
  for (int i = 0; out.size() < at_least; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

// A destination that is a mount point is written in place. On a full file
// system the write fails, and the old bytes stay as they were, whether the
// room is made first or the old bytes are put back; a rendering that fits
// is installed whole.
TEST(WriteInPlace, AFailedWriteKeepsTheOldContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  SmallTmpfs fs(dir.Join("fs"), "size=256k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string old_content = Lines("old", 23893);
  const std::string real = dir.Join("fs/real");
  const std::string dest = dir.Join("dest");
  struct Case {
    const char* name;
    InPlaceRoom room;
    size_t new_size;
    bool fits;
  } cases[] = {
      {"room made first, too large", InPlaceRoom::kReserve, 200000, false},
      {"old bytes put back, too large", InPlaceRoom::kKeepOldBytes, 200000, false},
      {"room made first, smaller", InPlaceRoom::kReserve, 1000, true},
      {"old bytes put back, smaller", InPlaceRoom::kKeepOldBytes, 1000, true},
  };
  for (const auto& c : cases) {
    WriteFile(real, old_content);
    WriteFile(dest, "");
    BindMount bind(real, dest);
    ASSERT_TRUE(bind.mounted()) << c.name;
    fs.Fill();
    const std::string staged = dir.Join(".dest1");
    const std::string rendering = Lines("new", c.new_size);
    WriteFile(staged, rendering);
    bool renamed = true;
    Error err = InstallFile(staged, dest, 0644, ::geteuid(), ::getegid(), &renamed, c.room);
    EXPECT_FALSE(renamed) << c.name;
    if (c.fits) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_TRUE(testsupport::ReadFile(dest) == rendering) << c.name;
    } else {
      EXPECT_NE(err.message().find("no space left on device"), std::string::npos)
          << c.name << ": " << err.message();
      const std::string now = testsupport::ReadFile(dest);
      EXPECT_TRUE(now == old_content)
          << c.name << ": " << now.size() << " bytes, " << now.substr(0, 20) << "...";
    }
    std::filesystem::remove(dir.Join("fs/filler"));
    std::filesystem::remove(staged);
  }
}

// A destination or a template that is a FIFO, or a symbolic link to one,
// is refused with an error that says so, and the pass does not wait on it.
TEST(Process, AFifoIsRefusedWithoutWaitingOnIt) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  const std::string fifo = f.dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), f.dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(f.dir.Join("templates/fifo.tmpl").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(f.dir.Join("templates/fifo.tmpl").c_str(),
                      f.dir.Join("templates/link.tmpl").c_str()),
            0);
  WriteFile(f.dir.Join("templates/app.tmpl"), "port={{getv \"/app/port\"}}\n");
  struct Case {
    const char* src;
    std::string dest;
    std::string fifo;  // the one named in the error
  } cases[] = {
      {"app.tmpl", fifo, fifo},
      {"app.tmpl", f.dir.Join("link"), f.dir.Join("link")},
      {"fifo.tmpl", f.dir.Join("out.conf"), f.dir.Join("templates/fifo.tmpl")},
      {"link.tmpl", f.dir.Join("out.conf"), f.dir.Join("templates/link.tmpl")},
  };
  for (const auto& c : cases) {
    auto t = f.Load(std::string("[template]\nsrc = \"") + c.src + "\"\ndest = \"" + c.dest +
                    "\"\nkeys = [\"/app\"]\n");
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto pass = std::async(std::launch::async, [&] { return (*t)->process(); });
    if (pass.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.src << " -> " << c.dest << ": the pass waits on the FIFO";
      // A writer that comes and goes lets a reader waiting on either FIFO on.
      for (const std::string& p : {fifo, f.dir.Join("templates/fifo.tmpl")}) {
        util::Fd w(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
    Error err = pass.get();
    EXPECT_EQ(err.message(), c.fifo + " is not a regular file but a FIFO")
        << c.src << " -> " << c.dest;
    EXPECT_FALSE(testsupport::FileExists(f.dir.Join("out.conf")));
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO destination was replaced";
}

// A reload command that failed after an install runs again on the next
// pass, although the destination is in sync by then, until it succeeds;
// then it runs only for a new install. Each pass loads the resource
// afresh, as a polling daemon does.
TEST(Process, AFailedReloadRunsAgainOnTheNextPass) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  WriteFile(f.dir.Join("templates/app.tmpl"), "port={{getv \"/app/port\"}}\n");
  const std::string dest = f.dir.Join("app.conf");
  const std::string works = f.dir.Join("works"), runs = f.dir.Join("runs");
  const std::string body = "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest +
                           "\"\nkeys = [\"/app\"]\nreload_cmd = \"echo x >> " + runs +
                           "; test -e " + works + "\"\n";
  auto pass = [&] {
    auto t = f.Load(body);
    EXPECT_TRUE(t.ok());
    return t.ok() ? (*t)->process() : t.error();
  };
  auto reloads = [&] { return testsupport::ReadFile(runs).size() / 2; };
  const std::string failed =
      "reload command \"echo x >> " + runs + "; test -e " + works + "\" failed: exit status 1";
  EXPECT_EQ(pass().message(), failed);
  EXPECT_EQ(reloads(), 1u);
  EXPECT_EQ(pass().message(), failed) << "in sync, the reload runs again";
  EXPECT_EQ(reloads(), 2u);
  WriteFile(works, "");
  EXPECT_TRUE(pass().ok());
  EXPECT_EQ(reloads(), 3u);
  EXPECT_TRUE(pass().ok());
  EXPECT_EQ(reloads(), 3u) << "once it succeeded, an in-sync pass runs nothing";
}

// The edges of the output guards: empty against white space, a destination
// of white space only, exactly at the shrink limit, and a destination that
// does not exist yet, which is never a reason to refuse.
TEST(CheckOutputGuards, Edges) {
  TempDir dir;
  const std::string dest = dir.Join("dest");
  struct Case {
    const char* name;
    const char* existing;  // the destination's content; null: none
    bool allow_empty;
    int max_shrink;  // -1: none
    std::string rendering;
    std::string want;  // the refusal; "" when allowed
  } cases[] = {
      {"empty over text", "x\n", false, -1, "",
       "refused: rendering is empty, destination 2 bytes, allow_empty false"},
      {"white space over text", "x\n", false, -1, " \t\n",
       "refused: rendering is 3 bytes of white space, destination 2 bytes, allow_empty false"},
      {"empty over white space", " \n", false, -1, "", ""},
      {"empty, no destination", nullptr, false, -1, "", ""},
      {"empty allowed", "x\n", true, -1, "", ""},
      {"text over text", "x\n", false, -1, "y", ""},
      {"exactly at the limit", "0123456789", true, 50, "01234", ""},
      {"past the limit", "0123456789", true, 50, "0123",
       "refused: rendering is 4 bytes, destination 10 bytes, max_shrink 50%"},
      {"the issue's figures", nullptr, true, 50, std::string(12, 'a'), ""},
      {"0% and the same size", "0123456789", true, 0, "abcdefghij", ""},
      {"0% and one byte less", "0123456789", true, 0, "abcdefghi",
       "refused: rendering is 9 bytes, destination 10 bytes, max_shrink 0%"},
      {"0% and larger", "0123456789", true, 0, "0123456789abc", ""},
      {"0%, no destination", nullptr, true, 0, "", ""},
      {"100% and empty", "0123456789", true, 100, "", ""},
      {"both, empty over text", "x\n", false, 10, "",
       "refused: rendering is empty, destination 2 bytes, allow_empty false"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dest);
    if (c.existing != nullptr) WriteFile(dest, c.existing);
    const bool blank = c.rendering.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    Error err = CheckOutputGuards({c.allow_empty, c.max_shrink}, c.rendering.size(), blank, dest);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  WriteFile(dest, std::string(4210, 'x'));
  EXPECT_EQ(CheckOutputGuards({true, 50}, 12, false, dest).message(),
            "refused: rendering is 12 bytes, destination 4,210 bytes, max_shrink 50%");
}

// A resource rendering /app/* into dest, each pass loaded afresh.
struct GuardedResource {
  TemplateFixture f;
  std::string dest = f.dir.Join("app.conf");
  std::string ran = f.dir.Join("ran");  // one line per check or reload run

  GuardedResource() {
    WriteFile(f.dir.Join("templates/app.tmpl"),
              "{{range gets \"/app/*\"}}{{base .Key}}={{.Value}}\n{{end}}");
  }
  Result<std::unique_ptr<TemplateResource>> Load(const std::string& extra) {
    return f.Load("[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest +
                  "\"\nkeys = [\"/app\"]\ncheck_cmd = \"echo check >> " + ran +
                  "\"\nreload_cmd = \"echo reload >> " + ran + "\"\n" + extra);
  }
  Error Pass(const std::string& extra, bool* refused = nullptr) {
    auto t = Load(extra);
    if (!t.ok()) return t.error();
    Error err = (*t)->process();
    if (refused != nullptr) *refused = (*t)->refused;
    return err;
  }
};

// A refused pass leaves the destination, its owner and mode alone, runs
// no command and says which guard refused what; once the values are back,
// the next pass installs.
TEST(Process, ARefusedPassTouchesNothingAndTheNextOneConverges) {
  struct Case {
    const char* guard;
    backends::ValueMap lost;  // what the backend serves once its data is lost
    const char* want;         // the beginning of the error
  } cases[] = {
      {"allow_empty = false", {}, "refused: rendering is empty, destination 12 bytes"},
      {"max_shrink = \"50%\"", {{"/app/a", "1"}}, "refused: rendering is 4 bytes, destination 12"},
      {"min_keys = 2", {{"/app/a", "1"}}, "refused: keys yielded 1 value, min_keys 2 (resource"},
  };
  for (const auto& c : cases) {
    GuardedResource r;
    const backends::ValueMap full = {{"/app/a", "1"}, {"/app/b", "2"}, {"/app/c", "3"}};
    r.f.client->values = full;
    ASSERT_TRUE(r.Pass(c.guard).ok()) << c.guard;
    ASSERT_EQ(testsupport::ReadFile(r.dest), "a=1\nb=2\nc=3\n");
    ASSERT_EQ(::chmod(r.dest.c_str(), 0640), 0);
    std::filesystem::remove(r.ran);

    r.f.client->values = c.lost;
    bool refused = false;
    Error err = r.Pass(c.guard, &refused);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.guard << ": " << err.message();
    EXPECT_NE(err.message().find("r.toml"), std::string::npos) << err.message();
    EXPECT_TRUE(refused) << c.guard;
    EXPECT_EQ(testsupport::ReadFile(r.dest), "a=1\nb=2\nc=3\n") << c.guard;
    struct stat st;
    ASSERT_EQ(::stat(r.dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.guard;
    EXPECT_EQ(testsupport::ReadFile(r.ran), "") << c.guard << ": a command ran";
    EXPECT_EQ(DirNames(r.f.dir.path()),
              (std::vector<std::string>{"app.conf", "conf.d", "templates"}))
        << c.guard;

    r.f.client->values = full;
    r.f.client->values["/app/d"] = "4";
    EXPECT_TRUE(r.Pass(c.guard).ok()) << c.guard;
    EXPECT_EQ(testsupport::ReadFile(r.dest), "a=1\nb=2\nc=3\nd=4\n") << c.guard;
    EXPECT_EQ(testsupport::ReadFile(r.ran), "check\nreload\n") << c.guard;
  }
}

// Backups rotate: dest.1 is the file the last install replaced, with its
// owner, group and mode; the oldest goes past dest.N.
TEST(Process, BackupsRotateAndKeepOwnerAndMode) {
  GuardedResource r;
  const bool root = ::geteuid() == 0;
  for (int v = 1; v <= 4; ++v) {
    r.f.client->values = {{"/app/v", std::to_string(v)}};
    // Each version gets a mode of its own (and, as root, every other one
    // another owner), which its backup must keep.
    const std::string mode = "mode = \"06" + std::to_string(v * 2 % 8) + "0\"\n";
    const std::string uid = root && v % 2 == 0 ? "uid = " + std::to_string(NobodyUid()) + "\n" : "";
    ASSERT_TRUE(r.Pass("backup = 2\n" + mode + uid).ok()) << v;
  }
  EXPECT_EQ(testsupport::ReadFile(r.dest), "v=4\n");
  EXPECT_EQ(testsupport::ReadFile(r.dest + ".1"), "v=3\n");
  EXPECT_EQ(testsupport::ReadFile(r.dest + ".2"), "v=2\n");
  EXPECT_FALSE(testsupport::FileExists(r.dest + ".3"));
  struct stat st;
  ASSERT_EQ(::stat((r.dest + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((r.dest + ".2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, root ? NobodyUid() : ::geteuid());
  EXPECT_EQ(DirNames(r.f.dir.path()),
            (std::vector<std::string>{"app.conf", "app.conf.1", "app.conf.2", "conf.d", "ran",
                                      "templates"}));
}

// While installs follow one another, a backup that exists never vanishes,
// not even for a moment.
TEST(Process, BackupsAreNeverMissingMidRotation) {
  GuardedResource r;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    bool seen[4] = {};
    while (!done) {
      for (int i = 1; i <= 3; ++i) {
        const bool exists = testsupport::FileExists(r.dest + "." + std::to_string(i));
        if (seen[i] && !exists) ++missing;
        seen[i] = seen[i] || exists;
      }
    }
  });
  for (int v = 0; v < 150; ++v) {
    r.f.client->values = {{"/app/v", std::to_string(v)}};
    ASSERT_TRUE(r.Pass("backup = 3\n").ok()) << v;
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(testsupport::ReadFile(r.dest + ".3"), "v=146\n");
}

// A reload command that fails on a bad value brings the previous bytes and
// mode back and reloads again; with backups the rollback comes from them,
// without, from a copy of its own that is gone afterwards.
TEST(Process, AFailedReloadRollsBackAndReloadsAgain) {
  for (const char* backup : {"", "backup = 1\n"}) {
    TemplateFixture f;
    const std::string dest = f.dir.Join("app.conf");
    const std::string runs = f.dir.Join("runs");
    WriteFile(f.dir.Join("templates/app.tmpl"), "v={{getv \"/app/v\"}}\n");
    auto pass = [&](const char* value, const char* mode) {
      f.client->values = {{"/app/v", value}};
      auto t = f.Load("[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest +
                      "\"\nkeys = [\"/app\"]\nmode = \"" + mode +
                      "\"\nrollback_on_reload_failure = true\n" + backup +
                      "reload_cmd = \"echo x >> " + runs + "; grep -q v=good " + dest + "\"\n");
      EXPECT_TRUE(t.ok());
      return t.ok() ? (*t)->process() : t.error();
    };
    ASSERT_TRUE(pass("good", "0640").ok());
    Error err = pass("bad", "0600");
    EXPECT_EQ(err.message(), "reload command \"echo x >> " + runs + "; grep -q v=good " + dest +
                                 "\" failed: exit status 1; rolled back to the previous file")
        << backup;
    EXPECT_EQ(testsupport::ReadFile(dest), "v=good\n") << backup;
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << backup;
    EXPECT_EQ(testsupport::ReadFile(runs), "x\nx\nx\n") << backup << ": one, then two reloads";
    std::vector<std::string> want = {"app.conf", "conf.d", "runs", "templates"};
    if (*backup != '\0') want.insert(want.begin() + 1, "app.conf.1");
    EXPECT_EQ(DirNames(f.dir.path()), want) << backup;
    if (*backup != '\0') {
      EXPECT_EQ(testsupport::ReadFile(dest + ".1"), "v=good\n");
    }
  }
}

}  // namespace
}  // namespace quillet::resource::template_

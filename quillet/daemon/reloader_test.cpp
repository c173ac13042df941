/*
 * Checks when a reload replaces the running processor and store client, and when it must leave
 * both alone. The fixture writes a real configuration directory and settings file, then starts a
 * supervisor whose processors do nothing but wait for their stop. Tests edit those files, call
 * Reload directly on the test's thread and compare the counters processors_ and clientsMade_, the
 * prefix and the client's address. No reloader thread is started, so the result of each reload is
 * known when the call returns.
 */
#include "daemon/reloader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/flags.h"
#include "net/dns.h"
#include "process.h"

namespace quillet::daemon {
namespace {

namespace tmpl = resource::template_;
using testsupport::WriteFile;

// A backend that serves nothing; the reloader only hands it on.
class NullClient : public backends::UnwatchableStoreClient {
 public:
  Result<backends::ValueMap> GetValues(const std::vector<std::string>&) override {
    return backends::ValueMap{};
  }
};

// A processor that only waits for its stop, reporting a fixed number of
// loaded resources.
class IdleProcessor : public tmpl::Processor {
 public:
  IdleProcessor(std::stop_token stop, size_t resources) : stop_(stop), resources_(resources) {}
  void Process() override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only a stop request ends the wait. The overload that takes a
    // stop token exists only in condition_variable_any, and the local mutex is there just to
    // satisfy it.
    cv.wait(lock, stop_, [] { return false; });
  }
  size_t LoadedResources() const override { return resources_; }

 private:
  std::stop_token stop_;
  size_t resources_;
};

// A daemon's configuration directory and settings file, a supervisor of
// idle processors started from them, and a reloader with a counting
// client factory.
class ReloaderTest : public ::testing::Test {
 protected:
  ReloaderTest() {
    testsupport::MakeDirs(dir_.Join("conf/conf.d"));
    testsupport::MakeDirs(dir_.Join("conf/templates"));
    WriteFile(dir_.Join("conf/templates/a.tmpl"), "a\n");
    Resource("a.toml");
    Settings("");
  }
  ~ReloaderTest() override { supervisor_.Stop(); }

  // Only the file name varies: a.toml and b.toml have the same template, destination and key.
  void Resource(const std::string& name) {
    WriteFile(dir_.Join("conf/conf.d/" + name), "[template]\nsrc = \"a.tmpl\"\ndest = \"" +
                                                    dir_.Join("a.conf") + "\"\nkeys = [\"/a\"]\n");
  }
  void Settings(const std::string& toml) { WriteFile(dir_.Join("quillet.toml"), toml); }

  // Start-up: the configuration as the daemon assembles it, running.
  void Start() {
    config::Config cfg;
    config::FlagSet flags("quillet");
    config::DefineFlags(&flags, &cfg);
    ASSERT_EQ(flags.Parse(args_), config::FlagSet::Outcome::kOk);
    ASSERT_TRUE(config::initConfig(&cfg, net::SystemResolver()).ok());
    // Set directly, not through the reloader's factory, so clientsMade_ is still 0 after start-up.
    cfg.Template.StoreClient = std::make_shared<NullClient>();
    supervisor_.Start(std::move(cfg));
  }

  // A Reloader holds a mutex and cannot be moved; returning it works because the value is
  // constructed directly in the caller's place.
  Reloader reloader() {
    return Reloader(supervisor_, "quillet", args_, [this](const backends::Config&) {
      ++clientsMade_;
      return Result<std::unique_ptr<backends::StoreClient>>(std::make_unique<NullClient>());
    });
  }

  testsupport::TempDir dir_;
  // Uses dir_, so it must be declared after it: members are initialized in declaration order.
  const std::vector<std::string> args_ = {"-confdir=" + dir_.Join("conf"),
                                          "-config-file=" + dir_.Join("quillet.toml"),
                                          "-backend=env", "-watch"};
  Channels channels_;
  size_t resources_ = 1;  // what the next processor reports as loaded
  int processors_ = 0;
  // The factory reads resources_ when it makes a processor; changing the field later does not
  // affect one already made. The members it uses are declared above, so they outlive the
  // supervisor.
  Supervisor supervisor_{channels_,
                         [this](const config::Config&, std::stop_token stop, tmpl::ErrorSink&) {
                           ++processors_;
                           return std::make_unique<IdleProcessor>(stop, resources_);
                         }};
  int clientsMade_ = 0;
};

// Every case runs a full round of start, break, reload and stop.
TEST_F(ReloaderTest, AFailedReloadKeepsTheRunningConfiguration) {
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* error;
  };
  const std::string conf_d = dir_.Join("conf/conf.d");
  // The cases fail at different stages of Reload: the settings file in initConfig, the others once
  // resources are loaded. The last one depends on resources_ being 1, since an empty conf.d is
  // refused only while the running processor reports some.
  const std::vector<Case> cases = {
      {"a resource file that does not decode",
       [this] { WriteFile(dir_.Join("conf/conf.d/b.toml"), "[template\nsrc = "); },
       "Cannot process template resource"},
      {"a settings file that does not decode", [this] { Settings("prefix = "); }, "toml"},
      {"a resource without its template",
       [this] { WriteFile(dir_.Join("conf/conf.d/b.toml"), "[template]\ndest = \"/x\"\n"); },
       "empty src template"},
      {"no resources left while the running configuration has some",
       [this] { ::unlink(dir_.Join("conf/conf.d/a.toml").c_str()); }, "no template resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous round's damage: both files are written anew and any b.toml is removed,
    // so that Start succeeds.
    Settings("prefix = \"/one\"\n");
    Resource("a.toml");
    ::unlink((conf_d + "/b.toml").c_str());
    Start();
    // The counter runs on across rounds, so it is compared with its value after this Start rather
    // than with 1.
    const int processors = processors_;
    c.breakIt();
    Error err = reloader().Reload();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_EQ(processors_, processors) << "no new processor";
    EXPECT_EQ(supervisor_.config().Template.Prefix, "/one");
    supervisor_.Stop();
  }
}

TEST_F(ReloaderTest, AReloadThatLoadsReplacesTheProcessor) {
  Start();
  Settings("prefix = \"/two\"\n");
  Resource("b.toml");
  ASSERT_TRUE(reloader().Reload().ok());
  // One processor from Start and one from the reload.
  EXPECT_EQ(processors_, 2);
  EXPECT_EQ(supervisor_.config().Template.Prefix, "/two");
  // From none to none is no loss: a polling daemon may start with an empty
  // conf.d and be reloaded while it is still empty.
  ::unlink(dir_.Join("conf/conf.d/a.toml").c_str());
  ::unlink(dir_.Join("conf/conf.d/b.toml").c_str());
  // Must come before Start, because the processor copies the number when it is made; the earlier
  // one would go on reporting 1.
  resources_ = 0;
  supervisor_.Stop();
  Start();
  EXPECT_TRUE(reloader().Reload().ok());
}

TEST_F(ReloaderTest, TheClientIsMadeAgainOnlyWhenTheBackendSettingsChange) {
  Start();
  const backends::StoreClient* first = supervisor_.config().Template.StoreClient.get();
  Settings("prefix = \"/elsewhere\"\n");  // not a backend setting
  ASSERT_TRUE(reloader().Reload().ok());
  EXPECT_EQ(clientsMade_, 0);
  EXPECT_EQ(supervisor_.config().Template.StoreClient.get(), first);

  Settings("prefix = \"/elsewhere\"\nnodes = [\"127.0.0.1:1\"]\n");
  ASSERT_TRUE(reloader().Reload().ok());
  EXPECT_EQ(clientsMade_, 1);
  const backends::StoreClient* second = supervisor_.config().Template.StoreClient.get();
  // The first client is still held by the running configuration while the second is made, so the
  // two cannot share an address.
  EXPECT_NE(second, first);

  // The comparison is with the configuration of the last successful reload, not the one from
  // start-up, so the same nodes no longer count as a change.
  ASSERT_TRUE(reloader().Reload().ok());  // the same settings again
  EXPECT_EQ(clientsMade_, 1);
  EXPECT_EQ(supervisor_.config().Template.StoreClient.get(), second);
}

TEST_F(ReloaderTest, AClientThatCannotBeMadeFailsTheReload) {
  Start();
  const backends::StoreClient* first = supervisor_.config().Template.StoreClient.get();
  Settings("nodes = [\"127.0.0.1:1\"]\n");
  // The changed nodes make Reload call this factory; with the start-up settings it would keep the
  // old client and never see the error.
  Reloader failing(supervisor_, "quillet", args_, [](const backends::Config&) {
    return Result<std::unique_ptr<backends::StoreClient>>(Error("backend unreachable"));
  });
  Error err = failing.Reload();
  // Reload returns the factory's error unchanged; the words "Reload failed" are added only to the
  // log and the notification.
  EXPECT_EQ(err.message(), "backend unreachable");
  EXPECT_EQ(processors_, 1);
  EXPECT_EQ(supervisor_.config().Template.StoreClient.get(), first);
}

}  // namespace
}  // namespace quillet::daemon

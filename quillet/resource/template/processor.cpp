#include "resource/template/processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "metrics/daemon_metrics.h"
#include "resource/template/reload_group.h"
#include "resource/template/task_pool.h"
#include "resource/template/template_resource.h"
#include "util/duration.h"
#include "util/jitter.h"

namespace quillet::resource::template_ {
namespace {

// After a failed wait: about two seconds, drawn between one and three so
// that a fleet of daemons that lost the same backend does not come back in
// step.
std::chrono::milliseconds WatchRetryDelay() { return util::Jitter(std::chrono::seconds(2), 0.5); }

// When watching, after a pass that failed (a read that timed out, a check
// command that said no) the next pass comes with the next change or after
// this delay, whichever is first, or the file could stay stale until a key
// changes: about two seconds, doubling with every failure in a row up to
// about a minute.
std::chrono::milliseconds FailedPassRetryDelay(int failures) {
  constexpr std::chrono::milliseconds kFirst(2000), kMax(60000);
  auto delay = kFirst;
  for (int i = 1; i < failures && delay < kMax; ++i) delay *= 2;
  return util::Jitter(std::min(delay, kMax), 0.5);
}

// The wait until a watching resource's next resync pass: resync, jittered
// by 10% so that resources (and daemons) started together spread out.
std::chrono::milliseconds ResyncDelay(std::chrono::nanoseconds resync) {
  return util::Jitter(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(resync),
                               std::chrono::milliseconds(1)),
                      0.1);
}

// Renders that may run at once when the backend's waits need no threads.
// A resource waiting for its check or reload command, or for its pass under
// a previous configuration, does not hold one (TaskPool::BlockingRegion).
constexpr size_t kMaxRenderThreads = 64;

// The resources now loaded, for the metrics (which drop the series of the
// others).
void RecordLoaded(const TemplateResources& resources, const ReloadGroups& groups) {
  if (!metrics::Enabled()) return;
  std::vector<std::string> names;
  names.reserve(resources.size());
  for (const auto& t : resources) names.push_back(t->Name);
  for (const auto& g : groups.groups()) names.push_back(g->Label());
  metrics::RecordResourcesLoaded(names);
}

// The passes under way, by destination, across processors. A reload starts
// the new processor while the old one's passes under way end under the old
// configuration (a reload command may hang for good); a destination's pass
// waits for, or leaves to its next pass, one that is still under way, so
// that two passes never install and reload the same file at once.
class PassesUnderWay {
 public:
  static PassesUnderWay& Get() {
    static PassesUnderWay& passes = *new PassesUnderWay;  // used until the process ends
    return passes;
  }

  // One pass of dest while the object lives, if it could start.
  class Pass {
   public:
    // Waits, when wait is true, until the other pass has ended or stop is
    // requested.
    Pass(const std::string& dest, std::stop_token stop, bool wait) : dest_(dest) {
      PassesUnderWay& passes = Get();
      {
        std::lock_guard lock(passes.mu_);
        entered_ = passes.dests_.insert(dest_).second;
      }
      if (entered_ || !wait) return;
      TaskPool::BlockingRegion waiting;   // holds no render slot meanwhile
      std::unique_lock lock(passes.mu_);  // released before waiting gives the slot back
      passes.ended_.wait(lock, stop, [&] { return !passes.dests_.contains(dest_); });
      entered_ = passes.dests_.insert(dest_).second;
    }
    ~Pass() {
      if (!entered_) return;
      PassesUnderWay& passes = Get();
      std::lock_guard lock(passes.mu_);
      passes.dests_.erase(dest_);
      passes.ended_.notify_all();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    bool entered() const { return entered_; }

   private:
    const std::string& dest_;
    bool entered_ = false;
  };

 private:
  std::mutex mu_;
  std::condition_variable_any ended_;
  std::set<std::string, std::less<>> dests_;  // guarded by mu_
};

// A pass over every member of group, if none of them has a pass under a
// previous configuration still under way (wait: until theirs have ended).
// False when one has and the group was left alone.
bool PassOverGroup(ReloadGroup& group, std::stop_token stop, bool wait, Error* err) {
  std::vector<std::unique_ptr<PassesUnderWay::Pass>> passes;
  for (TemplateResource* t : group.members) {
    passes.push_back(std::make_unique<PassesUnderWay::Pass>(t->Dest, stop, wait));
    if (!passes.back()->entered()) return false;
  }
  *err = ProcessGroup(group);
  return true;
}

// One pass over every resource, a reload group's members together where
// its first member comes; failures are logged and the last one is
// returned. Once stop is requested, no further resource starts. A resource
// whose pass under a previous configuration is still under way is left to
// the next pass.
// A pass over a group ends a pass of each of its members, for whoever
// follows passes (the exec mode's start and its change signal): one group
// install is one burst of changes.
void GroupPassEnded(const Config& config, const ReloadGroup& group, const Error& err) {
  if (!config.PassEnded) return;
  for (const TemplateResource* m : group.members) config.PassEnded(m->Path, err.ok(), m->updated);
}

Error processAll(TemplateResources& resources, const ReloadGroups& groups, bool settle,
                 std::stop_token stop = {}, const Config* config = nullptr) {
  Error last;
  for (auto& t : resources) {
    if (stop.stop_requested()) break;
    if (ReloadGroup* group = groups.Of(*t); group != nullptr) {
      if (group->members.front() != t.get()) continue;
      Error err;
      if (!PassOverGroup(*group, stop, /*wait=*/false, &err)) {
        log::ResourceScope scope(group->Label());
        log::Info(group->Label() + " is still being processed under the previous " +
                  "configuration; left to the next pass");
        continue;
      }
      if (!err.ok()) {
        LogResourceError(err, "");
        last = err;
      }
      if (config != nullptr) GroupPassEnded(*config, *group, err);
      continue;
    }
    PassesUnderWay::Pass pass(t->Dest, stop, /*wait=*/false);
    if (!pass.entered()) {
      log::ResourceScope scope(t->Path);
      log::Info(t->Dest + " is still being processed under the previous configuration; " +
                "left to the next pass");
      continue;
    }
    Error err = t->process(settle, stop);
    if (!err.ok()) {
      log::ResourceScope scope(t->Path);
      LogResourceError(err, t->Path);
      last = err;
    }
    if (config != nullptr && config->PassEnded) config->PassEnded(t->Path, err.ok(), t->updated);
  }
  return last;
}

class intervalProcessor : public Processor {  // NOLINT(readability-identifier-naming)
 public:
  intervalProcessor(Config config, std::stop_token stop, int64_t interval)
      : config_(std::move(config)), stopChan_(stop), interval_(interval) {}

  void Process() override {
    bool first = true;
    while (!stopChan_.stop_requested()) {
      LoadResult loaded = getTemplateResources(config_);
      if (!loaded.error.ok()) log::Fatal(loaded.error.message());
      loaded_ = loaded.resources.size();
      const ReloadGroups groups(config_, loaded.resources);
      RecordLoaded(loaded.resources, groups);
      processAll(loaded.resources, groups, /*settle=*/true, stopChan_, &config_);
      // A pass cut short by a stop is no complete pass.
      if (first && !stopChan_.stop_requested() && config_.FirstPassDone) config_.FirstPassDone();
      first = false;
      util::SleepFor(util::SecondsToWait(interval_), stopChan_);
    }
  }

  size_t LoadedResources() const override { return loaded_; }

 private:
  Config config_;
  std::stop_token stopChan_;
  int64_t interval_;
  std::atomic<size_t> loaded_{0};
};

// What a watching resource's passes share, whichever scheduler runs them:
// the stop, where failures go, and the count of resources still without a
// first pass.
class WatchPasses {
 public:
  WatchPasses(const Config& config, std::stop_token stop, ErrorSink& errors,
              const TemplateResources& resources, const ReloadGroups& groups)
      : config_(config),
        stop_(stop),
        errors_(errors),
        groups_(groups),
        unprocessed_(resources.size()) {}

  std::stop_token stop() const { return stop_; }
  bool stopped() const { return stop_.stop_requested(); }
  // How often every resource is re-read and re-rendered anyway; zero: never.
  std::chrono::nanoseconds resync() const { return config_.Resync; }

  // A wait that failed.
  void waitFailed(const Error& err) { errors_.SendError(err); }

  // One pass over t after a wait; the last resource to have its first
  // pass completes the processor's first pass.
  void render(TemplateResource& t) {
    if (ReloadGroup* group = groups_.Of(t); group != nullptr) return renderGroup(*group, t);
    const bool first = !t.processed;
    PassesUnderWay::Pass pass(t.Dest, stop_, /*wait=*/true);
    if (!pass.entered()) return;  // stopped while a previous configuration's pass went on
    Error err = t.process(/*settle=*/true, stop_);
    if (!err.ok()) {
      errors_.SendError(err, t.Path);
      ++t.failedPasses;
    } else {
      t.failedPasses = 0;
    }
    if (config_.PassEnded) config_.PassEnded(t.Path, err.ok(), t.updated);
    firstPassOf(first);
  }

 private:
  void firstPassOf(bool first) {
    if (first && unprocessed_.fetch_sub(1) == 1 && !stopped() && config_.FirstPassDone) {
      config_.FirstPassDone();
    }
  }

  // A change of t, a member of group: a pass over the whole group, its
  // changes coalesced (ReloadGroup::Trigger). t's failedPasses follows the
  // group's, for its retries.
  void renderGroup(ReloadGroup& group, TemplateResource& t) {
    group.Trigger(stop_, [&] {
      std::vector<bool> first;
      for (const TemplateResource* m : group.members) first.push_back(!m->processed);
      Error err;
      if (!PassOverGroup(group, stop_, /*wait=*/true, &err)) return;
      if (!err.ok()) errors_.SendError(err);
      GroupPassEnded(config_, group, err);
      for (bool f : first) firstPassOf(f);
    });
    t.failedPasses = group.failedPasses;
  }

  const Config& config_;
  std::stop_token stop_;
  ErrorSink& errors_;
  const ReloadGroups& groups_;
  std::atomic<size_t> unprocessed_;  // resources still without a first pass
};

// How the watching mode runs each resource's cycle (wait, render, wait
// again) until the stop. Two schedulers, picked by what the backend offers:
// a thread per resource blocking in WatchPrefix, or tasks on a small pool
// driven by WatchPrefixAsync. They share the passes (WatchPasses), not
// their waiting or their retries.
class WatchScheduler {
 public:
  virtual ~WatchScheduler() = default;
  // Runs every resource's cycle until the stop, then returns once the
  // renders under way have ended. False, having started nothing, when the
  // backend does not offer what this scheduler needs.
  virtual bool Run(TemplateResources& resources) = 0;
};

// A thread per resource, each blocking in the backend's WatchPrefix.
class ThreadScheduler : public WatchScheduler {
 public:
  explicit ThreadScheduler(WatchPasses& passes) : passes_(passes) {}

  bool Run(TemplateResources& resources) override {
    std::vector<TemplateResource*> all;
    all.reserve(resources.size());
    for (auto& t : resources) all.push_back(t.get());
    return Run(all);
  }

  bool Run(const std::vector<TemplateResource*>& resources) {
    // The threads are the wait group: Run returns when every one of them has
    // ended, which before the stop is never.
    std::vector<std::jthread> threads;
    threads.reserve(resources.size());
    for (TemplateResource* t : resources) {
      threads.emplace_back([this, t] { monitorPrefix(*t); });
    }
    for (auto& thread : threads) thread.join();
    return true;
  }

 private:
  void monitorPrefix(TemplateResource& t) {
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> keys = AppendPrefix(t.Prefix, t.Keys);
    const std::stop_token stop = passes_.stop();
    const auto resync = passes_.resync();
    auto next_resync =
        resync > resync.zero() ? Clock::now() + ResyncDelay(resync) : Clock::time_point::max();
    while (!stop.stop_requested()) {
      // The wait ends with the daemon's stop, and also when the retry delay
      // after a failed pass, or the next resync, is due (the timer is
      // joined before wait goes).
      std::stop_source wait;
      std::stop_callback forward(stop, [&wait] { wait.request_stop(); });
      std::jthread timer;
      auto delay = Clock::duration::max();
      if (t.failedPasses > 0) delay = FailedPassRetryDelay(t.failedPasses);
      if (next_resync != Clock::time_point::max()) {
        delay = std::min<Clock::duration>(
            delay, std::max<Clock::duration>(next_resync - Clock::now(), Clock::duration::zero()));
      }
      if (delay != Clock::duration::max()) {
        timer = std::jthread([&wait, delay](std::stop_token cancelled) {
          if (util::SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
                             cancelled))
            wait.request_stop();
        });
      }
      auto index = t.storeClient->WatchPrefix(t.Prefix, keys, t.lastIndex, wait.get_token());
      if (stop.stop_requested()) break;
      if (timer.joinable()) {
        timer.request_stop();
        timer.join();
      }
      if (wait.stop_requested()) {  // the retry delay is over or a resync is due
        if (Clock::now() >= next_resync) next_resync = Clock::now() + ResyncDelay(resync);
        passes_.render(t);
        continue;
      }
      if (!index.ok()) {
        passes_.waitFailed(index.error());
        util::SleepFor(WatchRetryDelay(), stop);
        metrics::RecordWatchReconnect();
        continue;
      }
      t.lastIndex = *index;
      passes_.render(t);
    }
  }

  WatchPasses& passes_;
};

// When the backend can wait without a thread per call, each resource's
// cycle runs as tasks on a small pool instead: the backend's callback queues
// the render, and the render starts the next wait.
class TaskScheduler : public WatchScheduler {
 public:
  explicit TaskScheduler(WatchPasses& passes) : passes_(passes) {}

  bool Run(TemplateResources& resources) override {
    for (auto& t : resources) retries_.try_emplace(t.get());  // before any task runs
    TaskPool pool(kMaxRenderThreads);
    auto dispatch = std::make_shared<Dispatch>(&pool);
    // A resource whose backends cannot wait without a thread (one that
    // reads several named backends) gets a thread of its own.
    std::vector<TemplateResource*> blocking;
    for (auto& t : resources) {
      if (!arm(*t, dispatch)) blocking.push_back(t.get());
    }
    if (blocking.size() == resources.size()) return false;
    if (passes_.resync() > passes_.resync().zero()) {
      for (auto& t : resources) {
        if (std::find(blocking.begin(), blocking.end(), t.get()) == blocking.end()) {
          scheduleResync(*t, dispatch);
        }
      }
    }
    std::jthread others;
    if (!blocking.empty()) others = std::jthread([&] { ThreadScheduler(passes_).Run(blocking); });
    backends::WaitForStop(passes_.stop());
    dispatch->Close();
    pool.Stop();  // lets the renders under way end
    return true;
  }

 private:
  // The callbacks may outlive the pool; once it stops they do nothing.
  class Dispatch {
   public:
    explicit Dispatch(TaskPool* pool) : pool_(pool) {}
    void Post(TaskPool::Task task, TaskPool::Clock::duration delay = {}) {
      std::lock_guard lock(mu_);
      if (pool_ == nullptr) return;
      if (delay > delay.zero()) {
        pool_->PostAfter(delay, std::move(task));
      } else {
        pool_->Post(std::move(task));
      }
    }
    void Close() {
      std::lock_guard lock(mu_);
      pool_ = nullptr;
    }

   private:
    std::mutex mu_;
    TaskPool* pool_;  // null once closed; guarded by mu_
  };

  // Starts t's next wait; false when the backend has no waits without threads.
  bool arm(TemplateResource& t, const std::shared_ptr<Dispatch>& dispatch) {
    const std::vector<std::string> keys = AppendPrefix(t.Prefix, t.Keys);
    return t.storeClient->WatchPrefixAsync(
        t.Prefix, keys, t.lastIndex, [this, &t, dispatch](Result<uint64_t> index) {
          dispatch->Post(
              [this, &t, dispatch, index = std::move(index)] { advance(t, index, dispatch); });
        });
  }

  // What a wait of t ended with: render and wait again, or after a failure
  // wait again after the retry delay.
  void advance(TemplateResource& t, const Result<uint64_t>& index,
               const std::shared_ptr<Dispatch>& dispatch) {
    if (passes_.stopped()) return;
    if (!index.ok()) {
      passes_.waitFailed(index.error());
      dispatch->Post(
          [this, &t, dispatch] {
            metrics::RecordWatchReconnect();
            arm(t, dispatch);
          },
          WatchRetryDelay());
      return;
    }
    t.lastIndex = *index;
    pass(t, dispatch);
    if (!passes_.stopped()) arm(t, dispatch);
  }

  // One pass over t. After a failed one, another follows after the retry
  // delay unless a pass has succeeded meanwhile; t's wait for its next
  // change stays open all the while, so the two may meet: t's lock keeps
  // their passes apart.
  void pass(TemplateResource& t, const std::shared_ptr<Dispatch>& dispatch) {
    Retry& retry = retries_.at(&t);
    std::lock_guard lock(retry.mu);
    passes_.render(t);
    if (t.failedPasses == 0 || retry.pending || passes_.stopped()) return;
    retry.pending = true;
    dispatch->Post(
        [this, &t, &retry, dispatch] {
          {
            std::lock_guard lock(retry.mu);
            retry.pending = false;
            if (t.failedPasses == 0 || passes_.stopped()) return;
          }
          pass(t, dispatch);
        },
        FailedPassRetryDelay(t.failedPasses));
  }

  // t's next resync pass, and the one after it, until the stop.
  void scheduleResync(TemplateResource& t, const std::shared_ptr<Dispatch>& dispatch) {
    dispatch->Post(
        [this, &t, dispatch] {
          if (passes_.stopped()) return;
          pass(t, dispatch);
          if (!passes_.stopped()) scheduleResync(t, dispatch);
        },
        ResyncDelay(passes_.resync()));
  }

  WatchPasses& passes_;
  // A resource's pending retry, and the lock of its passes.
  struct Retry {
    std::mutex mu;
    bool pending = false;  // guarded by mu
  };
  std::map<const TemplateResource*, Retry> retries_;  // filled before the first wait
};

// Loads the resources once and runs them on the scheduler the backend
// allows: tasks when it can wait without threads, else a thread each.
class watchProcessor : public Processor {  // NOLINT(readability-identifier-naming)
 public:
  watchProcessor(Config config, std::stop_token stop, ErrorSink& errors)
      : config_(std::move(config)), stopChan_(stop), errors_(errors) {}

  void Process() override {
    LoadResult loaded = getTemplateResources(config_);
    if (!loaded.error.ok()) log::Fatal(loaded.error.message());
    resources_ = std::move(loaded.resources);
    loaded_ = resources_.size();
    const ReloadGroups groups(config_, resources_);
    RecordLoaded(resources_, groups);
    if (resources_.empty()) return;
    WatchPasses passes(config_, stopChan_, errors_, resources_, groups);
    if (TaskScheduler(passes).Run(resources_)) return;
    ThreadScheduler(passes).Run(resources_);
  }

  size_t LoadedResources() const override { return loaded_; }

 private:
  Config config_;
  std::stop_token stopChan_;
  ErrorSink& errors_;
  TemplateResources resources_;  // each one belongs to its watch thread or task
  std::atomic<size_t> loaded_{0};
};

}  // namespace

Error Process(const Config& config) {
  LoadResult loaded = getTemplateResources(config);
  if (!loaded.error.ok()) return loaded.error;
  return processAll(loaded.resources, ReloadGroups(config, loaded.resources), /*settle=*/false);
}

void LogResourceError(const Error& err, const std::string& resourcePath) {
  log::Error(err.message());
  if (!resourcePath.empty()) log::Error("in template resource " + resourcePath);
}

std::unique_ptr<Processor> NewIntervalProcessor(Config config, std::stop_token stop,
                                                int64_t interval) {
  return std::make_unique<intervalProcessor>(std::move(config), stop, interval);
}

std::unique_ptr<Processor> NewWatchProcessor(Config config, std::stop_token stop,
                                             ErrorSink& errors) {
  return std::make_unique<watchProcessor>(std::move(config), stop, errors);
}

}  // namespace quillet::resource::template_

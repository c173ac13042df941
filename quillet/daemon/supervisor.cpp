#include "daemon/supervisor.h"

#include <thread>
#include <utility>

namespace quillet::daemon {

namespace tmpl = resource::template_;

std::string RunningStatus(const config::Config& cfg) {
  return cfg.Watch
             ? "Watching " + cfg.Backend.Backend
             : "Polling " + cfg.Backend.Backend + " every " + std::to_string(cfg.Interval) + "s";
}

std::unique_ptr<tmpl::Processor> Supervisor::NewProcessor(const config::Config& cfg,
                                                          std::stop_token stop,
                                                          tmpl::ErrorSink& errors) {
  if (cfg.Watch) return tmpl::NewWatchProcessor(cfg.Template, stop, errors);
  return tmpl::NewIntervalProcessor(cfg.Template, stop, cfg.Interval);
}

void Supervisor::Start(config::Config cfg) {
  cfg_ = std::move(cfg);
  stop_ = std::stop_source();
  processor_ = factory_(cfg_, stop_.get_token(), channels_);
  // Forget the processors that have ended since the last start.
  std::erase_if(ended_, [](const std::shared_ptr<Ended>& e) {
    std::lock_guard lock(e->mu);
    return e->done;
  });
  auto ended = ended_.emplace_back(std::make_shared<Ended>());
  // Detached: the process may end while it runs (daemon/process/process_end.h);
  // the thread owns a share of the processor, and Stop waits through ended.
  std::thread([&channels = channels_, processor = processor_, stop = stop_.get_token(), ended] {
    processor->Process();
    // Ended by itself (nothing to watch), not stopped for a reload.
    if (!stop.stop_requested()) channels.CloseDone();
    std::lock_guard lock(ended->mu);
    ended->done = true;
    ended->cv.notify_all();
  }).detach();
}

void Supervisor::Replace(config::Config cfg) {
  stop_.request_stop();
  Start(std::move(cfg));
}

void Supervisor::Stop() {
  stop_.request_stop();
  for (const auto& ended : ended_) {
    std::unique_lock lock(ended->mu);
    ended->cv.wait(lock, [&] { return ended->done; });
  }
  ended_.clear();
  processor_.reset();
}

}  // namespace quillet::daemon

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
  ended_ = std::make_shared<Ended>();
  // Detached: the process may end while it runs (daemon/process/process_end.h);
  // Stop waits for it through ended_ instead of a join.
  std::thread([this, stop = stop_.get_token(), ended = ended_] {
    processor_->Process();
    // Ended by itself (nothing to watch), not stopped for a reload.
    if (!stop.stop_requested()) channels_.CloseDone();
    std::lock_guard lock(ended->mu);
    ended->done = true;
    ended->cv.notify_all();
  }).detach();
}

void Supervisor::Stop() {
  stop_.request_stop();
  if (ended_) {
    std::unique_lock lock(ended_->mu);
    ended_->cv.wait(lock, [&] { return ended_->done; });
  }
  processor_.reset();
}

}  // namespace quillet::daemon

// The processor that runs now, on a thread of its own, with the
// configuration it was made from. Replaced as a whole on reload; only the
// reloader thread (and start-up, before it exists) touches it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/channels.h"
#include "resource/template/processor.h"

namespace quillet::daemon {

// The one status line of a running configuration ("Watching etcd", ...).
std::string RunningStatus(const config::Config& cfg);

class Supervisor {
 public:
  // Makes the processor of a configuration; its failures go to errors.
  using ProcessorFactory = std::function<std::unique_ptr<resource::template_::Processor>(
      const config::Config& cfg, std::stop_token stop, resource::template_::ErrorSink& errors)>;

  // The processor of cfg's mode: watching or polling.
  static std::unique_ptr<resource::template_::Processor> NewProcessor(
      const config::Config& cfg, std::stop_token stop, resource::template_::ErrorSink& errors);

  explicit Supervisor(Channels& channels, ProcessorFactory factory = NewProcessor)
      : channels_(channels), factory_(std::move(factory)) {}

  const config::Config& config() const { return cfg_; }

  // How many template resources the running processor loaded (0 before it
  // has loaded them).
  size_t LoadedResources() const { return processor_ ? processor_->LoadedResources() : 0; }

  // Starts cfg's processor. A processor that ends by itself (nothing to
  // watch) closes the done channel.
  void Start(config::Config cfg);

  // Asks the running processor to stop and starts cfg's at once. The old
  // one ends on its own thread once its renders under way have ended, which
  // a hung command may put off for good; meanwhile a resource's passes in
  // the new one wait for, or leave to the next pass, its pass under way in
  // the old (resource/template/processor.cpp).
  void Replace(config::Config cfg);

  // Stops the running processor and waits until every processor started
  // has ended, renders under way included.
  void Stop();

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };

  Channels& channels_;
  const ProcessorFactory factory_;
  config::Config cfg_;
  std::stop_source stop_;
  std::shared_ptr<resource::template_::Processor> processor_;
  // Whether the thread of each processor started has ended; the running
  // one's last.
  std::vector<std::shared_ptr<Ended>> ended_;
};

}  // namespace quillet::daemon

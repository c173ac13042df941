// The three processing modes: once (Process), polling (intervalProcessor)
// and watching (watchProcessor). A processor runs on a thread of its own;
// the watching one reports its failures to an ErrorSink (the run loop's
// error channel, daemon/channels.h), the polling one logs them itself.
//
// Watching loads the resources once and hands them to one of two
// schedulers behind one interface (processor.cpp): tasks on a pool of at
// most 64 render threads when the backend offers WatchPrefixAsync (one
// wait of its own shared by all its waiters, as etcd's watch stream), else
// a thread per resource blocking in WatchPrefix. Both run the same passes.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "resource/template/config.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// Where a watching processor's failures go. SendError may block while the
// reader is behind. Thread-safe.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  // resource names the template resource file the error came from, if any.
  virtual void SendError(Error error, std::string resource = "") = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs the mode until it ends: when watching has nothing to watch, or
  // when the stop token given at construction is requested; then the
  // renders under way have ended.
  virtual void Process() = 0;
  // How many template resources the processor's last load found; 0 before
  // its first. Thread-safe.
  virtual size_t LoadedResources() const = 0;
};

// One-time mode: loads every template resource and renders each once. The
// last failure is returned.
Error Process(const Config& config);

// Logs an error that came from one template resource: the error's own line,
// then a line naming the resource file.
void LogResourceError(const Error& err, const std::string& resourcePath);

std::unique_ptr<Processor> NewIntervalProcessor(Config config, std::stop_token stop,
                                                int64_t interval);
std::unique_ptr<Processor> NewWatchProcessor(Config config, std::stop_token stop,
                                             ErrorSink& errors);

}  // namespace quillet::resource::template_

// The three processing modes: once (Process), polling (intervalProcessor)
// and watching (watchProcessor). A processor runs on a thread of its own and
// reports through the run loop's Channels.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "daemon/channels.h"
#include "resource/template/config.h"
#include "util/result.h"

namespace quillet::resource::template_ {

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs the mode until it ends: when watching has nothing to watch, or
  // when the stop token given at construction is requested; then the
  // renders under way have ended.
  virtual void Process() = 0;
};

// One-time mode: loads every template resource and renders each once. The
// last failure is returned.
Error Process(const Config& config);

// Logs an error that came from one template resource: the error's own line,
// then a line naming the resource file.
void LogResourceError(const Error& err, const std::string& resourcePath);

std::unique_ptr<Processor> NewIntervalProcessor(Config config, std::stop_token stop,
                                                daemon::Channels& channels, int64_t interval);
std::unique_ptr<Processor> NewWatchProcessor(Config config, std::stop_token stop,
                                             daemon::Channels& channels);

}  // namespace quillet::resource::template_

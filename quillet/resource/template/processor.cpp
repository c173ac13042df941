#include "resource/template/processor.h"

namespace quillet::resource::template_ {
namespace {

const char kNotBuilt[] = "template processing is not available in this build";

class Unavailable : public Processor {
 public:
  explicit Unavailable(Channels& channels) : channels_(channels) {}
  void Process() override { channels_.SendError(Error(kNotBuilt)); }

 private:
  Channels& channels_;
};

}  // namespace

Error Process(const Config&) { return Error(kNotBuilt); }

std::unique_ptr<Processor> NewIntervalProcessor(Config, std::stop_token, Channels& channels,
                                                int64_t) {
  return std::make_unique<Unavailable>(channels);
}

std::unique_ptr<Processor> NewWatchProcessor(Config, std::stop_token, Channels& channels) {
  return std::make_unique<Unavailable>(channels);
}

}  // namespace quillet::resource::template_

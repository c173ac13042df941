#include "daemon/render.h"

#include <cstdio>

#include "backends/factory.h"
#include "daemon/process/process_end.h"
#include "daemon/signals.h"
#include "log/log.h"
#include "resource/template/render.h"

namespace quillet::daemon {

[[noreturn]] void RenderAndExit(config::Config& cfg) {
  EndBySignals();  // as a one-time run: a signal ends it as its default action would
  auto client = backends::New(cfg.Backend);
  if (!client.ok()) log::Fatal(client.error().message());
  cfg.Template.StoreClient = std::move(*client);
  Error err = resource::template_::RenderToStream(cfg.Template, cfg.Render, stdout);
  if (!err.ok()) log::Fatal(err.message());
  Exit(0);
}

}  // namespace quillet::daemon

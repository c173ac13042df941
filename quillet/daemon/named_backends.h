// The clients of the [backends.NAME] tables for a configuration being
// started or reloaded (backends/named.h).
#pragma once

#include "config/config.h"
#include "util/result.h"

namespace quillet::daemon {

// Fills cfg->Template.Backends from cfg->NamedBackends, "default" being
// cfg->Template.StoreClient (already made); nothing without [backends]
// tables. A named backend whose settings are those of running keeps its
// client; the others get new ones. In a watching daemon, the backends that
// cannot watch (default included) are re-read every interval.
Error ConnectNamedBackends(config::Config* cfg, const config::Config* running);

// The same without clients, for -check-config: every name and kind.
void NameBackendsWithoutClients(config::Config* cfg);

}  // namespace quillet::daemon

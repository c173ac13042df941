// The backend factory: builds the one store client of the process from the
// backend settings. Backend names are compared exactly; an unknown name (or
// one whose backend this build does not have) fails with "Invalid backend".
// While metrics are on, the client comes wrapped in an InstrumentedClient
// (backends/instrumented_client.h).
#pragma once

#include <memory>
#include <string>

#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::backends {

Result<std::unique_ptr<StoreClient>> New(Config config);
// The client of a named backend ([backends.NAME]): its metrics carry name
// as the backend label and its readiness is its own.
Result<std::unique_ptr<StoreClient>> New(Config config, const std::string& name);

}  // namespace quillet::backends

// The environment backend ("env"): serves keys from the daemon's own
// process environment. /app/db/host is looked up as every variable whose
// name begins with APP_DB_HOST and returned under the key path rebuilt from
// the variable's name (lower case, "_" -> "/"). It cannot watch. Stateless,
// so safe for concurrent calls.
#pragma once

#include <string>
#include <string_view>

#include "backends/store_client.h"

namespace quillet::backends::env {

class Client : public UnwatchableStoreClient {
 public:
  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
};

// Key path -> environment-name form: drop one leading "/", "/" -> "_", upper.
std::string transform(std::string_view key);
// Environment name -> key path: "/" + lower case, "_" -> "/".
std::string clean(std::string_view name);

}  // namespace quillet::backends::env

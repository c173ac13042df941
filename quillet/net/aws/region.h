// Where the AWS region comes from, as the AWS SDKs look for it: the
// AWS_REGION variable, then AWS_DEFAULT_REGION, then the "region" setting of
// the profile (AWS_PROFILE or "default") in the shared config file
// (AWS_CONFIG_FILE or ~/.aws/config). The instance metadata service is asked
// by the callers that want it (see imds.h). Pure; thread-safe.
#pragma once

#include <string>

#include "net/aws/credentials.h"
#include "util/result.h"

namespace quillet::net::aws {

// The region, or the empty text when no source names one. A shared config
// file that exists but cannot be read or parsed is an error, even when a
// variable names the region.
Result<std::string> RegionFromEnvironment(const EnvLookup& env);

}  // namespace quillet::net::aws

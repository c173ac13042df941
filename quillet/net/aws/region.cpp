#include "net/aws/region.h"

#include "net/aws/shared_config.h"

namespace quillet::net::aws {

Result<std::string> RegionFromEnvironment(const EnvLookup& env) {
  // The config file is read even when a variable decides, so that a broken
  // file is reported rather than silently ignored.
  auto config = LoadIni(ConfigFilePath(env));
  if (!config.ok()) return config.error();
  if (std::string r = env("AWS_REGION"); !r.empty()) return r;
  if (std::string r = env("AWS_DEFAULT_REGION"); !r.empty()) return r;
  if (!config->has_value()) return std::string();
  const IniSection* profile = ConfigProfile(**config, ProfileName(env));
  if (profile == nullptr) return std::string();
  auto it = profile->find("region");
  return it == profile->end() ? std::string() : it->second;
}

}  // namespace quillet::net::aws

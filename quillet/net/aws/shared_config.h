// The shared AWS files: ~/.aws/credentials and ~/.aws/config, in the INI
// dialect that the AWS CLI and SDKs read.
//
// A section is "[name]"; in the config file profiles other than the default
// are "[profile name]". Settings are "key = value"; lines starting with "#"
// or ";" are comments, and indented lines continue a nested setting (whose
// content nothing here uses). Pure functions over text or files; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/aws/credentials.h"
#include "util/result.h"

namespace quillet::net::aws {

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

// Parses the text; errors name the line ("line 3: expected key = value").
Result<IniFile> ParseIni(std::string_view text);

// Reads and parses path. A file that does not exist gives nothing and no
// error; an unreadable or malformed file is an error naming the path.
Result<std::optional<IniFile>> LoadIni(const std::string& path);

// AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
std::string ProfileName(const EnvLookup& env);
// AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials.
std::string CredentialsFilePath(const EnvLookup& env);
// AWS_CONFIG_FILE, else $HOME/.aws/config.
std::string ConfigFilePath(const EnvLookup& env);

// The profile's section of a credentials file ("[name]") or of a config file
// ("[profile name]", or "[default]" for the default profile), or null.
const IniSection* CredentialsProfile(const IniFile& file, const std::string& profile);
const IniSection* ConfigProfile(const IniFile& file, const std::string& profile);

}  // namespace quillet::net::aws

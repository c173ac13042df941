// The daemon configuration: one record assembled at start-up from built-in
// defaults, the command line, the TOML configuration file and a few
// environment variables, with the backend nodes derived last.
//
// Start-up runs on the main thread before any other thread exists; after
// InitConfig returns the record is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/named.h"
#include "backends/store_client.h"
#include "config/exec_config.h"
#include "config/flags.h"
#include "net/dns.h"
#include "resource/template/config.h"
#include "util/result.h"

namespace quillet::config {

struct Config {
  resource::template_::Config Template;  // processing settings
  backends::Config Backend;              // backend settings
  // [backends.NAME] tables, beside the top-level backend ("default").
  backends::NamedSettingsMap NamedBackends;
  // The daemon's own settings.
  int64_t Interval = 600;
  std::string SRVDomain;
  std::string SRVRecord;
  std::string LogLevel;
  bool Watch = false;
  bool PrintVersion = false;
  std::string ConfigFile;
  bool ConfigFileNamed = false;  // -config-file was given (a missing file is then a warning)
  // -render: the resource file (or name under conf.d) to render to standard
  // output; empty: none.
  std::string Render;
  bool OneTime = false;
  bool ClientInsecure = false;
  bool CheckConfig = false;  // -check-config: check, report and exit
  // Where the metrics and health endpoints listen, "HOST:PORT"
  // (metrics/server.h ParseListenAddress); empty: no endpoints, no metrics.
  std::string MetricsAddr;
  // /readyz reports 503 while a resource has failed this many passes in a
  // row; 0: never for that reason. Read at start, as MetricsAddr.
  int64_t ReadyFailures = 3;
  std::string LogFormat = "text";  // "text" or "json" (log/log.h)
  // -pid-file: where the running daemon writes its process ID
  // (daemon/pid_file.h); empty: nowhere. Read at start.
  std::string PidFile;
  // -resync: in watch mode, every resource is re-read and re-rendered this
  // often (jittered), whether a key changed or not; zero: never.
  std::chrono::nanoseconds Resync{0};
  ExecConfig Exec;  // the [exec] table and -exec options (daemon/exec.h)
};

// Reads the secrets given as files (auth-token-file, password-file,
// secret-id-file) into their settings: the file's text without its
// trailing newline. A file given beside its value, an empty or unreadable
// file, or one that is not a regular file is an error; a file that its
// group or others may read is a warning naming it. No message ever holds a
// secret.
Error ReadSecretFiles(backends::Config* backend);

// Binds every option of the daemon to its field in cfg and puts the
// defaults in place.
void DefineFlags(FlagSet* flags, Config* cfg);

// Reads the TOML file at cfg->ConfigFile over cfg (only keys present change
// a setting). A read or decode error is returned. A key that matches no
// setting is ignored with a warning (util/tomldecode.h UnknownKeyWarning).
Error LoadConfigFile(Config* cfg);
// The same with the file's text given (config/settings_file.cpp); errors and
// warnings still name cfg->ConfigFile.
Error LoadConfigText(Config* cfg, const std::string& text);

// Applies QUILLET_CLIENT_CAKEYS/_CERT/_KEY and QUILLET_METRICS_ADDR to
// settings that are still empty.
void processEnv(Config* cfg);

// Nodes of the SRV record: "target:port" ("[target]:port" for IPv6).
Result<std::vector<std::string>> getBackendNodesFromSRV(net::Resolver& resolver,
                                                        const std::string& record);

// Assembles the configuration after the command line has been parsed: file,
// environment, log level and format, metrics address, SRV nodes, default
// nodes, derived directories.
// At start-up it may end the process (invalid log level; watch with a
// backend that cannot); on a reload those are returned as errors.
enum class Stage { kStartUp, kReload };
Error initConfig(Config* cfg, net::Resolver& resolver, Stage stage = Stage::kStartUp);

// "quillet <version> (Git SHA: <sha>, <runtime>)".
std::string VersionLine();

}  // namespace quillet::config

#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "config/named_backends.h"
#include "daemon/process/process_end.h"
#include "log/log.h"
#include "metrics/server.h"
#include "util/duration.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/strings.h"
#include "util/syserror.h"
#include "version.h"

namespace quillet::config {

void DefineFlags(FlagSet* f, Config* c) {
  auto& t = c->Template;
  auto& b = c->Backend;
  f->String(&b.AuthToken, "auth-token", "", "Auth bearer token to use");
  f->String(&b.Backend, "backend", "etcd", "backend to use");
  f->Bool(&b.BasicAuth, "basic-auth", false,
          "Use Basic Auth to authenticate (only used with -backend=consul and -backend=etcd)");
  f->String(&b.ClientCaKeys, "client-ca-keys", "", "client ca keys");
  f->String(&b.ClientCert, "client-cert", "", "the client cert");
  f->String(&b.ClientKey, "client-key", "", "the client key");
  f->Bool(&c->ClientInsecure, "client-insecure", false,
          "Allow connections to SSL sites without certs (only used with -backend=etcd)");
  f->String(&t.ConfDir, "confdir", "/etc/quillet", "quillet conf directory");
  f->String(&c->ConfigFile, "config-file", "/etc/quillet/quillet.toml", "the quillet config file");
  f->List(&b.YAMLFile, "file", "the YAML file to watch for changes (only used with -backend=file)");
  f->String(&b.Filter, "filter", "*", "files filter (only used with -backend=file)");
  f->Int(&c->Interval, "interval", 600, "backend polling interval");
  f->Bool(&t.KeepStageFile, "keep-stage-file", false, "keep staged files");
  f->String(&c->LogLevel, "log-level", "", "level which quillet should log messages");
  f->List(&b.BackendNodes, "node", "list of backend nodes");
  f->Bool(&t.Noop, "noop", false, "only show pending changes");
  f->Bool(&c->OneTime, "onetime", false, "run once and exit");
  f->String(&t.Prefix, "prefix", "", "key path prefix");
  f->Bool(&c->PrintVersion, "version", false, "print version and exit");
  f->String(&b.Scheme, "scheme", "http",
            "the backend URI scheme for nodes retrieved from DNS SRV records (http or https)");
  f->String(&c->SRVDomain, "srv-domain", "", "the name of the resource record");
  f->String(&c->SRVRecord, "srv-record", "",
            "the SRV record to search for backends nodes. Example: _etcd-client._tcp.example.com");
  f->Bool(&t.SyncOnly, "sync-only", false, "sync without check_cmd and reload_cmd");
  f->String(&b.AuthType, "auth-type", "",
            "Vault auth backend type to use (only used with -backend=vault)");
  f->String(&b.AppID, "app-id", "",
            "Vault app-id to use with the app-id backend (only used with -backend=vault and "
            "auth-type=app-id)");
  f->String(&b.UserID, "user-id", "",
            "Vault user-id to use with the app-id backend (only used with -backend=value and "
            "auth-type=app-id)");
  f->String(&b.RoleID, "role-id", "",
            "Vault role-id to use with the AppRole, Kubernetes backends (only used with "
            "-backend=vault and either auth-type=app-role or auth-type=kubernetes)");
  f->String(&b.SecretID, "secret-id", "",
            "Vault secret-id to use with the AppRole backend (only used with -backend=vault and "
            "auth-type=app-role)");
  f->String(&b.Path, "path", "",
            "Vault mount path of the auth method (only used with -backend=vault)");
  f->String(&b.Table, "table", "",
            "the name of the DynamoDB table (only used with -backend=dynamodb)");
  f->String(&b.Separator, "separator", "",
            "the separator to replace '/' with when looking up keys in the backend, prefixed '/' "
            "will also be removed (only used with -backend=redis)");
  f->String(&b.Username, "username", "",
            "the username to authenticate as (only used with vault and etcd backends)");
  f->String(&b.Password, "password", "",
            "the password to authenticate with (only used with vault and etcd backends)");
  f->Bool(&c->Watch, "watch", false, "enable watch support");
  f->String(&t.Wait, "wait", "",
            "after a change, render only once no further change came for MIN, but no later than "
            "MAX after the first change: \"MIN\" or \"MIN:MAX\" (Go durations; MAX defaults to "
            "4 x MIN)");
  f->Duration(&t.CommandTimeout, "command-timeout", std::chrono::seconds(30),
              "the time a check_cmd or reload_cmd may take before it is stopped (0 for no limit)");
  f->Bool(&c->CheckConfig, "check-config", false,
          "check the configuration and every template resource without contacting the backend, "
          "print each problem and exit (status 1 when there is one)");
  f->String(&c->MetricsAddr, "metrics-addr", "",
            "serve Prometheus metrics and health checks on this HOST:PORT (/metrics, /healthz, "
            "/readyz); empty: off");
  f->String(&c->LogFormat, "log-format", "text", "log line format: text or json");
  f->Bool(&t.Diff, "diff", false,
          "with -noop or -onetime, show each change as a unified diff on standard output; exit "
          "status 3 when something would change");
  f->String(&c->Render, "render", "",
            "render this resource file (or name under conf.d) once to standard output, install "
            "nothing, run no command");
  f->String(&b.AuthTokenFile, "auth-token-file", "",
            "read the auth bearer token from this file (instead of -auth-token)");
  f->String(&b.PasswordFile, "password-file", "",
            "read the password from this file (instead of -password)");
  f->String(&b.SecretIDFile, "secret-id-file", "",
            "read the Vault AppRole secret-id from this file (instead of -secret-id)");
  f->String(&c->PidFile, "pid-file", "",
            "write the daemon's process ID to this file while it runs; empty: none");
  f->Duration(&c->Resync, "resync", std::chrono::nanoseconds(0),
              "in watch mode, re-read and re-render every resource this often (jittered by 10%), "
              "repairing destinations changed by hand (0 for never)");
  f->Int(&c->ReadyFailures, "ready-failures", 3,
         "/readyz answers 503 while a resource has failed this many passes in a row (0: off)");
  DefineExecFlags(f, &c->Exec);
}

void processEnv(Config* cfg) {
  struct Override {
    const char* name;
    std::string* field;
  };
  const Override overrides[] = {
      {"QUILLET_CLIENT_CAKEYS", &cfg->Backend.ClientCaKeys},
      {"QUILLET_CLIENT_CERT", &cfg->Backend.ClientCert},
      {"QUILLET_CLIENT_KEY", &cfg->Backend.ClientKey},
      {"QUILLET_METRICS_ADDR", &cfg->MetricsAddr},
  };
  for (const auto& o : overrides) {
    const char* v = std::getenv(o.name);
    if (v != nullptr && *v != '\0' && o.field->empty()) *o.field = v;
  }
}

Result<std::vector<std::string>> getBackendNodesFromSRV(net::Resolver& resolver,
                                                        const std::string& record) {
  auto records = resolver.LookupSRV(record);
  if (!records.ok()) return records.error();
  std::vector<std::string> nodes;
  for (const auto& srv : *records) {
    std::string host = srv.Target;
    while (!host.empty() && host.back() == '.') host.pop_back();
    const std::string port = std::to_string(srv.Port);
    nodes.push_back(host.find(':') != std::string::npos ? "[" + host + "]:" + port
                                                        : host + ":" + port);
  }
  return nodes;
}

Error initConfig(Config* cfg, net::Resolver& resolver, Stage stage) {
  const bool reloading = stage == Stage::kReload;
  struct stat st;
  // Warned about once the file's log format is in force.
  bool named_file_missing = false;
  if (::stat(cfg->ConfigFile.c_str(), &st) != 0 && errno == ENOENT) {
    named_file_missing = cfg->ConfigFileNamed;
    if (!named_file_missing) log::Debug("Skipping quillet config file.");
  } else {
    log::Debug("Loading " + cfg->ConfigFile);
    if (Error err = LoadConfigFile(cfg); !err.ok()) return err;
  }

  processEnv(cfg);
  if (Error err = ReadSecretFiles(&cfg->Backend); !err.ok()) return err;
  if (cfg->Resync < std::chrono::nanoseconds(0)) {
    return Error("invalid resync " + util::FormatGoDuration(cfg->Resync) +
                 ": must be 0 (off) or more");
  }
  cfg->Template.Resync = cfg->Resync;

  if (!cfg->LogLevel.empty()) {
    if (reloading && !log::ParseLevel(cfg->LogLevel))
      return Error(log::InvalidLevel(cfg->LogLevel));
    log::SetLevel(cfg->LogLevel);
  }
  if (auto format = log::ParseFormat(cfg->LogFormat); format) {
    log::SetFormat(*format);
  } else {
    return Error(log::InvalidFormat(cfg->LogFormat));
  }
  if (named_file_missing) {
    log::Warning("config file " + cfg->ConfigFile + " does not exist; using the defaults");
  }
  if (cfg->Template.Diff && !cfg->Template.Noop && !cfg->OneTime) {
    return Error("-diff needs -noop or -onetime");
  }
  if (cfg->ReadyFailures < 0) {
    return Error("invalid ready-failures " + std::to_string(cfg->ReadyFailures) +
                 ": must be 0 (off) or more");
  }
  if (!cfg->MetricsAddr.empty()) {
    if (auto addr = metrics::ParseListenAddress(cfg->MetricsAddr); !addr.ok()) {
      return Error("invalid metrics address " + util::Quote(cfg->MetricsAddr) + ": " +
                   addr.error().message());
    }
  }

  if (Error err = ValidateExec(cfg->Exec, cfg->OneTime); !err.ok()) return err;

  auto& b = cfg->Backend;
  if (!cfg->SRVDomain.empty() && cfg->SRVRecord.empty()) {
    cfg->SRVRecord = "_" + b.Backend + "._tcp." + cfg->SRVDomain + ".";
  }

  if (b.Backend != "env" && !cfg->SRVRecord.empty()) {
    log::Info("SRV record set to " + cfg->SRVRecord);
    auto nodes = getBackendNodesFromSRV(resolver, cfg->SRVRecord);
    if (!nodes.ok()) return Error("Cannot get nodes from SRV records " + nodes.error().message());
    if (b.Backend == "etcd") {
      for (auto& n : *nodes) n = b.Scheme + "://" + n;
    }
    b.BackendNodes = std::move(*nodes);
  }

  ApplyDefaultNodes(&b);

  log::Info("Backend set to " + b.Backend);

  if (cfg->Watch && (b.Backend == "dynamodb" || b.Backend == "ssm")) {
    if (reloading) return Error("Watch is not supported for backend " + b.Backend);
    log::Info("Watch is not supported for backend " + b.Backend + ". Exiting...");
    daemon::Exit(1);
  }

  if (b.Backend == "dynamodb" && b.Table.empty()) return Error("No DynamoDB table configured");
  if (Error err = CheckNamedBackends(cfg); !err.ok()) return err;

  if (auto wait = util::ParseWait(cfg->Template.Wait); !wait.ok()) return wait.error();
  if (auto missing_key = resource::template_::MissingKeyOption(cfg->Template.MissingKey);
      !missing_key.ok()) {
    return missing_key.error();
  }

  cfg->Template.ConfigDir = util::JoinPath(cfg->Template.ConfDir, "conf.d");
  cfg->Template.TemplateDir = util::JoinPath(cfg->Template.ConfDir, "templates");
  return Error();
}

std::string VersionLine() {
  std::string runtime;
#if defined(__clang__)
  runtime = "libstdc++/clang " + std::to_string(__clang_major__) + "." +
            std::to_string(__clang_minor__) + "." + std::to_string(__clang_patchlevel__);
#else
  runtime = "libstdc++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
            std::to_string(__GNUC_PATCHLEVEL__);
#endif
  return std::string("quillet ") + kVersion + " (Git SHA: " + kGitSHA + ", " + runtime + ")";
}

}  // namespace quillet::config

/*
 * Maps the keys of a TOML settings document onto the fields of a Config. Both loaders parse their
 * input and pass the document to Decode, which sends the nested tables "backends", "exec" and
 * "reload_groups" to their own decoders and looks up every other key in a list of name and target
 * pairs. Unknown keys are logged and skipped, while a value of the wrong type ends the load.
 * Values are written straight into the Config, so after an error it holds whatever was stored up
 * to then.
 */
#include <toml++/toml.h>

#include "config/config.h"
#include "config/named_backends.h"
#include "log/log.h"
#include "util/duration.h"
#include "util/tomldecode.h"

namespace quillet::config {
namespace {

namespace tomldecode = util::tomldecode;

}  // namespace

// Stands outside the unnamed namespaces because the decoder of named backends calls it too. A key
// added here is therefore accepted both at the top level and in every [backends.NAME] table. The
// pointers lead into *b, which must stay in place while the list is used.
std::vector<tomldecode::Field> BackendFileSettings(backends::Config* b) {
  return {
      {"auth_token", &b->AuthToken},
      {"auth_type", &b->AuthType},
      {"backend", &b->Backend},
      {"basic_auth", &b->BasicAuth},
      {"client_cakeys", &b->ClientCaKeys},
      {"client_cert", &b->ClientCert},
      {"client_key", &b->ClientKey},
      {"client_insecure", &b->ClientInsecure},
      {"nodes", &b->BackendNodes},
      {"password", &b->Password},
      {"scheme", &b->Scheme},
      {"table", &b->Table},
      {"separator", &b->Separator},
      {"username", &b->Username},
      {"app_id", &b->AppID},
      {"user_id", &b->UserID},
      {"role_id", &b->RoleID},
      {"secret_id", &b->SecretID},
      {"file", &b->YAMLFile},
      {"filter", &b->Filter},
      {"path", &b->Path},
      {"Role", &b->Role},
  };
}

namespace {

// Every setting in record order: processing, backend, then the daemon's own.
// Settings without a key of their own go by their field name.
std::vector<tomldecode::Field> FileSettings(Config* c) {
  // The list holds pointers into *c, so it is valid only as long as that Config is neither moved
  // nor destroyed.
  auto& t = c->Template;
  std::vector<tomldecode::Field> fields = {
      {"confdir", &t.ConfDir},
      {"ConfigDir", &t.ConfigDir},
      {"KeepStageFile", &t.KeepStageFile},
      {"noop", &t.Noop},
      {"prefix", &t.Prefix},
      {"StoreClient", std::monostate{}},
      {"sync-only", &t.SyncOnly},
      {"TemplateDir", &t.TemplateDir},
  };
  const auto backend = BackendFileSettings(&c->Backend);
  fields.insert(fields.end(), backend.begin(), backend.end());
  // These keys belong to the top level alone. The three secret file settings, for example, are not
  // in BackendFileSettings, so "password_file" inside a [backends.NAME] table is reported as
  // unknown.
  fields.insert(fields.end(), {
                                  {"auth_token_file", &c->Backend.AuthTokenFile},
                                  {"password_file", &c->Backend.PasswordFile},
                                  {"secret_id_file", &c->Backend.SecretIDFile},
                                  {"interval", &c->Interval},
                                  {"command-timeout", &t.CommandTimeout},
                                  {"wait", tomldecode::DurationText{&t.Wait}},
                                  {"missing_key", &t.MissingKey},
                                  {"srv_domain", &c->SRVDomain},
                                  {"srv_record", &c->SRVRecord},
                                  {"log-level", &c->LogLevel},
                                  {"watch", &c->Watch},
                                  {"PrintVersion", &c->PrintVersion},
                                  {"ConfigFile", &c->ConfigFile},
                                  {"OneTime", &c->OneTime},
                                  {"ClientInsecure", &c->ClientInsecure},
                                  {"metrics_addr", &c->MetricsAddr},
                                  {"ready_failures", &c->ReadyFailures},
                                  {"log-format", &c->LogFormat},
                                  {"pid_file", &c->PidFile},
                                  {"resync", &c->Resync},
                              });
  return fields;
}

// Names of FileSettings that are matched but mean nothing in the file: the
// internal fields (set by start-up, the command line or the run loop) and
// the daemon's copy of client_insecure. Never suggested for a misspelling.
bool Internal(std::string_view name) {
  // Compared exactly against the names in FileSettings, so a field renamed there has to be renamed
  // here as well, or it would start to appear among the suggestions.
  for (const char* n : {"ConfigDir", "StoreClient", "TemplateDir", "PrintVersion", "ConfigFile",
                        "ClientInsecure"}) {
    if (name == n) return true;
  }
  return false;
}

// The tables [reload_groups.NAME]: check_cmd, reload_cmd and wait each.
Error DecodeReloadGroups(Config* cfg, const toml::node& node) {
  // An entry is created for each table, even an empty one, and keys are assigned to it directly.
  // The first bad value ends the decoding and leaves earlier groups in place.
  const toml::table* groups = node.as_table();
  if (groups == nullptr) return tomldecode::Incompatible(node, "reload_groups", "map");
  for (const auto& [name, value] : *groups) {
    const std::string where = "reload_groups." + std::string(name.str());
    const toml::table* table = value.as_table();
    if (table == nullptr) return tomldecode::Incompatible(value, where, "struct");
    auto& group = cfg->Template.ReloadGroups[std::string(name.str())];
    for (const auto& [k, v] : *table) {
      const std::string key = where + "." + std::string(k.str());
      Error err;
      if (k.str() == "check_cmd") {
        // One value fills two fields, the command and its argument vector, so both are handed over
        // together.
        err = tomldecode::AssignCommand(v, key, &group.CheckCmd, &group.CheckArgv);
      } else if (k.str() == "reload_cmd") {
        err = tomldecode::AssignCommand(v, key, &group.ReloadCmd, &group.ReloadArgv);
      } else if (k.str() == "wait") {
        err = tomldecode::Assign({"wait", tomldecode::DurationText{&group.Wait}}, v, key);
        // The wait is kept as text, so it is parsed here only to have a bad duration refused at
        // load time; the parsed number is dropped. An empty text is let through, and an error from
        // the assignment itself takes precedence over this one.
        if (auto wait = util::ParseSettingDuration(group.Wait);
            err.ok() && !wait.ok() && !group.Wait.empty()) {
          err = Error(key + ": " + wait.error().message());
        }
      } else {
        log::Warning(tomldecode::UnknownKeyWarning(cfg->ConfigFile, "key", k.str(),
                                                   "in [" + where + "]",
                                                   {"check_cmd", "reload_cmd", "wait"}));
      }
      // Shared exit for the three known keys. After an unknown key err is still its default, which
      // is no error, so the loop goes on.
      if (!err.ok()) return err;
    }
  }
  return Error();
}

// Stores the settings of doc, the document of cfg->ConfigFile, into cfg.
Error Decode(Config* cfg, const toml::table& doc) {
  // Built once for the whole document, since its targets in cfg stay the same for every key.
  const auto settings = FileSettings(cfg);
  for (const auto& [key, node] : doc) {
    // The three nested tables are picked out by exact name before the general lookup, because
    // FileSettings has no entry for them.
    if (key.str() == "backends") {
      if (Error err = DecodeNamedBackends(cfg, node); !err.ok()) return err;
      continue;
    }
    if (key.str() == "exec") {
      if (Error err = DecodeExecTable(&cfg->Exec, node, cfg->ConfigFile); !err.ok()) return err;
      continue;
    }
    if (key.str() == "reload_groups") {
      if (Error err = DecodeReloadGroups(cfg, node); !err.ok()) return err;
      continue;
    }
    const tomldecode::Field* s = tomldecode::Match(settings, key.str());
    if (s == nullptr) {
      std::vector<std::string> known;
      // The names are gathered only to propose a correction in the warning, which is why the
      // internal ones are left out although Match accepts them.
      for (const auto& f : settings) {
        if (!Internal(f.name)) known.push_back(f.name);
      }
      log::Warning(tomldecode::UnknownKeyWarning(cfg->ConfigFile, "setting", key.str(), "", known));
      continue;
    }
    if (Error err = tomldecode::Assign(*s, node, key.str()); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

// A document that cannot be read or parsed returns before Decode, so cfg is then unchanged.
Error LoadConfigFile(Config* cfg) {
  auto doc = tomldecode::ParseFile(cfg->ConfigFile);
  if (!doc.ok()) return doc.error();
  return Decode(cfg, *doc);
}

// Takes the text from the caller instead of opening the file, yet cfg->ConfigFile must still be
// set, as warnings name the document by it. Decoding is shared with LoadConfigFile, so the same
// text gives the same settings either way.
Error LoadConfigText(Config* cfg, const std::string& text) {
  auto doc = tomldecode::Parse(text, cfg->ConfigFile);
  if (!doc.ok()) return doc.error();
  return Decode(cfg, *doc);
}

}  // namespace quillet::config

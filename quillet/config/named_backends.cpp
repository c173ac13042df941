/*
 * Turns the "backends" value of a settings document into named backend settings and completes
 * them. Decoding checks each name, then assigns the table's keys through the same field list the
 * top-level backend uses. CheckNamedBackends works on the result afterwards, filling what the
 * tables left empty, so it has to run once decoding is done. Both stop at the first error, and
 * entries handled before it stay in the Config.
 */
#include "config/named_backends.h"

#include <cstdlib>

#include "log/log.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace quillet::config {

namespace tomldecode = util::tomldecode;

// An empty name is refused as well. The reserved name is compared exactly, so "Default" would
// pass.
Error CheckBackendName(std::string_view name) {
  const bool valid = !name.empty() && name.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_.") == std::string_view::npos;
  if (!valid) {
    return Error("backends: invalid backend name " + util::Quote(name) +
                 ": use letters, digits, '-', '_' and '.'");
  }
  if (name == backends::kDefaultBackend) {
    return Error("backends: the name \"default\" is the top-level backend's; choose another");
  }
  return Error();
}

Error DecodeNamedBackends(Config* cfg, const toml::node& node) {
  const toml::table* tables = node.as_table();
  if (tables == nullptr) return tomldecode::Incompatible(node, "backends", "map of tables");
  for (const auto& [name, table_node] : *tables) {
    const std::string name_text(name.str());
    if (Error err = CheckBackendName(name_text); !err.ok()) return err;
    const toml::table* table = table_node.as_table();
    const std::string where = "backends." + name_text;
    if (table == nullptr) return tomldecode::Incompatible(table_node, where, "struct");
    // The entry is created before any key is read, so even an empty table yields a named backend.
    // The fields built next point into this entry and serve this table only.
    backends::NamedSettings& s = cfg->NamedBackends[name_text];
    std::vector<tomldecode::Field> fields = {{"prefix", &s.prefix}};
    const auto backend = BackendFileSettings(&s.backend);
    fields.insert(fields.end(), backend.begin(), backend.end());
    for (const auto& [key, value] : *table) {
      const tomldecode::Field* field = tomldecode::Match(fields, key.str());
      if (field == nullptr) {
        std::vector<std::string> known;
        for (const auto& f : fields) known.push_back(f.name);
        log::Warning(tomldecode::UnknownKeyWarning(cfg->ConfigFile, "setting", key.str(),
                                                   "in [" + where + "]", known));
        // An unknown key costs a warning and decoding goes on, whereas a value that cannot be
        // assigned ends it with an error naming the full path, such as "backends.e.nodes".
        continue;
      }
      if (Error err = tomldecode::Assign(*field, value, where + "." + std::string(key.str()));
          !err.ok()) {
        return err;
      }
    }
  }
  return Error();
}

// Nodes already given are never changed, and a kind not listed here keeps its empty list.
void ApplyDefaultNodes(backends::Config* b) {
  if (!b->BackendNodes.empty()) return;
  if (b->Backend == "etcd") {
    const char* peers = std::getenv("ETCDCTL_PEERS");
    if (peers != nullptr && *peers != '\0') {
      b->BackendNodes = util::Split(peers, ",");
    } else {
      b->BackendNodes = {"http://127.0.0.1:2379"};
    }
  } else if (b->Backend == "consul") {
    b->BackendNodes = {"127.0.0.1:8500"};
  } else if (b->Backend == "redis") {
    b->BackendNodes = {"127.0.0.1:6379"};
  } else if (b->Backend == "vault") {
    b->BackendNodes = {"http://127.0.0.1:8200"};
  } else if (b->Backend == "zookeeper") {
    b->BackendNodes = {"127.0.0.1:2181"};
  }
}

Error CheckNamedBackends(Config* cfg) {
  for (auto& [name, s] : cfg->NamedBackends) {
    backends::Config& b = s.backend;
    // The command line's defaults of the top-level backend.
    if (b.Backend.empty()) b.Backend = "etcd";
    if (b.Scheme.empty()) b.Scheme = "http";
    if (b.Filter.empty()) b.Filter = "*";
    // Needs the kind settled above: a table holding just a prefix has become etcd by now and gets
    // etcd's nodes.
    ApplyDefaultNodes(&b);
    const std::string about = "backend " + util::Quote(name) + ": ";
    if (b.Backend == "dynamodb" && b.Table.empty()) {
      return Error(about + "No DynamoDB table configured");
    }
    log::Info("Backend " + util::Quote(name) + " set to " + b.Backend);
  }
  return Error();
}

}  // namespace quillet::config

#include <toml++/toml.h>

#include "log/log.h"
#include "resource/template/template_resource.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {
namespace {

namespace tomldecode = util::tomldecode;

std::vector<tomldecode::Field> ResourceKeys(TemplateResource* t) {
  return {
      {"src", &t->Src},
      {"dest", &t->Dest},
      {"keys", &t->Keys},
      {"prefix", &t->Prefix},
      {"owner", &t->Owner},
      {"group", &t->Group},
      {"uid", &t->Uid},
      {"gid", &t->Gid},
      {"mode", &t->Mode},
      {"check_cmd", &t->CheckCmd},
      {"reload_cmd", &t->ReloadCmd},
      {"command_timeout", &t->CommandTimeout},
      {"wait", tomldecode::DurationText{&t->Wait}},
  };
}

// Stores the document of the resource file at path into t.
Error Decode(const std::string& path, const Result<toml::table>& doc, TemplateResource* t) {
  if (!doc.ok()) return doc.error();
  static const std::vector<tomldecode::Field> kWrapper = {{"template", std::monostate{}}};
  for (const auto& [key, node] : *doc) {
    if (tomldecode::Match(kWrapper, key.str()) == nullptr) {
      log::Warning(
          node.is_table()
              ? tomldecode::UnknownKeyWarning(path, "table", key.str(), "", {"template"})
              : tomldecode::UnknownKeyWarning(path, "key", key.str(), "outside [template]", {}));
      continue;
    }
    const toml::table* table = node.as_table();
    if (table == nullptr) return tomldecode::Incompatible(node, key.str(), "struct");
    const auto keys = ResourceKeys(t);
    for (const auto& [k, v] : *table) {
      const tomldecode::Field* field = tomldecode::Match(keys, k.str());
      if (field == nullptr) {
        std::vector<std::string> known;
        for (const auto& f : keys) known.push_back(f.name);
        log::Warning(tomldecode::UnknownKeyWarning(path, "key", k.str(), "in [template]", known));
        continue;
      }
      if (Error err =
              tomldecode::Assign(*field, v, std::string(key.str()) + "." + std::string(k.str()));
          !err.ok()) {
        return err;
      }
    }
  }
  return Error();
}

}  // namespace

Error DecodeResourceFile(const std::string& path, TemplateResource* t) {
  return Decode(path, tomldecode::ParseFile(path), t);
}

Error DecodeResourceText(const std::string& path, const std::string& text, TemplateResource* t) {
  return Decode(path, tomldecode::Parse(text, path), t);
}

}  // namespace quillet::resource::template_

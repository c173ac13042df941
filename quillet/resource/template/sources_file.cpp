/*
 * Fills a list of sources from a TOML array of tables, one entry for each table in the order
 * written. Wrong types end the decoding with an error that names the exact place, while unknown
 * keys only cause a warning. Whether a source makes sense, such as having keys, is not checked
 * here.
 */
#include "resource/template/sources_file.h"

#include "log/log.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {

namespace tomldecode = util::tomldecode;

Error DecodeSources(const std::string& path, const toml::node& node, const std::string& key,
                    std::vector<Source>* sources) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return tomldecode::Incompatible(node, key, "[]template.Source");
  // Replaces what the list held instead of adding to it.
  sources->clear();
  for (size_t i = 0; i < array->size(); ++i) {
    const toml::node& item = *array->get(i);
    // The second table of template.sources is named "template.sources[1]", and its keys
    // "template.sources[1].keys".
    const std::string name = key + "[" + std::to_string(i) + "]";
    const toml::table* table = item.as_table();
    if (table == nullptr) return tomldecode::Incompatible(item, name, "template.Source");
    Source& s = sources->emplace_back();
    // The targets point into the newest entry. Growing the vector may move the entries, so the
    // table is rebuilt for each one and not used after its turn.
    const std::vector<tomldecode::Field> fields = {
        {"backend", &s.Backend}, {"keys", &s.Keys}, {"prefix", &s.Prefix}, {"as", &s.As}};
    for (const auto& [k, v] : *table) {
      const tomldecode::Field* field = tomldecode::Match(fields, k.str());
      if (field == nullptr) {
        log::Warning(tomldecode::UnknownKeyWarning(path, "key", k.str(), "in [[template.sources]]",
                                                   {"backend", "keys", "prefix", "as"}));
        continue;
      }
      if (Error err = tomldecode::Assign(*field, v, name + "." + std::string(k.str())); !err.ok()) {
        return err;
      }
    }
  }
  return Error();
}

}  // namespace quillet::resource::template_

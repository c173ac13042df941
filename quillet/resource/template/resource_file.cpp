/*
 * Turns a resource file, or the same text held in memory, into the fields of a TemplateResource.
 * Both entry points parse and hand the document to Decode, which looks each key up in a table of
 * names and target pointers and stores the value through the pointer. Lists of words for commands,
 * the sources and the contents text need more than a plain store and are picked out on the way.
 */
#include <toml++/toml.h>

#include "log/log.h"
#include "resource/template/sources_file.h"
#include "resource/template/template_resource.h"
#include "util/fileinfo.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {
namespace {

namespace tomldecode = util::tomldecode;

// The targets point into t, so the table is built anew for each resource and must not outlive it.
// A new key needs an entry here, or Decode reports it as unknown. The monostate of "sources" marks
// a key with no plain target, which Decode passes to DecodeSources.
std::vector<tomldecode::Field> ResourceKeys(TemplateResource* t) {
  return {
      {"src", &t->Src},
      {"contents", &t->Contents},
      {"left_delimiter", &t->LeftDelimiter},
      {"right_delimiter", &t->RightDelimiter},
      {"dest", &t->Dest},
      {"keys", &t->Keys},
      {"prefix", &t->Prefix},
      {"backend", &t->Backend},
      {"sources", std::monostate{}},
      {"owner", &t->Owner},
      {"group", &t->Group},
      {"uid", &t->Uid},
      {"gid", &t->Gid},
      {"mode", &t->Mode},
      {"check_cmd", &t->CheckCmd},
      {"reload_cmd", &t->ReloadCmd},
      {"command_timeout", &t->CommandTimeout},
      {"wait", tomldecode::DurationText{&t->Wait}},
      {"allow_empty", &t->AllowEmpty},
      {"max_shrink", &t->MaxShrink},
      {"min_keys", &t->MinKeys},
      {"backup", &t->Backup},
      {"rollback_on_reload_failure", &t->RollbackOnReloadFailure},
      {"durable", &t->durable},
      {"missing_key", &t->MissingKey},
      {"sensitive", &t->Sensitive},
      {"create_dest_dirs", &t->CreateDestDirs},
      {"dest_dir_mode", &t->DestDirMode},
      {"reload_group", &t->ReloadGroup},
  };
}

// check_cmd and reload_cmd also take a list of words: where such a list
// goes for the text field text, or null.
std::vector<std::string>* CommandWords(TemplateResource* t, const tomldecode::Field& field) {
  // The field is recognised by the address it writes to, not by its name. Targets of another type
  // give null here and take the ordinary path.
  auto* const* text = std::get_if<std::string*>(&field.target);
  if (text == nullptr) return nullptr;
  if (*text == &t->CheckCmd) return &t->CheckArgv;
  if (*text == &t->ReloadCmd) return &t->ReloadArgv;
  return nullptr;
}

// Stores the document of the resource file at path into t: the table
// "template" (matched without regard to case), its keys likewise;
// everything else is ignored, with a warning.
Error Decode(const std::string& path, const Result<toml::table>& doc, TemplateResource* t) {
  // A parse failure is handed in as the result, so both entry points report it from here.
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
    // An unknown top-level name is only warned about, but "template" itself has to be a table:
    // template = 3 is an error.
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
      // The name for errors keeps the file's own spelling, for example "Template.Dest".
      const std::string name = std::string(key.str()) + "." + std::string(k.str());
      Error err;
      // Holds for "sources" alone. Another monostate entry in ResourceKeys would also be decoded
      // as sources, so it would need its own branch.
      if (std::holds_alternative<std::monostate>(field->target)) {  // sources
        err = DecodeSources(path, v, name, &t->Sources);
      } else if (auto* words = CommandWords(t, *field); words != nullptr) {
        err = tomldecode::AssignCommand(v, name, std::get<std::string*>(field->target), words);
      } else {
        err = tomldecode::Assign(*field, v, name);
        // Records that the key was written at all, so that contents = "" can be told from a
        // resource without contents.
        if (auto* const* text = std::get_if<std::string*>(&field->target);
            text != nullptr && *text == &t->Contents) {
          t->HasContents = true;
        }
      }
      // The first bad value ends the decoding; fields stored before it stay set in t.
      if (!err.ok()) return err;
    }
  }
  return Error();
}

}  // namespace

Error DecodeResourceFile(const std::string& path, TemplateResource* t) {
  // A FIFO named like a resource file would hold up the whole load.
  if (Error err = util::RefuseSpecialFile(path); !err.ok()) return err;
  return Decode(path, tomldecode::ParseFile(path), t);
}

// Nothing is read from path here; it goes to the parser and into the warnings.
Error DecodeResourceText(const std::string& path, const std::string& text, TemplateResource* t) {
  return Decode(path, tomldecode::Parse(text, path), t);
}

}  // namespace quillet::resource::template_

#include "resource/template/render.h"

#include <cerrno>

#include "log/log.h"
#include "resource/template/diff.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/fileinfo.h"
#include "util/slashpath.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {

Error TemplateResource::parseTemplate(texttemplate::Template& tmpl) const {
  log::Debug("Using source template " + Src);
  if (Error err = CheckTemplateFile(Src); !err.ok()) return err;
  log::Debug("Compiling source template " + Src);
  funcMap.AttachTo(tmpl);
  if (Error err = tmpl.ParseFile(Src); !err.ok()) {
    return Error("Unable to process template " + Src + ", " + err.message());
  }
  return Error();
}

void TemplateResource::showChange() const {
  DestinationChange change;
  change.dest = Dest;
  change.after = StageInfo;
  change.staged = StageFile;
  change.redact = Sensitive || secretValues;
  if (auto before = util::FileStat(Dest); before.ok()) {
    change.exists = true;
    change.before = *before;
  } else if (util::IsFileExist(Dest)) {
    change.exists = true;  // unreadable: shown by its sizes
    change.redact = true;
  }
  PrintChange(change);
}

std::string FindResourceFile(const Config& config, const std::string& name) {
  if (auto is_dir = util::IsDirectory(name); util::IsFileExist(name) && is_dir.ok() && !*is_dir) {
    return name;
  }
  const std::string under = util::JoinPath(config.ConfigDir, name);
  if (util::IsFileExist(under) || util::HasSuffix(name, ".toml")) return under;
  return under + ".toml";
}

Error RenderToStream(const Config& config, const std::string& name, std::FILE* out) {
  const std::string path = FindResourceFile(config, name);
  if (!util::IsFileExist(path)) {
    return Error("-render " + name + ": no resource file " + path);
  }
  auto t = NewTemplateResource(path, config);
  if (!t.ok()) return t.error();
  TemplateResource& r = **t;
  log::ResourceScope scope(r.Path);
  texttemplate::Template tmpl(util::BasePath(r.Src));
  if (Error err = r.parseTemplate(tmpl); !err.ok()) return err;
  if (Error err = r.setVars(); !err.ok()) return err;
  Error err = tmpl.ExecuteTo([out](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      return Error("write standard output: " + util::ErrnoText(errno));
    }
    return Error();
  });
  if (std::fflush(out) != 0 && err.ok()) {
    err = Error("write standard output: " + util::ErrnoText(errno));
  }
  return err;
}

}  // namespace quillet::resource::template_

/*
 * Shows what a resource would produce: the staged file as a change against the destination, or one
 * rendering written straight to a stream. RenderToStream finds and loads the resource file, parses
 * the template and then reads the values. A template that does not parse thus fails before any key
 * is read, and the execution finds the store already filled.
 */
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

void TemplateResource::showChange() const {
  DestinationChange change;
  change.dest = Dest;
  change.after = StageInfo;
  change.staged = StageFile;
  // Either the resource's own setting or secretValues, set outside this method, is enough to hide
  // the contents.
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
  // With ConfigDir "/c", the name "app" gives /c/app if that exists, else /c/app.toml. The result
  // may not exist, so the caller has to test it.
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
  Result<texttemplate::Template> tmpl = r.parseTemplate();
  if (!tmpl.ok()) return tmpl.error();
  if (Error err = r.setVars(); !err.ok()) return err;
  Error err = tmpl->ExecuteTo([out](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      return Error("write standard output: " + util::ErrnoText(errno));
    }
    return Error();
  });
  // Buffered bytes may fail only at the flush. An error from the execution came first and is kept.
  if (std::fflush(out) != 0 && err.ok()) {
    err = Error("write standard output: " + util::ErrnoText(errno));
  }
  return err;
}

}  // namespace quillet::resource::template_

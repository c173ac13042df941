// Drift: a destination changed outside the daemon since its last pass.
#include "resource/template/template_resource.h"
#include "util/fileinfo.h"

namespace quillet::resource::template_ {

std::string TemplateResource::drift() const {
  if (!detectDrift || !haveSynced) return "";
  if (StageInfo.Md5 != synced.Md5 || StageInfo.Uid != synced.Uid || StageInfo.Gid != synced.Gid ||
      StageInfo.Mode != synced.Mode) {
    return "";  // a new rendering: the keys changed
  }
  auto d = util::FileStat(Dest);
  if (!d.ok()) return util::IsFileExist(Dest) ? "" : "removed";
  std::string what;
  auto add = [&](bool differs, const char* name) {
    if (!differs) return;
    if (!what.empty()) what += ", ";
    what += name;
  };
  add(d->Md5 != synced.Md5, "content");
  add(d->Uid != synced.Uid, "owner");
  add(d->Gid != synced.Gid, "group");
  add(d->Mode != synced.Mode, "mode");
  return what;
}

}  // namespace quillet::resource::template_

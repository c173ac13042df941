// The directory a destination's staged file is written in: creating it
// when the resource asks (create_dest_dirs), and the errors of staging,
// which name the destination and its directory before the cause.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace quillet::resource::template_ {

// Creates dir and its missing parents, each with the permission bits perm
// (not narrowed by the umask); run as root, each is given owner and group
// root. Directories that exist are left as they are.
Error MakeDestDirs(const std::string& dir, uint32_t perm);

// The directory dest's staged file is written in: dest's own, created
// first (MakeDestDirs) when create is set. With create and noop nothing is
// created, and the file is staged in the nearest directory that exists, so
// that a dry run can still render and compare (with nothing, as dest does
// not exist). A failure to create is "cannot stage DEST: <cause>".
Result<std::string> StageDirectory(const std::string& dest, bool create, uint32_t perm, bool noop);

// The failure of staging dest, from the cause (a system error text) and its
// errno:
//   cannot stage /etc/app/app.conf: directory /etc/app does not exist
//   cannot stage /etc/app/app.conf: /etc/app is not a directory
//   cannot stage /etc/app/app.conf in /etc/app: <cause>
Error StageError(const std::string& dest, const std::string& cause, int err);

// The warning for a mode that is decimal but reads as a plausible octal one
// (three or four digits 0-7 without a leading 0, the owner's digit at least
// 4, the group's and the others' 0 or at least 4), else "":
//   mode "644" is decimal 644 = 01204 (-w----r--); write "0644" for rw-r--r--
std::string DecimalModeWarning(const std::string& mode);

}  // namespace quillet::resource::template_

// File-name helpers of the platform library. Thread-safe.
#pragma once

#include "obsoletestring.h"

// True when something exists at `path` (a file, a directory or what a link
// points to).
bool fileExists(const ObsoleteString& path);

// The directory part of `path`: everything before its last '/', with that
// '/' kept when `withTrailingSeparator` is true. A path without '/' has an
// empty directory part.
ObsoleteString fileDirName(const ObsoleteString& path, bool withTrailingSeparator);

#include "kivfileutils.h"

#include <sys/stat.h>

bool fileExists(const ObsoleteString& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

ObsoleteString fileDirName(const ObsoleteString& path, bool withTrailingSeparator) {
  size_t slash = path.rfind('/');
  if (slash == ObsoleteString::npos) return ObsoleteString();
  return path.substr(0, withTrailingSeparator ? slash + 1 : slash);
}

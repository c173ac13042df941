// KIVQConfigFile: reader of the console configuration file.
//
// One "name = value" entry per line; leading whitespace and blank lines are
// skipped, a line starting with "#" is a comment, and every other line must
// hold "=". Names and values keep their case; repeated names are all kept,
// in file order. Every failing operation returns 911 and leaves its message
// in getErrorMessage(); success is 0. Lives only while the file is read.
#pragma once

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

class KIVQConfigFile {
 public:
  static constexpr int kFailure = 911;

  KIVQConfigFile() = default;
  virtual ~KIVQConfigFile() = default;

  // Reads the file at `path` (surrounding double quotes removed).
  int loadFile(const char* path);
  // 0 when every one of `required` occurs as a name in the file.
  int validate(const KIVTValOrderedVector<ObsoleteString>& required);
  // 0 when at least one of `candidates` occurs as a name in the file.
  int validateOneOf(const KIVTValOrderedVector<ObsoleteString>& candidates);
  // Appends the parameters as name, value, name, value, ... in file order.
  void getConfigParms(KIVTValOrderedVector<ObsoleteString>& params) const;

  const ObsoleteString& getErrorMessage() const { return errorMessage_; }

 private:
  ObsoleteString errorMessage_;
  ObsoleteString fileName_;                          // starts every validation message
  KIVTValOrderedVector<ObsoleteString> parameters_;  // name, value, ...
};

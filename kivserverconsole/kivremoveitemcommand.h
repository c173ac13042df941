// KIVRemoveItemCommand: the shared work of the commands that remove one item
// of a given kind from a repository (workspaces, custom formats, custom
// transformers): "<COMMAND> repository itemName", the item name carrying the
// kind's extension in any letter case, one removal request answered 204, and
// nothing printed on success. Subclasses give the extension, their name and
// documentation. A new object for each execution; runs on the console's
// thread.
#pragma once

#include "kivserverconsolecommand.h"

class KIVRemoveItemCommand : public KIVServerConsoleCommand {
 public:
  bool executeCmd() override;
  bool setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) override;

 protected:
  // extensionPattern: the item names accepted, e.g. ".*\\.kvw".
  explicit KIVRemoveItemCommand(const char* extensionPattern)
      : extensionPattern_(extensionPattern) {}

 private:
  const char* extensionPattern_;
  ObsoleteString itemName_;
  ObsoleteString repository_;
};

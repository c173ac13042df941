#include "kivremoveitemcommand.h"

#include <cctype>

#include "kivhttpstatus.h"
#include "obsoleteregexp.h"
#include "restapihelper.h"

bool KIVRemoveItemCommand::setParams(int count,
                                     const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 3) return false;
  repository_ = params[1];
  itemName_ = params[2];
  // The item must carry the command's extension, in any letter case.
  ObsoleteString lower = itemName_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ObsoleteRegexp pattern(extensionPattern_);
  size_t matchLength = 0;
  pattern.index(lower.data(), lower.size(), matchLength, 0);
  return matchLength != 0;
}

bool KIVRemoveItemCommand::executeCmd() {
  return checkResponse(getRestSession().removeItem(repository_, itemName_), kKIVStatusNoContent);
}

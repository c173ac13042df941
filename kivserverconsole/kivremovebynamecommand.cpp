#include "kivremovebynamecommand.h"

#include "kivhttpstatus.h"

bool KIVRemoveByNameCommand::setParams(int count,
                                       const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  name_ = params[1];
  return true;
}

bool KIVRemoveByNameCommand::executeCmd() {
  return checkResponse(send(getRestSession(), name_), kKIVStatusNoContent);
}

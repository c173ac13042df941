#include "kivservicedefinitioncommand.h"

bool KIVServiceDefinitionCommand::setParams(int count,
                                            const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 4 && count != 5) return false;
  name_ = params[1];
  displayName_ = params[2];
  urlPattern_ = params[3];
  description_ = count == 5 ? params[4] : ObsoleteString();
  return true;
}

bool KIVServiceDefinitionCommand::executeCmd() {
  return checkResponse(send(getRestSession(), name_, displayName_, urlPattern_, description_),
                       successStatus_);
}

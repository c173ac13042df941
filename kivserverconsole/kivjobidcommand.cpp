#include "kivjobidcommand.h"

#include "kivstringutils.h"

bool KIVJobIdCommand::setParams(int count, const KIVTValOrderedVector<ObsoleteString>& params) {
  if (count != 2) return false;
  return cstrToInt2(params[1].c_str(), jobId_);
}

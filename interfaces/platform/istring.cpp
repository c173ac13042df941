#include "istring.h"

#include <openssl/crypto.h>

void KIVStringValue::wipe() {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

#include "util/strconv.h"

#include "gotext/strconv.h"

namespace quillet::util {

Result<uint64_t> ParseUintBase0(std::string_view text, int bits) {
  uint64_t n = 0;
  gotext::NumError e = gotext::ParseUint(text, 0, bits, &n);
  if (e != gotext::NumError::kNone) return Error(gotext::NumErrorText("ParseUint", text, e));
  return n;
}

Result<int64_t> ParseIntBase0(std::string_view text, int bits) {
  int64_t n = 0;
  gotext::NumError e = gotext::ParseInt(text, 0, bits, &n);
  if (e != gotext::NumError::kNone) return Error(gotext::NumErrorText("ParseInt", text, e));
  return n;
}

Result<int64_t> Atoi(std::string_view text) {
  int64_t n = 0;
  gotext::NumError e = gotext::ParseInt(text, 10, 64, &n);
  if (e != gotext::NumError::kNone) return Error(gotext::NumErrorText("Atoi", text, e));
  return n;
}

}  // namespace quillet::util

#include "obsoleteregexp.h"

ObsoleteRegexp::ObsoleteRegexp(const ObsoleteString& pattern) {
  valid_ = ::regcomp(&regex_, pattern.c_str(), REG_EXTENDED) == 0;
}

ObsoleteRegexp::~ObsoleteRegexp() {
  if (valid_) ::regfree(&regex_);
}

long ObsoleteRegexp::index(const char* text, size_t length, size_t& matchLength,
                           size_t start) const {
  matchLength = 0;
  if (!valid_ || text == nullptr || start > length) return -1;
  // REG_STARTEND bounds the search by offsets, so the text need not be
  // zero-terminated and may hold zero bytes.
  regmatch_t match[1];
  match[0].rm_so = static_cast<regoff_t>(start);
  match[0].rm_eo = static_cast<regoff_t>(length);
  if (::regexec(&regex_, text, 1, match, REG_STARTEND) != 0) return -1;
  matchLength = static_cast<size_t>(match[0].rm_eo - match[0].rm_so);
  return static_cast<long>(match[0].rm_so);
}

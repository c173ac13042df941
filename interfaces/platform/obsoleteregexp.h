// ObsoleteRegexp: a compiled POSIX extended regular expression.
//
// index() searches the expression in a text from a start position and
// reports where and how long the leftmost match is. An expression that does
// not compile never matches. Each object is immutable after construction and
// may be searched from several threads.
#pragma once

#include <regex.h>

#include <cstddef>

#include "obsoletestring.h"

class ObsoleteRegexp {
 public:
  explicit ObsoleteRegexp(const ObsoleteString& pattern);
  ~ObsoleteRegexp();
  ObsoleteRegexp(const ObsoleteRegexp&) = delete;
  ObsoleteRegexp& operator=(const ObsoleteRegexp&) = delete;

  // Searches text[start, length) for the expression. Returns the position of
  // the match and sets `matchLength`, or returns -1 with `matchLength` 0 when
  // there is none. Callers take a non-zero match length as a match.
  long index(const char* text, size_t length, size_t& matchLength, size_t start = 0) const;

  bool valid() const { return valid_; }

 private:
  regex_t regex_;
  bool valid_ = false;
};

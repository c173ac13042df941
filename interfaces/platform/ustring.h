// UString: text that knows its encoding.
//
// Made from bytes in a named encoding (the process's encoding or ASCII) or
// from UTF-16 code units, and turned back into bytes of a named encoding.
// Internally the text is a sequence of Unicode code points. The process's
// encoding is taken to be UTF-8, which is what the console's locale uses.
// Bytes that are not valid in the source encoding become U+FFFD; characters
// that the target encoding cannot hold become '?'. Values are independent;
// no shared state.
#pragma once

#include <cstddef>
#include <string>

#include "obsoletestring.h"

class UString {
 public:
  enum class Encoding { kProcess, kAscii };

  UString() = default;
  UString(const ObsoleteString& bytes, Encoding encoding);
  UString(const char16_t* units, size_t count);

  // The text as bytes of the given encoding.
  ObsoleteString toBytes(Encoding encoding) const;
  // The text as UTF-16 code units.
  std::u16string toUtf16() const;

  const std::u32string& codePoints() const { return text_; }
  std::u32string& codePoints() { return text_; }
  bool empty() const { return text_.empty(); }
  size_t length() const { return text_.size(); }

 private:
  std::u32string text_;
};

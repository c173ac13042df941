// IString: the platform's string interface, through which the string cipher
// takes and gives its texts, and KIVStringValue, its plain implementation.
// Objects are not shared; no locking.
#pragma once

#include <cstddef>

#include "obsoletestring.h"

class IString {
 public:
  virtual ~IString() = default;
  virtual const char* data() const = 0;
  virtual size_t size() const = 0;
  virtual void assign(const char* bytes, size_t count) = 0;
};

// An IString that holds its own bytes.
class KIVStringValue : public IString {
 public:
  KIVStringValue() = default;
  explicit KIVStringValue(ObsoleteString value) : value_(std::move(value)) {}

  const char* data() const override { return value_.data(); }
  size_t size() const override { return value_.size(); }
  void assign(const char* bytes, size_t count) override { value_.assign(bytes, count); }

  const ObsoleteString& value() const { return value_; }
  // Overwrites the bytes before releasing them; for keys and passwords.
  void wipe();

 private:
  ObsoleteString value_;
};

// A command-line option parser with the semantics of Go's flag package:
// one or two dashes, "-name=value" or "-name value", boolean flags by name
// alone or with "=true"/"=false", repeatable list options, parsing stops at
// the first non-option or after "--". "-h"/"-help" ask for the summary.
//
// Options are bound to variables owned by the caller; the FlagSet keeps
// pointers to them and must not outlive them. Not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillet::config {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  // A Go duration ("30s", "1m30s", "250ms").
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                std::string usage);
  // A repeatable option: every occurrence appends.
  void List(std::vector<std::string>* target, std::string name, std::string usage);

  // Parses args (without the program name). On kError, error() holds the
  // message. Remaining arguments after the options are in args().
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the last Parse gave the option name a value.
  bool IsSet(const std::string& name) const {
    return std::find(set_.begin(), set_.end(), name) != set_.end();
  }

  // "Usage of <program>:" followed by every option, its usage text and its
  // default, in name order.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kList, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;  // default as printed in the summary
    Kind kind;
    void* target;
  };

  const Flag* Find(const std::string& name) const;
  bool Set(const Flag& flag, const std::string& value);  // false on a bad value

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;  // names of the options given
  std::string error_;
};

// Go's strconv.ParseBool.
bool ParseGoBool(const std::string& s, bool* out);
// Go's strconv.ParseInt(s, 0, 64): base from prefix, underscores allowed with
// a prefix. The error is only the reason, "parse error" or "value out of
// range", as Go's flag package reports it.
Result<int64_t> ParseGoInt(const std::string& s);

}  // namespace quillet::config

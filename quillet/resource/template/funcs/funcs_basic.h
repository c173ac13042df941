// The engine-independent core of the template function library: text,
// arithmetic, conversion, encoding, environment and host functions on plain
// C++ values. funcs.cpp adapts them to the template engine; keeping them
// here lets each behaviour be reasoned about (and tested) on its own.
//
// Every function is pure or reads process-wide state only (environment, host
// name, file system) and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/store.h"
#include "util/fileinfo.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// Go's strings.Replace: replaces the first n non-overlapping occurrences of
// old_text (all when n < 0). An empty old_text matches at the start and after
// every UTF-8 character.
std::string ReplaceText(std::string_view s, std::string_view old_text, std::string_view new_text,
                        int64_t n);
std::string TrimSuffix(std::string_view s, std::string_view suffix);

// The variable's value when set and not empty, else the first default, else "".
std::string Getenv(const std::string& name, const std::vector<std::string>& defaults);

// The machine's host name.
Result<std::string> Hostname();

// "fileExists": whether the path can be looked at, following links.
using util::IsFileExist;

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard Base64 with padding, skipping CR and LF. Errors read
// "illegal base64 data at input byte N" as in Go.
Result<std::string> Base64Decode(std::string_view text);

// Go's strconv.ParseBool and strconv.Atoi (64-bit), with Go's error texts:
// strconv.Atoi: parsing "x": invalid syntax / value out of range.
Result<bool> ParseBool(std::string_view s);
Result<int64_t> Atoi(std::string_view s);

// Two's complement arithmetic as Go's int64: add/sub/mul wrap; Div truncates
// toward zero and Mod takes the dividend's sign; MinInt64 / -1 is MinInt64
// and x % -1 is 0. Division by zero is an error, never a trap.
int64_t AddInt(int64_t a, int64_t b);
int64_t SubInt(int64_t a, int64_t b);
int64_t MulInt(int64_t a, int64_t b);
Result<int64_t> DivInt(int64_t a, int64_t b);
Result<int64_t> ModInt(int64_t a, int64_t b);

// first, first+1, ..., last; empty when last < first. A range longer than
// kMaxSeqLength is refused rather than exhausting memory.
inline constexpr uint64_t kMaxSeqLength = uint64_t{1} << 20;
Result<std::vector<int64_t>> Seq(int64_t first, int64_t last);

}  // namespace quillet::resource::template_

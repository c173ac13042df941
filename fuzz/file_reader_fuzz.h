// The body of the file backend's two fuzz targets: any input is read as a
// data file, and whatever is stored must be a key path ("/" and more) with
// the key and value bytes within the readers' bound. The fuzzer looks for
// crashes, sanitizer reports, leaks and hangs; a broken property traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backends/file/readers.h"

namespace quillet_fuzz {

template <typename Reader>
int ReadDataFile(const uint8_t* data, size_t size, Reader read) {
  using namespace quillet::backends;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ValueMap vars;
  if (!read(text, vars).ok()) return 0;
  size_t bytes = 0;
  for (const auto& [key, value] : vars) {
    if (key.empty() || key[0] != '/') __builtin_trap();
    bytes += key.size() + value.size();
  }
  if (bytes > file::kMaxFlatBytes) __builtin_trap();
  return 0;
}

}  // namespace quillet_fuzz

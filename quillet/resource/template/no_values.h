// The warning for a resource whose keys gave no value at all: logged once
// when a read finds nothing, and again only after a read in between has
// found something. Kept for the process's life by resource file, because a
// resource is loaded afresh for every polling pass and at every reload.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillet::resource::template_ {

// Notes that the resource file path read count values for keys under
// prefix; logs, when due,
//   <path>: keys ["/a" "/b"] under prefix "/app" returned no value
// and returns whether it did.
bool NoteValuesRead(const std::string& path, const std::string& prefix,
                    const std::vector<std::string>& keys, size_t count);

}  // namespace quillet::resource::template_

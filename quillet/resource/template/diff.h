// What a pass would change in a destination, shown to the operator (-diff):
// a unified diff of the content (old -> new, three lines of context, the
// "---", "+++" and "@@" layout of diff -u), preceded by one header line for
// a change of owner, group or mode. A destination that does not exist is
// diffed against /dev/null.
//
// The line diff is Myers' greedy algorithm over what is left once the lines
// the two texts begin and end with in common are set aside. Its memory is
// bounded: files larger than kMaxDiffBytes, or middles that differ by more
// than kMaxDiffEdits inserted and deleted lines (a changed line is one of
// each), are not diffed: the content is then reported as "content differs
// (N → M bytes)", with "too large to show" or "too many changes to show".
// The search keeps the furthest points of each of its rounds, about
// kMaxDiffEdits^2 numbers (8 MB) at most.
//
// Content that must never be printed (values from a secret store, a
// resource marked sensitive) is reported only by its sizes:
//   content differs (N → M bytes)
//
// Thread-safe: a diff is printed as one block under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/fileinfo.h"
#include "util/result.h"

namespace quillet::resource::template_ {

inline constexpr uint64_t kMaxDiffBytes = uint64_t{8} << 20;
inline constexpr size_t kMaxDiffEdits = 1000;

// The hunks of a unified diff of old_text and new_text, with context lines
// of context: "@@ -a,b +c,d @@" lines and the lines they cover, each ending
// in "\n" (a last line without one is followed by "\ No newline at end of
// file"). Empty when the texts are equal. An error (the figures in its
// message) when the middle differs by more than max_edits lines.
Result<std::string> UnifiedHunks(std::string_view old_text, std::string_view new_text,
                                 size_t context = 3, size_t max_edits = kMaxDiffEdits);

// What the diff of a destination shows.
struct DestinationChange {
  std::string dest;
  bool exists = false;    // dest exists (else everything is new)
  util::FileInfo before;  // dest's owner, group, mode and MD5, when it exists
  util::FileInfo after;   // the staged file's
  std::string staged;     // the staged file, holding the new content
  bool redact = false;    // print only the sizes of the content
};

// The text -diff prints for change: the header line (owner, group, mode),
// then the content's diff or its sizes. Empty when nothing differs.
std::string DescribeChange(const DestinationChange& change);

// Writes DescribeChange(change) to standard output as one block and
// remembers that a destination would change (AnyChangeShown).
void PrintChange(const DestinationChange& change);

// Whether PrintChange has shown a change in this process (the exit status
// of a -diff run).
bool AnyChangeShown();

}  // namespace quillet::resource::template_

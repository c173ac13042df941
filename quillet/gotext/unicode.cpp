#include "gotext/unicode.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace gotext {
namespace detail {
namespace {

// A closed range of code points; a class is a sorted list of disjoint ranges.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

}  // namespace

#include "gotext/unicode_tables.inc"

namespace {

template <size_t N>
bool In(const RuneRange (&ranges)[N], char32_t r) {
  // The first range that does not end before r.
  const RuneRange* it = std::partition_point(std::begin(ranges), std::end(ranges),
                                             [r](const RuneRange& g) { return g.hi < r; });
  return it != std::end(ranges) && it->lo <= r;
}

}  // namespace

bool InLetterRanges(char32_t r) { return In(kLetterRanges, r); }
bool InDigitRanges(char32_t r) { return In(kDigitRanges, r); }
bool InSpaceRanges(char32_t r) { return In(kSpaceRanges, r); }
bool InPrintRanges(char32_t r) { return In(kPrintRanges, r); }

}  // namespace detail

const char* UnicodeVersion() { return detail::kGoUnicodeVersion; }

}  // namespace gotext

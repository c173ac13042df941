// String helpers of the platform library: splitting, joining, stripping and
// integer parsing. All functions are pure and thread-safe.
#pragma once

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"
#include "ustring.h"

// Splits a command line into tokens at `separator`. Runs of separators count
// as one, so no empty token comes from doubled blanks. A double-quoted run is
// part of one token even when it holds separators; the quote characters
// themselves are removed, so "my description" gives the token
// my description, and "" gives an empty token. A quote left open runs to the
// end of the text. The tokens are appended to `out`.
void sdfStringToArray(const ObsoleteString& text, KIVTValOrderedVector<ObsoleteString>& out,
                      char separator);

// Splits `text` at every `separator`, in order; n separators give n+1 items,
// empty ones included. The items are appended to `out`.
void stringToArray(const ObsoleteString& text, KIVTValOrderedVector<ObsoleteString>& out,
                   char separator);

// Joins the items with `separator` into `out` (replacing it), empty items
// included. With `quoteItems`, an item that holds the separator or a double
// quote is written between double quotes (the inverse of sdfStringToArray).
void arrayToString(const KIVTValOrderedVector<ObsoleteString>& items, ObsoleteString& out,
                   bool quoteItems, char separator);

enum class StripType { kLeading, kTrailing, kBoth };

// Removes every character of `characters` from the chosen end(s) of `text`.
void stripMultiple(UString& text, const UString& characters, StripType type);

// Parses a whole decimal integer with an optional sign into `out`. Returns
// false, leaving `out` unchanged, for an empty text, any other character, or a
// value outside the range of int.
bool cstrToInt2(const char* text, int& out);

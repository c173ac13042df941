// Hexadecimal coding of byte strings: two digits a byte. Pure, thread-safe.
#pragma once

#include "obsoletestring.h"

// Writes the bytes as hexadecimal digits into `out` (replacing it): upper-case
// digits, or lower-case ones when `lowerCase` is true.
void encodeToHex(const ObsoleteString& bytes, ObsoleteString& out, bool lowerCase);

// Decodes hexadecimal digits (either case) into bytes in `out` (replacing it).
// Returns false, with `out` empty, for an odd number of digits or any
// character that is not a hexadecimal digit.
bool decodeFromHex(const ObsoleteString& hex, ObsoleteString& out);

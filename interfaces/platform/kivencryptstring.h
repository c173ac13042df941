// The platform's string cipher: authenticated encryption of short texts such
// as passwords under a key text.
//
// KIVEncryptString derives a 256-bit AES key from the key text with
// HKDF-SHA-256 and seals the input with AES-256-GCM under a fresh random
// 96-bit nonce. Its output is binary: nonce (12 bytes), cipher text (as long
// as the input) and authentication tag (16 bytes). KIVDecryptString, given
// that output and the same key text, gives the input back; any other input,
// a shortened or altered text or another key fails the authentication.
// Both are thread-safe.
#pragma once

#include "istring.h"

// Returns true and sets `output` on success; false (output emptied) when the
// key text is empty or the cipher fails.
bool KIVEncryptString(const IString& input, const IString& key, IString& output);

// Returns true and sets `output` to the plain text on success; false (output
// emptied) when the key text is empty or the input does not authenticate.
bool KIVDecryptString(const IString& input, const IString& key, IString& output);

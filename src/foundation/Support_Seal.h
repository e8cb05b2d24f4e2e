// Sealed texts bound to this machine: a block is encrypted and authenticated
// (AES-256-GCM) under a key that only this machine's user can make again,
// and written as 80 lower-case hexadecimal characters of header followed by
// standard base64. The header is a key identifier (a keyed hash, stable per
// machine) and the random nonce of this seal; it is the cipher's associated
// data, so no byte of a sealed text can change without the text failing to
// open.
//
// The key is HKDF-SHA256 of a 32-byte random secret, salted with the
// machine's keyed device id. The secret is made once, readable by the user
// alone, at "$XDG_DATA_HOME/kiln-runner/seal.key" (or under
// "~/.local/share"), outside every save area, so a save area copied to
// another machine or user opens nowhere. No key is built into the program:
// without the secret nothing seals or opens.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t SEAL_HEADER_LENGTH = 80;

// The sealed text of n bytes; false when no secret can be read or made.
bool Seal_ForThisMachine(const void* plain, size_t n, std::string* sealed);
// The bytes a sealed text holds; false for a text of another machine or
// user, a text any byte of which was changed, or no secret (never made).
bool Seal_Open(const char* sealed, size_t n, std::string* plain);

// Text helpers every text operation is built on: a small UTF-8 toolkit, the
// base64 codec and integer-to-text conversion in bases 2 to 36.
//
// All text is UTF-8 in NUL-terminated byte strings. Code points are decoded
// without validation: the lead byte alone decides the length (below 0x80: 1;
// (lead & 0xF8) == 0xF0: 4; else 3 when bit 0x20 of the lead is set, else 2)
// and each continuation byte gives its low 6 bits, so a stray continuation
// byte in lead position decodes as a 2- or 3-byte form. The one check kept:
// a multi-byte sequence never reaches past the terminating NUL. A sequence cut
// short by the end of the text decodes with the missing bytes counted as 0
// bits and leaves the cursor on the NUL (decoding the NUL itself gives 0 and
// steps past it, as for any 1-byte form). Encoding has no range check.
//
// Base64 is the standard alphabet of RFC 4648 with "=" padding and no line
// breaks.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- UTF-8 -------------------------------------------------------------------

uint32_t Utf8DecodeAdvance(const char** cursor);
uint32_t Utf8DecodeAdvance(char** cursor);
uint32_t Utf8Decode(const char* text);
void Utf8Skip(const char** cursor);
void Utf8Skip(char** cursor);
void Utf8AppendCodepoint(char** cursor, uint32_t cp);
int Utf8Encode(char* buffer, uint32_t cp);            // bytes written, 1..4
int Utf8EncodedLength(uint32_t cp);                  // 1..4
int Utf8SequenceLength(const char* text);            // 1..4, from the lead byte
int64_t Utf8Length(const char* text);                // code points (non-continuation bytes)

// First difference of code points a - b; 0 when both end together.
int Utf8Compare(const char* a, const char* b);
// As Utf8Compare, code points compared after towlower; the difference
// returned is that of the unlowered code points.
int Utf8CaseCompare(const char* a, const char* b);
// As Utf8Compare over at most max(n, 1) code points.
int Utf8CompareN(const char* a, const char* b, int n);
// First code-point position of text where needle's code points follow; null
// for an empty needle or no match.
const char* Utf8Find(const char* text, const char* needle);
// Last code point equal to c1 or c2 (8-bit characters: only values below 0x80
// can match), scanning back from the terminating NUL, so 0 finds the end.
const char* Utf8FindLastOf(const char* text, char c1, char c2);
// The code point at text is Unicode white space.
bool Utf8IsSpace(const char* text);

// ---- base64 ------------------------------------------------------------------

// Writes the encoding of n bytes and a NUL. When bufferSize cannot hold
// 4 x ceil(n / 3) characters and the NUL, nothing is written and the error is
// raised through the text error hook.
void Base64_Encode(const void* data, int n, char* buffer, int bufferSize);
// Decodes groups of four characters until the first "=", the first character
// outside the alphabet or the end; a last group of 2 or 3 characters gives 1
// or 2 bytes. Never writes more than bufferSize bytes; with terminate a NUL
// follows the bytes when room is left. Returns the bytes written.
int Base64_Decode(const char* text, int bufferSize, void* buffer, bool terminate);
// Bytes text decodes to, from its length alone; -3 for the empty text.
int Base64_DecodedLength(const char* text);

// ---- integers ----------------------------------------------------------------

// Digits of value in base 2 to 36 (lower-case letters), "-" in front when
// negative; the empty text for any other base. buffer needs room for 66 bytes.
char* IntToBase(int64_t value, char* buffer, int base);

// ---- errors ------------------------------------------------------------------

// Errors of these helpers are runtime errors of the script layer, which sits
// above this one: it installs its raiser here at start-up (the raiser may
// throw). Until then the message goes to the console.
using TextErrorHook = void (*)(const char* message);
void Text_SetErrorHook(TextErrorHook hook);
TextErrorHook Text_GetErrorHook();

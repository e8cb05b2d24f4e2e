// Text helpers the string and date built-ins share: code-point stepping that
// never leaves the text, code-point counting, value texts and string results.
//
// Code points are found from the lead byte alone and never validated (below
// 0x80 one byte, 0xF0..0xF7 four, else three when bit 0x20 is set, else two),
// but a step never goes past the end of the text: a sequence cut short by the
// end stops there, so the terminating NUL is never skipped.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "script/Code_Value.h"

namespace library_text {

inline int LeadLength(unsigned char c)
{
    if (c < 0x80)
        return 1;
    if ((c & 0xF8) == 0xF0)
        return 4;
    return (c & 0x20) != 0 ? 3 : 2;
}

// The next code-point boundary after p (p < end).
inline const char* Next(const char* p, const char* end)
{
    const int n = LeadLength(static_cast<unsigned char>(*p));
    return end - p > n ? p + n : end;
}

// Decodes the code point at p (p < end); bytes past the end count as 0 bits.
inline uint32_t Decode(const char* p, const char* end)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const int n = LeadLength(u[0]);
    auto at = [&](int i) -> uint32_t { return p + i < end ? (u[i] & 0x3Fu) : 0u; };
    switch (n) {
    case 1:
        return u[0];
    case 2:
        return ((u[0] & 0x1Fu) << 6) | at(1);
    case 3:
        return ((u[0] & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    default:
        return ((u[0] & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    }
}

// Appends the UTF-8 form of cp in the length its value needs (no range check:
// values above 0x10FFFF keep their low 21 bits in a four-byte form).
inline void Append(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((cp >> 18) & 7));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Steps over up to n code points from p; *taken receives how many were
// stepped (fewer when the text ended).
inline const char* Skip(const char* p, const char* end, int64_t n, int64_t* taken)
{
    int64_t k = 0;
    while (k < n && p < end) {
        if (n - k >= 8 && end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                k += 8;
                continue;
            }
        }
        p = Next(p, end);
        ++k;
    }
    *taken = k;
    return p;
}

// Number of code points: bytes minus continuation bytes (10xxxxxx), counted
// eight bytes at a time.
int64_t CodePointLength(const char* text, size_t bytes);

// The text form of any value (the script layer's ValueToString).
std::string ValueText(const RValue& v);

// The result becomes a new string value holding a copy of the bytes.
void SetResultText(RValue& result, const char* bytes, size_t length);
inline void SetResultText(RValue& result, const std::string& text)
{
    SetResultText(result, text.data(), text.size());
}

// The next match of needle (n bytes, n > 0) at a code-point boundary at or
// after p, or null; *count grows by the code points from p to the match. A
// code point starts at every byte that is not a continuation byte (10xxxxxx),
// the rule the length follows; on well-formed text this is where stepping by
// lead bytes lands. So a needle that begins with a continuation byte never
// matches, and every other byte match is at a boundary. The match lies wholly
// inside the text.
const char* FindAtBoundary(const char* p, const char* end, const char* needle, size_t n, int64_t* count);

// A new string value of the bytes (no NUL among them).
void MakeStringFromBytes(RValue* v, const char* bytes, size_t length);

// Raises the memory-exhaustion error when a text of that many bytes cannot be
// a string value.
void CheckTextSize(uint64_t bytes);

} // namespace library_text

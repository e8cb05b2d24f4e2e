// Little-endian words read from byte buffers at any alignment: the game data
// file, its companion and bytecode are little-endian, as is every machine the
// runner is built for.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t Bytes_LoadU32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline int32_t Bytes_LoadI32(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The zero bytes of a word: the top bit of each byte that is zero. Exact for
// whether there is one, and the lowest set bit marks the first (the word
// loaded little-endian); bits above the first zero can be spurious.
inline uint64_t Bytes_ZeroBits(uint64_t w)
{
    return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
}
inline uint32_t Bytes_ZeroBits(uint32_t w)
{
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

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

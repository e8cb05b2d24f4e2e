// The typed writes of a debugger reply: little-endian, unaligned, strings as
// {u32 length including the zero; bytes} with a null text sent as "<null>",
// and counts written as placeholders patched once the list is written.
#pragma once

#include <cstdint>
#include <cstring>

#include "containers/Buffer_Main.h"
#include "net/Network_Protocol.h"

namespace debug_reply {

inline void PutU32(IBuffer* b, uint32_t v)
{
    uint8_t w[4];
    net_protocol::PutWord(w, v);
    b->WriteBlock(w, 1, 4);
}

inline void PutU64(IBuffer* b, uint64_t v)
{
    PutU32(b, uint32_t(v));
    PutU32(b, uint32_t(v >> 32));
}

inline void PutU16(IBuffer* b, uint16_t v)
{
    const uint8_t w[2] = {uint8_t(v), uint8_t(v >> 8)};
    b->WriteBlock(w, 1, 2);
}

inline void PutF32(IBuffer* b, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    PutU32(b, bits);
}

inline void PutF64(IBuffer* b, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    PutU64(b, bits);
}

inline void PutString(IBuffer* b, const char* text)
{
    if (text == nullptr)
        text = "<null>";
    const uint32_t n = uint32_t(strlen(text)) + 1;
    PutU32(b, n);
    b->WriteBlock(text, 1, int32_t(n));
}

inline void PutAddress(IBuffer* b, const void* p) { PutU64(b, uint64_t(reinterpret_cast<uintptr_t>(p))); }

// A count placeholder: its position, to patch with the count later.
inline int32_t PutCountPlaceholder(IBuffer* b)
{
    const int32_t at = b->m_position;
    PutU32(b, 0);
    return at;
}

inline void PatchCount(IBuffer* b, int32_t at, uint32_t count)
{
    uint8_t w[4];
    net_protocol::PutWord(w, count);
    if (b->m_pData != nullptr && at >= 0 && at + 4 <= b->m_position)
        memcpy(b->m_pData + at, w, 4);
}

// The reply's total length at offset 4.
inline void PatchLength(IBuffer* b)
{
    if (b->m_position >= 8)
        PatchCount(b, 4, uint32_t(b->m_position));
}

} // namespace debug_reply

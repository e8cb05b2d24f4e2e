/*
 * Core of IBuffer: building over an owned aligned block or over given bytes, typed encoding and
 * decoding, a read/write cursor, random-access peek and poke, resizing, block transfers, and a
 * byte-only Buffer_Fast variant. Values go through Encode on the way in and Decode on the way out.
 * Sequential calls share m_position and, for wrap buffers, m_wrapPhase, which keeps alignment
 * following the continuous stream across laps. Writes raise m_usedSize, which only grows apart
 * from Resize. When a write runs past the end, grow buffers resize, wrap buffers go round, and
 * other kinds fail with negative codes.
 */
#include "containers/Buffer_Main.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "script/Code_Main.h"

// Rounded alignments never exceed 1024, so size plus alignment still fits in an int32 block size.
int32_t g_BufferMaxSize = INT32_MAX - 4096;

namespace {

// Passed to MemoryManager_Alloc together with the line number.
constexpr const char* kSourceTag = "Files/Buffer/IBuffer.cpp";

// The alignment is a power of two, as Buffer_RoundAlignment guarantees. The address rounds up, so
// 1003 with alignment 8 becomes 1008.
uint8_t* AlignUp(uint8_t* p, int32_t alignment)
{
    const uintptr_t a = static_cast<uintptr_t>(alignment);
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

inline void SetInt32(RValue* v, int32_t x)
{
    // v64 is cleared first so the half that v32 does not cover is zero.
    v->v64 = 0;
    v->v32 = x;
    v->flags = 0;
    v->kind = VALUE_INT32;
}

inline void SetInt64(RValue* v, int64_t x)
{
    v->v64 = x;
    v->flags = 0;
    v->kind = VALUE_INT64;
}

inline int32_t ClampToInt32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

inline int64_t PositiveMod(int64_t x, int64_t m)
{
    const int64_t r = x % m;
    return r < 0 ? r + m : r;
}

// Drops const because the GetArg helpers take non-const pointers.
RValue* Arg(const RValue* value) { return const_cast<RValue*>(value); }

} // namespace

int32_t Buffer_SizeOf(int32_t type)
{
    // Indexed by type - 1. A 0 entry means no fixed width, and out-of-range types also give 0.
    static const int32_t kSizes[13] = {1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8, 0};
    return (type >= 1 && type <= 13) ? kSizes[type - 1] : 0;
}

int32_t Buffer_RoundAlignment(int32_t alignment)
{
    // Rounds up to a power of two: 5 gives 8, and anything above 512 gives 1024.
    if (alignment <= 1)
        return 1;
    if (alignment > 512)
        return 1024;
    int32_t a = 1;
    while (a < alignment)
        a <<= 1;
    return a;
}

// Narrows to float and then builds half-precision bits. NaN becomes a quiet NaN with its sign,
// values too large become infinity, and values too small become subnormal or zero. For 1.0 the
// exponent e is 127 and m is 0, giving (127 - 112) * 1024 = 15360.
uint16_t Buffer_EncodeF16(double value)
{
    const float f = static_cast<float>(value);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t e = (bits >> 23) & 0xFFu;
    const uint32_t m = bits & 0x7FFFFFu;
    if (std::isnan(f))
        return static_cast<uint16_t>(sign | 0x7E00u);
    // The 13 dropped fraction bits round half up in magnitude.
    const uint32_t mr = (m & 0x1000u) != 0 ? m + 0x2000u : m;
    uint32_t h;
    if (e >= 143) {
        h = 0x7C00u;
    } else if (e >= 113) {
        // If rounding carries out of the 23 fraction bits, the exponent goes up by one and the
        // fraction becomes zero.
        h = mr >= 0x800000u ? (e - 111) * 1024u : (e - 112) * 1024u + (mr >> 13);
    } else {
        const uint32_t shift = 113 - e;
        // Subnormal: the implicit bit is added and then shifted down. Shifts of 32 or more give
        // zero, because shifting a 32-bit value that far is undefined.
        h = shift >= 32 ? 0 : (((mr | 0x800000u) >> shift) >> 13);
    }
    return static_cast<uint16_t>(sign | h);
}

// The inverse of the encoding. Exponent 0 gives f * 2^-24, exponent 31 gives infinity or NaN, and
// any other exponent is rebased from 15 to 127. 15360 decodes to 1.0.
double Buffer_DecodeF16(uint16_t bits)
{
    const uint32_t sign = (bits & 0x8000u) << 16;
    const uint32_t e = (bits >> 10) & 0x1Fu;
    const uint32_t f = bits & 0x3FFu;
    float out;
    if (e == 0) {
        out = std::ldexp(static_cast<float>(f), -24);
        if (sign != 0)
            out = -out;
    } else if (e == 31) {
        const uint32_t single = sign | 0x7F800000u | (f << 13);
        memcpy(&out, &single, 4);
    } else {
        const uint32_t single = sign | ((e - 15 + 127) << 23) | (f << 13);
        memcpy(&out, &single, 4);
    }
    return static_cast<double>(out);
}

// ---- construction ---------------------------------------------------------------------------

IBuffer::IBuffer()
{
    // m_scratch starts as a real so the destructor always releases a valid value.
    SetReal(&m_scratch, 0.0);
}

IBuffer::IBuffer(int32_t size, int32_t kind, int32_t alignment)
{
    SetReal(&m_scratch, 0.0);
    // A negative size builds an empty buffer.
    if (size < 0)
        size = 0;
    m_alignment = Buffer_RoundAlignment(alignment);
    m_kind = kind;
    m_size = size;
    // The block is larger than the size by the alignment, so the aligned start still leaves size
    // bytes.
    m_blockSize = size + m_alignment;
    m_pBlock = static_cast<uint8_t*>(
        MemoryManager_Alloc(static_cast<size_t>(m_blockSize), kSourceTag, __LINE__, true));
    m_pData = AlignUp(m_pBlock, m_alignment);
}

// The given bytes are used as they are, without alignment. A null pointer or a non-positive size
// makes the buffer empty, and only owned bytes are freed by the destructor.
IBuffer::IBuffer(uint8_t* data, int32_t size, int32_t kind, int32_t alignment, bool owned)
{
    SetReal(&m_scratch, 0.0);
    m_alignment = Buffer_RoundAlignment(alignment);
    m_kind = kind;
    m_pBlock = data;
    m_pData = data;
    m_size = data != nullptr && size > 0 ? size : 0;
    m_blockSize = m_size;
    m_ownsData = owned;
}

IBuffer::~IBuffer()
{
    // Frees the block start, which differs from m_pData when alignment moved it.
    if (m_ownsData && m_pBlock != nullptr)
        KILN_FREE(m_pBlock);
    m_pBlock = nullptr;
    m_pData = nullptr;
    m_size = 0;
    m_blockSize = 0;
    ReleaseValue(&m_scratch);
}

// ---- helpers -------------------------------------------------------------------------------

void IBuffer::AlignPosition()
{
    // m_wrapPhase is how far the stream offset lies past m_position, modulo the alignment, after
    // wrap laps. Take size 10 and alignment 4: after one lap the phase is 2, and position 1 rounds
    // to (1 + 2 + 3) / 4 * 4 - 2 = 2, which is stream offset 12.
    const int64_t a = m_alignment;
    int64_t p = m_position;
    int64_t h = m_wrapPhase;
    p = ((p + h + a - 1) / a) * a - h;
    // A rounded position past the end of a wrap buffer goes round, and each lap adds m_size to the
    // phase.
    if (m_kind == BUFFER_WRAP && m_size > 0 && p >= m_size) {
        const int64_t laps = p / m_size;
        h = (h + laps * m_size) % a;
        p %= m_size;
    }
    m_position = ClampToInt32(p);
    m_wrapPhase = static_cast<int32_t>(h);
}

void IBuffer::RaiseUsed(int64_t end)
{
    // Clamped to [0, m_size], and never lowered.
    const int64_t used = std::min<int64_t>(std::max<int64_t>(m_usedSize, end), m_size);
    m_usedSize = static_cast<int32_t>(std::max<int64_t>(used, 0));
}

// Fills up to 8 bytes for number types, or points text at the string. Sets the byte length.
// Returns false for unknown types and for strings that are null or too long.
bool IBuffer::Encode(int32_t type, const RValue* value, uint8_t* bytes, int32_t* length, const char** text)
{
    *text = nullptr;
    RValue* v = Arg(value);
    switch (type) {
    case BUFFER_U8:
    case BUFFER_S8:
        // Only the low byte of the int32 is kept.
        bytes[0] = static_cast<uint8_t>(GetArgInt32(v, 0));
        *length = 1;
        return true;
    case BUFFER_U16: {
        const uint16_t x = static_cast<uint16_t>(GetArgUInt32(v, 0));
        memcpy(bytes, &x, 2);
        *length = 2;
        return true;
    }
    case BUFFER_S16: {
        const uint16_t x = static_cast<uint16_t>(GetArgInt32(v, 0));
        memcpy(bytes, &x, 2);
        *length = 2;
        return true;
    }
    case BUFFER_U32: {
        const uint32_t x = GetArgUInt32(v, 0);
        memcpy(bytes, &x, 4);
        *length = 4;
        return true;
    }
    case BUFFER_S32: {
        const int32_t x = GetArgInt32(v, 0);
        memcpy(bytes, &x, 4);
        *length = 4;
        return true;
    }
    case BUFFER_F16: {
        const uint16_t x = Buffer_EncodeF16(GetArgReal(v, 0));
        memcpy(bytes, &x, 2);
        *length = 2;
        return true;
    }
    case BUFFER_F32: {
        const float x = GetArgFloat(v, 0);
        memcpy(bytes, &x, 4);
        *length = 4;
        return true;
    }
    case BUFFER_F64: {
        const double x = GetArgReal(v, 0);
        memcpy(bytes, &x, 8);
        *length = 8;
        return true;
    }
    case BUFFER_BOOL:
        bytes[0] = GetArgBool(v, 0) ? 1 : 0;
        *length = 1;
        return true;
    case BUFFER_U64: {
        // The 64-bit value is read from the RValue itself rather than through a GetArg helper.
        const int64_t x = ValueToInt64(*value);
        memcpy(bytes, &x, 8);
        *length = 8;
        return true;
    }
    case BUFFER_STRING:
    case BUFFER_TEXT: {
        const char* t = GetArgString(v, 0);
        if (t == nullptr)
            return false;
        // The string type includes its terminator, and the text type does not.
        const size_t n = strlen(t) + (type == BUFFER_STRING ? 1 : 0);
        if (n > static_cast<size_t>(INT32_MAX))
            return false;
        *text = t;
        *length = static_cast<int32_t>(n);
        return true;
    }
    default:
        return false;
    }
}

void IBuffer::Decode(int32_t type, const uint8_t* b, RValue* out)
{
    // U32 and U64 come back as 64-bit ints, the smaller integers as int32, and the floats as
    // reals. Unknown types give 0.
    switch (type) {
    case BUFFER_U8: case BUFFER_BOOL: SetInt32(out, b[0]); break;
    case BUFFER_S8: SetInt32(out, static_cast<int8_t>(b[0])); break;
    case BUFFER_U16: { uint16_t x; memcpy(&x, b, 2); SetInt32(out, x); break; }
    case BUFFER_S16: { int16_t x; memcpy(&x, b, 2); SetInt32(out, x); break; }
    case BUFFER_U32: { uint32_t x; memcpy(&x, b, 4); SetInt64(out, x); break; }
    case BUFFER_S32: { int32_t x; memcpy(&x, b, 4); SetInt32(out, x); break; }
    case BUFFER_F16: { uint16_t x; memcpy(&x, b, 2); SetReal(out, Buffer_DecodeF16(x)); break; }
    case BUFFER_F32: { float x; memcpy(&x, b, 4); SetReal(out, x); break; }
    case BUFFER_F64: { double x; memcpy(&x, b, 8); SetReal(out, x); break; }
    case BUFFER_U64: { int64_t x; memcpy(&x, b, 8); SetInt64(out, x); break; }
    default: SetReal(out, 0.0); break;
    }
}

// A string value of the bytes from offset up to the first NUL or the end.
static int32_t MakeTextValue(RValue* out, const uint8_t* data, int32_t offset, int32_t size)
{
    // The length is bounded by size - offset, so text without a NUL stops at the buffer end. The
    // return value excludes the terminator.
    const int32_t length = BoundedStrLen(reinterpret_cast<const char*>(data + offset), size - offset);
    char* copy = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, false));
    memcpy(copy, data + offset, static_cast<size_t>(length));
    copy[length] = '\0';
    ReleaseValue(out);
    MakeStringValue(out, copy);
    KILN_FREE(copy);
    return length;
}

// ---- typed operations ------------------------------------------------------------------------

int IBuffer::Write(int32_t type, const RValue* value)
{
    // Aligns first, so the value starts at an aligned stream offset. Error codes: fixed buffers
    // already at their end give -2, bad types give -1, and empty wrap buffers give -2.
    AlignPosition();
    if (m_position >= m_size && m_kind != BUFFER_GROW && m_kind != BUFFER_WRAP)
        return -2;
    if (type < 1 || type > 13)
        return -1;
    if (m_kind == BUFFER_WRAP && m_size == 0)
        return -2;
    uint8_t bytes[8];
    int32_t length = 0;
    const char* text = nullptr;
    if (!Encode(type, value, bytes, &length, &text))
        return -1;
    const uint8_t* source = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : bytes;
    const int64_t end = int64_t(m_position) + length;
    if (end > m_size) {
        if (m_kind == BUFFER_GROW) {
            if (end > g_BufferMaxSize)
                return -2;
            // Doubles from the current size, or from 4 when empty, until the end fits. Size 10
            // with an end of 45 grows 20, 40, 80.
            int64_t s = m_size == 0 ? 4 : m_size;
            while (s < end)
                s *= 2;
            if (!Resize(static_cast<int32_t>(std::min<int64_t>(s, g_BufferMaxSize))))
                return -2;
        } else if (m_kind == BUFFER_WRAP) {
            // Byte by byte, going round at the end; every byte counts.
            for (int32_t i = 0; i < length; ++i) {
                if (m_position >= m_size) {
                    m_position = 0;
                    m_wrapPhase = (m_wrapPhase + m_size) % m_alignment;
                }
                m_pData[m_position] = source[i];
                ++m_position;
                RaiseUsed(m_position);
            }
            return 0;
        } else {
            return -2;
        }
    }
    // Reached when the value fits, including after a grow.
    memcpy(m_pData + m_position, source, static_cast<size_t>(length));
    m_position += length;
    RaiseUsed(m_position);
    return 0;
}

int IBuffer::WriteArray(int32_t type, const uint8_t* bytes, int32_t count)
{
    // Only bytes are accepted; any other type returns -4.
    if (type != BUFFER_U8)
        return -4;
    if (count <= 0 || bytes == nullptr)
        return 0;
    const int64_t end = int64_t(m_position) + count;
    if (m_position < 0)
        return -2;
    if (end > m_size) {
        if (m_kind != BUFFER_GROW || end > g_BufferMaxSize)
            return -2;
        // Grows to the larger of twice the size and the end, capped. Only grow buffers may grow;
        // others return -2 when the bytes do not fit.
        if (!Resize(static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(2 * int64_t(m_size), end),
                                                           g_BufferMaxSize))))
            return -2;
    }
    memmove(m_pData + m_position, bytes, static_cast<size_t>(count));
    m_position += count;
    RaiseUsed(m_position);
    return 0;
}

int IBuffer::Read(int32_t type, RValue* out)
{
    // out always starts as real 0. At or past the end it becomes -3 and -1 is returned.
    ReleaseValue(out);
    SetReal(out, 0.0);
    AlignPosition();
    if (int64_t(m_size) - m_position <= 0) {
        SetReal(out, -3.0);
        return -1;
    }
    if (type == BUFFER_STRING || type == BUFFER_TEXT) {
        const int32_t length = MakeTextValue(out, m_pData, m_position, m_size);
        // The + 1 steps over the terminator.
        m_position = ClampToInt32(int64_t(m_position) + length + 1);
        return 0;
    }
    // Non-text types outside 1 to 12 fail with -1 and leave out as 0.
    if (type < 1 || type > 12)
        return -1;
    const int32_t width = Buffer_SizeOf(type);
    uint8_t bytes[8];
    // A value straddling the end makes fixed buffers report -3. Wrap buffers read it byte by byte,
    // going round and advancing the phase.
    if (int64_t(m_position) + width > m_size) {
        if (m_kind != BUFFER_WRAP) {
            SetReal(out, -3.0);
            return -1;
        }
        for (int32_t i = 0; i < width; ++i) {
            if (m_position >= m_size) {
                m_position = 0;
                m_wrapPhase = (m_wrapPhase + m_size) % m_alignment;
            }
            bytes[i] = m_pData[m_position++];
        }
    } else {
        memcpy(bytes, m_pData + m_position, static_cast<size_t>(width));
        m_position += width;
    }
    Decode(type, bytes, out);
    return 0;
}

int32_t IBuffer::Seek(int32_t base, int32_t offset)
{
    // Base 0 seeks from the start and base 2 back from the end; both reset the phase. Base 1 seeks
    // relative to the position, and other bases leave it as is. The new position is returned.
    switch (base) {
    case 0:
        m_position = std::max(offset, 0);
        m_wrapPhase = 0;
        break;
    case 2:
        // The offset is clamped to [0, m_size], so base 2 with offset 3 on a 10-byte buffer gives
        // 7.
        m_position = m_size - std::min(std::max(offset, 0), m_size);
        m_wrapPhase = 0;
        break;
    case 1: {
        int64_t p = int64_t(m_position) + offset;
        if (m_kind == BUFFER_WRAP) {
            if (m_size <= 0) {
                p = 0;
            } else {
                const int64_t a = m_alignment;
                int64_t h = m_wrapPhase;
                if (p < 0) {
                    // Adds whole laps to a negative position. Each lap moves the phase back by
                    // m_size modulo the alignment. With size 10, alignment 4, phase 0 and p -3:
                    // one lap, phase 2, p 7.
                    const int64_t laps = (-p + m_size - 1) / m_size;
                    h = (h + laps * (a - m_size % a)) % a;
                    p += laps * m_size;
                }
                if (p >= m_size) {
                    const int64_t laps = p / m_size;
                    h = (h + laps * m_size) % a;
                    p %= m_size;
                }
                m_wrapPhase = static_cast<int32_t>(h);
            }
        } else if (p < 0) {
            // Non-wrap buffers stop at 0 but may seek past the end; reads and writes check the
            // end.
            p = 0;
        }
        m_position = ClampToInt32(p);
        break;
    }
    default:
        break;
    }
    return m_position;
}

void IBuffer::Peek(int32_t offset, int32_t type, RValue* out)
{
    // A negative offset, or a non-wrap value that does not fit, leaves out untouched. The cursor
    // never moves.
    if (offset < 0)
        return;
    int64_t o = offset;
    const int32_t width = (type >= 1 && type <= 12) ? Buffer_SizeOf(type) : 0;
    if (m_kind == BUFFER_WRAP) {
        if (m_size <= 0)
            return;
        o %= m_size;
    } else if (o + width > m_size) {
        return;
    }
    if (type == BUFFER_STRING || type == BUFFER_TEXT) {
        MakeTextValue(out, m_pData, static_cast<int32_t>(o), m_size);
        return;
    }
    ReleaseValue(out);
    SetReal(out, 0.0);
    if (width == 0)
        return;
    uint8_t bytes[8];
    // Byte by byte modulo the size, so on a wrap buffer a value straddling the end reads round it.
    for (int32_t i = 0; i < width; ++i)
        bytes[i] = m_pData[(o + i) % m_size];
    Decode(type, bytes, out);
}

void IBuffer::Poke(int32_t offset, int32_t type, const RValue* value)
{
    // Doesn't move the cursor or align. Invalid input writes nothing.
    if (offset < 0 || type < 1 || type > 13)
        return;
    if (m_kind == BUFFER_WRAP && m_size <= 0)
        return;
    uint8_t bytes[8];
    int32_t length = 0;
    const char* text = nullptr;
    if (!Encode(type, value, bytes, &length, &text))
        return;
    const uint8_t* source = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : bytes;
    int64_t o = offset;
    if (m_kind == BUFFER_WRAP)
        o %= m_size;
    else if (o + length > m_size)
        return;
    // The used size is raised, capped at m_size, before the bytes go in. On a wrap buffer an
    // element longer than the buffer overwrites its own start.
    RaiseUsed(o + length);
    for (int32_t i = 0; i < length; ++i)
        m_pData[(o + i) % m_size] = source[i];
}

bool IBuffer::Resize(int32_t size)
{
    if (size < 0 || size > g_BufferMaxSize)
        return false;
    // A new aligned block keeps the first min(size, old size) bytes and zeroes the rest. The old
    // block is freed only if owned, and the buffer owns its data afterwards.
    const int32_t blockSize = size + m_alignment;
    auto* block = static_cast<uint8_t*>(MemoryManager_Alloc(static_cast<size_t>(blockSize), kSourceTag, __LINE__, false));
    uint8_t* data = AlignUp(block, m_alignment);
    const int32_t kept = m_pData != nullptr ? std::min(size, m_size) : 0;
    if (kept > 0)
        memcpy(data, m_pData, static_cast<size_t>(kept));
    memset(data + kept, 0, static_cast<size_t>(size - kept));
    if (m_ownsData && m_pBlock != nullptr)
        KILN_FREE(m_pBlock);
    m_pBlock = block;
    m_pData = data;
    m_ownsData = true;
    m_blockSize = blockSize;
    m_size = size;
    // A cursor left at or past the new end restarts at 0. The used size is then kept between the
    // cursor and the new size. Shrinking 100 to 40 with the cursor at 60 puts it at 0.
    if (m_position >= size) {
        m_position = 0;
        m_wrapPhase = 0;
    }
    m_usedSize = std::min(std::max(m_usedSize, m_position), size);
    return true;
}

// ---- strings and blocks ----------------------------------------------------------------------

int IBuffer::WriteString(const char* text)
{
    static const char kNullText[] = {4, 0};
    // Write takes an RValue, so the text passes through m_scratch. Afterwards m_scratch is
    // undefined, so no string stays held.
    ReleaseValue(&m_scratch);
    MakeStringValue(&m_scratch, text != nullptr ? text : kNullText);
    const int result = Write(BUFFER_STRING, &m_scratch);
    ReleaseValue(&m_scratch);
    SetUndefined(&m_scratch);
    return result;
}

char* IBuffer::ReadString()
{
    char* copy = nullptr;
    // The caller owns the DupString copy. The result is null when the read fails or yields no
    // string.
    if (Read(BUFFER_STRING, &m_scratch) == 0 && ValueKind(m_scratch) == VALUE_STRING)
        copy = DupString(RefString_Text(m_scratch.pRefString));
    ReleaseValue(&m_scratch);
    SetUndefined(&m_scratch);
    return copy;
}

int32_t IBuffer::WriteBlock(const void* bytes, int32_t elementSize, int32_t count)
{
    // The product is computed in 64 bits, so a large elementSize * count is caught. Refused input
    // still raises the used size to the cursor and returns 0.
    const int64_t total = int64_t(elementSize) * count;
    if (bytes == nullptr || total <= 0 || total > INT32_MAX) {
        RaiseUsed(m_position);
        return 0;
    }
    const auto* src = static_cast<const uint8_t*>(bytes);
    const int32_t t = static_cast<int32_t>(total);
    if (m_kind == BUFFER_GROW) {
        const int64_t start = std::max(m_position, 0);
        // Grow buffers resize to exactly the bytes needed. A failed resize writes nothing.
        if (start + t > m_size && !Resize(static_cast<int32_t>(std::min<int64_t>(start + t, INT32_MAX))))
            return 0;
        memcpy(m_pData + start, src, static_cast<size_t>(t));
        m_position = static_cast<int32_t>(start + t);
        RaiseUsed(m_position);
        return t;
    }
    if (m_kind == BUFFER_WRAP) {
        if (m_size < 1)
            return 0;
        int64_t pos = PositiveMod(m_position, m_size);
        int32_t done = 0;
        while (done < t) {
            const int32_t piece = static_cast<int32_t>(std::min<int64_t>(t - done, m_size - pos));
            memcpy(m_pData + pos, src + done, static_cast<size_t>(piece));
            done += piece;
            RaiseUsed(pos + piece);
            pos = (pos + piece) % m_size;
        }
        m_position = static_cast<int32_t>(pos);
        return t;
    }
    // Fixed buffers write what fits and return that count. With 10 bytes, the cursor at 8 and 5
    // asked, 2 are written.
    const int64_t start = std::max(m_position, 0);
    if (m_size < 1 || start >= m_size)
        return 0;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(t, m_size - start));
    memcpy(m_pData + start, src, static_cast<size_t>(n));
    m_position = static_cast<int32_t>(start + n);
    RaiseUsed(m_position);
    return n;
}

int32_t IBuffer::ReadBlock(void* bytes, int32_t elementSize, int32_t count)
{
    const int64_t total = int64_t(elementSize) * count;
    // Reads go by m_size, not the used size.
    if (bytes == nullptr || total <= 0 || total > INT32_MAX || m_size < 1)
        return 0;
    auto* dst = static_cast<uint8_t*>(bytes);
    const int32_t t = static_cast<int32_t>(total);
    // Wrap buffers deliver the full count, going round as needed. Other kinds cut at the end and
    // return how many bytes they copied.
    if (m_kind == BUFFER_WRAP) {
        int64_t pos = PositiveMod(m_position, m_size);
        int32_t done = 0;
        while (done < t) {
            const int32_t piece = static_cast<int32_t>(std::min<int64_t>(t - done, m_size - pos));
            memcpy(dst + done, m_pData + pos, static_cast<size_t>(piece));
            done += piece;
            pos = (pos + piece) % m_size;
        }
        m_position = static_cast<int32_t>(pos);
        return t;
    }
    const int64_t start = std::max(m_position, 0);
    if (start >= m_size)
        return 0;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(t, m_size - start));
    memcpy(dst, m_pData + start, static_cast<size_t>(n));
    m_position = static_cast<int32_t>(start + n);
    return n;
}

// ---- the fast kind ---------------------------------------------------------------------------

int Buffer_Fast::Write(int32_t type, const RValue* value)
{
    // Only bytes are accepted (-4 otherwise). There is no alignment, growth or wrapping, and a
    // cursor outside the buffer gives -2.
    if (type != BUFFER_U8)
        return -4;
    if (m_position >= m_size || m_position < 0)
        return -2;
    m_usedSize = std::max(m_usedSize, m_position + 1);
    m_pData[m_position++] = static_cast<uint8_t>(GetArgInt32(Arg(value), 0));
    return 0;
}

int Buffer_Fast::Read(int32_t type, RValue* out)
{
    ReleaseValue(out);
    SetReal(out, 0.0);
    if (type != BUFFER_U8)
        return -4;
    if (m_position >= m_size || m_position < 0)
        return -2;
    // The byte comes back as a real, where IBuffer::Read gives an int32.
    SetReal(out, m_pData[m_position++]);
    return 0;
}

void Buffer_Fast::Peek(int32_t offset, int32_t type, RValue* out)
{
    ReleaseValue(out);
    SetReal(out, 0.0);
    // out is 0 for any other type and for an offset outside the buffer.
    if (type == BUFFER_U8 && offset >= 0 && offset < m_size)
        SetReal(out, m_pData[offset]);
}

void Buffer_Fast::Poke(int32_t offset, int32_t type, const RValue* value)
{
    if (type != BUFFER_U8 || offset < 0 || offset >= m_size)
        return;
    // Invalid offsets and types write nothing, and the cursor stays put.
    const uint8_t byte = static_cast<uint8_t>(GetArgInt32(Arg(value), 0));
    m_usedSize = std::max(m_usedSize, offset + 1);
    m_pData[offset] = byte;
}

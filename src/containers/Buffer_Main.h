// IBuffer: the byte buffer behind every script buffer handle and the
// container other subsystems use for packets, saved states and file bytes.
// A buffer is a block of bytes with a read/write position, a kind that
// decides what happens at its end (fixed refuses, grow enlarges, wrap goes
// round to byte 0, fast takes single bytes only, vbuffer behaves as fixed),
// an alignment to which typed reads and writes round the position, and a
// used size (the high-water mark of written bytes).
//
// Invariants:
// - 0 <= used size <= size; the alignment is a power of two from 1 to 1024;
// - positions, sizes and offsets are 32-bit, but every bound check is made in
//   64 bits, so offsets near 2^31 are refused rather than wrapped;
// - a wrap buffer's phase is the bytes passed by completed laps modulo the
//   alignment (0 for the other kinds); aligned positions are multiples of
//   the alignment counted from the start of the first lap;
// - a wrap buffer of size 0 holds nothing: every operation on it returns at
//   once (nothing to read, nothing written);
// - no buffer grows past g_BufferMaxSize; a write that would need more is
//   refused as if the buffer could not grow.
//
// A buffer has no lock: script buffers are used on the main thread while the
// frame tick holds the buffer mutex (Buffer_Table.h).
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

enum BufferKind : int32_t {
    BUFFER_FIXED = 0,
    BUFFER_GROW = 1,
    BUFFER_WRAP = 2,
    BUFFER_FAST = 3,
    BUFFER_VBUFFER = 4,
};

// Value type codes of the typed operations.
enum BufferType : int32_t {
    BUFFER_U8 = 1,
    BUFFER_S8 = 2,
    BUFFER_U16 = 3,
    BUFFER_S16 = 4,
    BUFFER_U32 = 5,
    BUFFER_S32 = 6,
    BUFFER_F16 = 7,
    BUFFER_F32 = 8,
    BUFFER_F64 = 9,
    BUFFER_BOOL = 10,
    BUFFER_STRING = 11,
    BUFFER_U64 = 12,
    BUFFER_TEXT = 13,
};

// Largest size a buffer may reach by growing or resizing (bytes).
extern int32_t g_BufferMaxSize;

// Fixed sizes by type code (0 for texts and unknown codes).
int32_t Buffer_SizeOf(int32_t type);
// Rounds a requested alignment up to a power of two in 1..1024.
int32_t Buffer_RoundAlignment(int32_t alignment);
// binary16 conversions.
uint16_t Buffer_EncodeF16(double value);
double Buffer_DecodeF16(uint16_t bits);

class IBuffer {
public:
    IBuffer();
    IBuffer(int32_t size, int32_t kind, int32_t alignment);
    IBuffer(uint8_t* data, int32_t size, int32_t kind, int32_t alignment, bool owned);
    virtual ~IBuffer();
    IBuffer(const IBuffer&) = delete;
    IBuffer& operator=(const IBuffer&) = delete;

    // 0 ok, -1 unknown type or no text, -2 no room, -4 (fast) not u8.
    virtual int Write(int32_t type, const RValue* value);
    // Raw bytes at the position (type must be u8): 0, -2, -4.
    virtual int WriteArray(int32_t type, const uint8_t* bytes, int32_t count);
    // 0, or -1 with the value -3 (nothing to read) or 0 (unknown type).
    virtual int Read(int32_t type, RValue* out);
    virtual int32_t Seek(int32_t base, int32_t offset);
    virtual void Peek(int32_t offset, int32_t type, RValue* out);
    virtual void Poke(int32_t offset, int32_t type, const RValue* value);
    // Bulk operations (Buffer_Bulk.cpp).
    virtual bool Save(const char* name, int32_t offset, int32_t size);
    virtual bool Load(const char* name, int32_t sourceOffset, int32_t count, int32_t destOffset);
    virtual void Base64Encode(RValue* out, int32_t offset, int32_t size);
    virtual bool Base64Decode(const char* text, int32_t destOffset, int32_t count);
    virtual void MD5(RValue* out, int32_t offset, int32_t size);
    virtual void SHA1(RValue* out, int32_t offset, int32_t size);
    virtual void CRC32(RValue* out, int32_t offset, int32_t size);
    // Refuses (false, nothing changes) a negative size or one past the cap.
    virtual bool Resize(int32_t size);
    virtual void Copy(int32_t sourceOffset, int32_t count, IBuffer* dest, int32_t destOffset);
    virtual void Fill(int32_t offset, int32_t size, int32_t type, const RValue* value, int32_t stride,
                      bool zeroGaps);
    virtual void GetSurface(int32_t surface);
    virtual void SetSurface(int32_t surface, int32_t offset);
    // New memory-manager blocks the caller owns; null on failure.
    virtual uint8_t* Compress(int32_t offset, int32_t size, int32_t* length);
    virtual uint8_t* Decompress(int32_t* length);

    int WriteString(const char* text);
    char* ReadString();  // new block (Code_Free), null when no string was read
    int32_t WriteBlock(const void* bytes, int32_t elementSize, int32_t count);
    int32_t ReadBlock(void* bytes, int32_t elementSize, int32_t count);

    uint8_t* m_pBlock = nullptr;
    int32_t m_blockSize = 0;
    uint8_t* m_pData = nullptr;
    int32_t m_size = 0;
    int32_t m_alignment = 1;
    int32_t m_kind = BUFFER_GROW;
    int32_t m_position = 0;
    int32_t m_usedSize = 0;
    int32_t m_wrapPhase = 0;
    RValue m_scratch;
    bool m_ownsData = true;
    int32_t m_useCount = 0;

protected:
    void AlignPosition();
    void RaiseUsed(int64_t end);
    // Encodes a value; false for an unknown type or a text value without
    // text. For texts, *text points at the text (the NUL counts for type 11).
    static bool Encode(int32_t type, const RValue* value, uint8_t* bytes, int32_t* length, const char** text);
    static void Decode(int32_t type, const uint8_t* bytes, RValue* out);
};

class Buffer_Standard : public IBuffer {
public:
    using IBuffer::IBuffer;
    ~Buffer_Standard() override = default;
};

// Kind 3: single bytes only, no alignment, growth or wrap.
class Buffer_Fast : public IBuffer {
public:
    using IBuffer::IBuffer;
    ~Buffer_Fast() override = default;
    int Write(int32_t type, const RValue* value) override;
    int Read(int32_t type, RValue* out) override;
    void Peek(int32_t offset, int32_t type, RValue* out) override;
    void Poke(int32_t offset, int32_t type, const RValue* value) override;
};

// Copies count bytes of a source block into a buffer (Buffer_Bulk.cpp):
// returns the destination offset after the copy, or -1. The destination's
// position never changes.
int32_t CopyToBuffer(IBuffer* dest, const uint8_t* source, int32_t sourceSize, int32_t sourceOffset,
                     int32_t count, int32_t destOffset, bool grow, bool destWrap, bool sourceWrap);
// The same between raw blocks, without growth.
int32_t Buffer_CopyRegion(uint8_t* dest, int32_t destSize, const uint8_t* source, int32_t sourceSize,
                          int32_t sourceOffset, int32_t count, int32_t destOffset, bool destWrap, bool sourceWrap);

// Surfaces live in the graphics layer, which installs these at start-up;
// until then no surface exists.
struct BufferSurfaceHooks {
    bool (*exists)(int32_t surface) = nullptr;
    // Width and height; RGBA pixels (a new block the caller frees with
    // KILN_FREE), rows top to bottom.
    bool (*size)(int32_t surface, int32_t* width, int32_t* height) = nullptr;
    uint8_t* (*readPixels)(int32_t surface) = nullptr;
    void (*writePixels)(int32_t surface, const uint8_t* rgba) = nullptr;
};
extern BufferSurfaceHooks g_BufferSurfaceHooks;

// CStream: a growable little-endian byte stream. One position serves both
// reading and writing; the data block comes from the memory manager.
//
// Used by the text forms of the script containers (written to a stream, then
// spelled as hexadecimal text, and read back) and by the loaders of
// zlib-compressed blocks.
//
// Invariants:
// - size is the length of the data block and also the readable length; after
//   writes it is usually larger than what was written (growth doubles), and
//   the position marks how far writing got;
// - growth: when fewer than n bytes remain between the position and the size,
//   the block becomes max(2 x size, position + n) bytes and the new bytes are 0;
// - the borrowed flag is set exactly while the data belongs to someone else (a
//   view into another block): Free never releases such data, and a borrowed
//   block that has to grow or be replaced is first copied into a block of the
//   stream's own, which clears the flag;
// - no read touches a byte outside [0, size): a read of N bytes with fewer
//   than N remaining takes the bytes that remain, the missing high bytes of a
//   value read as 0, and the position stops at the size; a read at or past the
//   size, or at a negative position, gives 0 and leaves the position;
// - a write at a negative position writes nothing.
//
// Encodings (no alignment): int32 4 bytes, int64 8, double the 8 bytes of the
// IEEE value, bool 4 bytes with the value in the low byte, string an int32
// length then the bytes without a terminator (null writes length 0).
// A compressed block is an int32 length n, then n bytes of a zlib stream.
// The hexadecimal form spells each byte as two digits, high nibble first,
// upper case when written and either case when read.
#pragma once

#include <cstddef>
#include <cstdint>

struct CStream {
    uint8_t m_Borrowed = 0;   // set: the data is a view and is never released here
    int64_t m_Size = 0;       // length of the data block = readable length
    int64_t m_Position = 0;   // next byte read or written
    uint8_t* m_pData = nullptr;

    CStream() = default;
    ~CStream() { Free(); }
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Owned, position 0, n zero bytes (no data when n < 1). Expects a stream
    // that holds nothing yet.
    void Init(int64_t n);
    // Releases the data unless borrowed; size 0, data null.
    void Free();
    // Takes data and size as they are, position 0, borrowed flag unchanged.
    void Adopt(uint8_t* data, int64_t size);

    uint8_t* GetData() const { return m_pData; }
    int64_t GetSize() const { return m_Size; }
    int64_t GetPosition() const { return m_Position; }
    void SetPosition(int64_t position) { m_Position = position; }
    // whence 0: from the start, 1: from the position, 2: from the size; any
    // other whence leaves the position. Returns the position.
    int64_t Seek(int64_t offset, int whence);

    // Grows so that n bytes fit after the position: n, or 0 when n < 1 or the
    // block could not grow.
    int64_t Reserve(int64_t n);

    int64_t WriteBytes(const void* source, int64_t n);  // n, or 0
    int64_t ReadBytes(void* target, int64_t n);         // bytes read
    void WriteInt32(int32_t value);
    void WriteInt64(int64_t value);
    void WriteDouble(double value);
    void WriteBool(bool value);
    // Bytes written (4 + length), or 0 when the block could not grow.
    int64_t WriteString(const char* text);
    int32_t ReadInt32();
    int64_t ReadInt64();
    double ReadDouble();
    bool ReadBool();
    // New text from the memory manager (KILN_FREE), or null for length 0. A
    // length beyond the remaining bytes gives the remaining bytes followed by
    // zeros up to the length; at the end of the stream, or for a negative
    // length, the result is the empty text.
    char* ReadString();

    // With n = 0: appends source's whole block and moves source's position to
    // its size. With n > 0 and borrow: becomes a view of the bytes at source's
    // position (at most the bytes that remain there). With n > 0 and no
    // borrow: appends at most n bytes from source's position. The source's
    // position advances by the count, which is returned.
    int64_t CopyFrom(CStream* source, int64_t n, bool borrow);
    // Reads an int32 length n and copies the next n bytes (as far as they
    // exist) into a new owned stream of size n at position 0 (release it with
    // delete).
    CStream* ReadStream();
    // Reads an int32 length n and moves the position past n bytes.
    int64_t SkipBlock();

    // Replaces the data by a copy of the named game file (save area first,
    // then the bundle) without its first skip bytes; the position is kept.
    // Nothing happens when the file is not found. A skip beyond the file
    // leaves an empty stream.
    void LoadFile(const char* name, int64_t skip);
    // Writes the whole data block to path ("wb"); false when there is no data
    // or the file cannot be written.
    bool SaveFile(const char* path) const;

    // Appends source's whole block, deflated at zlib's default level, as a
    // compressed block; source's position is kept. 0 on success, else a zlib
    // error code (-1 when this stream could not grow).
    int WriteCompressed(CStream* source);

    // New upper-case text of the bytes before the position (KILN_FREE), or
    // null when there are none.
    char* ToHex() const;
    // Replaces the data by the bytes of the leading run of hexadecimal pairs
    // of text, position 0. An empty text leaves the stream unchanged.
    void FromHex(const char* text);

private:
    bool Grow(int64_t n);
    bool Rebuild(int64_t newSize);
    bool Detach();
    int64_t ReadValue(void* target, int64_t n);
    bool WriteValue(const void* source, int64_t n);
};

// Reads the compressed block at source's position (source moves past it) and
// returns its inflated bytes in a new owned stream at position 0, or null when
// the block is missing, truncated or not a valid zlib stream. Release the
// result with delete.
CStream* ZDecompressStream(CStream* source);

// Seam to the file services: reads a whole game file by name, from the save
// area when it holds the file, else from the bundle. Returns a block from the
// memory manager (released with KILN_FREE) and its size, or null when neither
// area has the file. The file services install it at start-up; until then
// CStream::LoadFile finds nothing.
using StreamFileReader = uint8_t* (*)(const char* name, int64_t* size);
void Stream_SetFileReader(StreamFileReader reader);
StreamFileReader Stream_GetFileReader();

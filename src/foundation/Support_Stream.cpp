/*
 * Implements CStream, a byte block with a read/write position: writes grow the block through Grow
 * and Rebuild, reads stop at its end, and fixed-size values go in the machine's byte order. A
 * stream may instead borrow a range of another stream's block (CopyFrom with borrow). Free never
 * releases a borrowed block, and Rebuild, Detach and FromHex give the stream a block of its own
 * before changing it. Texts, nested blocks and compressed blocks are framed as a 4-byte length
 * followed by that many bytes, which ReadString, ReadStream, SkipBlock and ZDecompressStream read
 * back. Files arrive through the reader callback set by Stream_SetFileReader.
 */
#include "foundation/Support_Stream.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

namespace {

// zlib works through fixed areas of this size in both directions.
constexpr int64_t kZChunk = 16384;

StreamFileReader g_StreamFileReader = nullptr;

// zlib's state while inflating comes from the memory manager, cleared.
voidpf ZAlloc(voidpf, uInt items, uInt size)
{
    return MemoryManager_Alloc(static_cast<size_t>(items) * size, __FILE__, __LINE__, true);
}

void ZFree(voidpf, voidpf address)
{
    MemoryManager_Free(address);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

void Stream_SetFileReader(StreamFileReader reader) { g_StreamFileReader = reader; }
StreamFileReader Stream_GetFileReader() { return g_StreamFileReader; }

// ---- block management -------------------------------------------------------

void CStream::Init(int64_t n)
{
    // Every field is set from scratch and no block held before is released; a failed allocation
    // leaves a valid empty stream.
    m_Borrowed = 0;
    m_Position = 0;
    m_Size = 0;
    m_pData = nullptr;
    if (n > 0) {
        m_pData = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(n), true));
        if (m_pData)
            m_Size = n;
    }
}

void CStream::Free()
{
    // A borrowed block is only forgotten. The position and the borrowed flag stay as they were, so
    // callers reset them.
    if (m_pData && !m_Borrowed)
        KILN_FREE(m_pData);
    m_pData = nullptr;
    m_Size = 0;
}

void CStream::Adopt(uint8_t* data, int64_t size)
{
    m_pData = data;
    // A null block gives size 0. The borrowed flag is not touched, so whether Free later releases
    // data follows the flag already set.
    m_Size = data ? size : 0;
    m_Position = 0;
}

// Resizes the block to newSize bytes, keeping what fits and zeroing the rest.
// A borrowed block is never handed to the memory manager: its bytes are copied
// into a block of this stream's own.
bool CStream::Rebuild(int64_t newSize)
{
    // A size of 0 or less releases the block and leaves an empty stream of its own.
    if (newSize <= 0) {
        Free();
        m_Borrowed = 0;
        return true;
    }
    if (!m_Borrowed) {
        void* grown = KILN_REALLOC(m_pData, static_cast<size_t>(newSize));
        if (!grown)
            return false;
        m_pData = static_cast<uint8_t*>(grown);
        m_Size = newSize;
        return true;
    }
    // For example, a borrowed 10-byte view rebuilt to 20 bytes copies its 10 bytes into a cleared
    // block; the viewed block is not written.
    auto* own = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(newSize), true));
    if (!own)
        return false;
    if (m_pData && m_Size > 0)
        std::memcpy(own, m_pData, static_cast<size_t>(m_Size < newSize ? m_Size : newSize));
    m_pData = own;
    m_Size = newSize;
    m_Borrowed = 0;
    return true;
}

// Makes a borrowed block the stream's own, same size.
bool CStream::Detach()
{
    if (!m_Borrowed)
        return true;
    if (!m_pData || m_Size <= 0) {
        m_pData = nullptr;
        m_Size = 0;
        m_Borrowed = 0;
        return true;
    }
    return Rebuild(m_Size);
}

bool CStream::Grow(int64_t n)
{
    // A negative position, which Seek can set, or n below 1 gives false without growing.
    if (m_Position < 0 || n < 1)
        return false;
    int64_t needed;
    if (__builtin_add_overflow(m_Position, n, &needed))
        return false;
    // The block must hold position + n bytes; it grows to the larger of that and twice the current
    // size, so size 16, position 14 and n 8 give 32. An overflowing double falls back to the bare
    // need.
    if (needed <= m_Size)
        return true;
    int64_t doubled;
    if (__builtin_mul_overflow(m_Size, int64_t{2}, &doubled))
        doubled = needed;
    return Rebuild(doubled > needed ? doubled : needed);
}

int64_t CStream::Seek(int64_t offset, int whence)
{
    // The origins are start, current position and end. No range is checked here: the reads and
    // writes that use the position deal with one outside the block, and an unknown whence only
    // returns the position.
    switch (whence) {
    case 0: m_Position = offset; break;
    case 1: m_Position += offset; break;
    case 2: m_Position = m_Size + offset; break;
    default: break;
    }
    return m_Position;
}

int64_t CStream::Reserve(int64_t n)
{
    if (n < 1 || !Grow(n))
        return 0;
    return n;
}

// ---- bytes and values -------------------------------------------------------

int64_t CStream::WriteBytes(const void* source, int64_t n)
{
    if (!source || n < 1)
        return 0;
    // The source may lie inside this stream's own block, which growth moves.
    bool inside = m_pData && static_cast<const uint8_t*>(source) >= m_pData &&
                  static_cast<const uint8_t*>(source) < m_pData + m_Size;
    // The offset is taken before Grow, whose Rebuild may move the block, and the source pointer is
    // rebuilt from it afterwards; memmove allows source and destination to overlap.
    int64_t offset = inside ? static_cast<const uint8_t*>(source) - m_pData : 0;
    if (!Grow(n))
        return 0;
    const void* from = inside ? m_pData + offset : source;
    std::memmove(m_pData + m_Position, from, static_cast<size_t>(n));
    m_Position += n;
    return n;
}

int64_t CStream::ReadBytes(void* target, int64_t n)
{
    if (!target || m_Position < 0 || !m_pData)
        return 0;
    // A position past the end gives a negative remainder and so 0 bytes; otherwise the read is
    // clipped to what remains.
    int64_t remaining = m_Size - m_Position;
    int64_t count = n < remaining ? n : remaining;
    if (count <= 0)
        return 0;
    std::memcpy(target, m_pData + m_Position, static_cast<size_t>(count));
    m_Position += count;
    return count;
}

// Fixed-size values: only bytes inside the block are read; a value cut short
// by the end keeps its missing high bytes at 0 (little-endian).
int64_t CStream::ReadValue(void* target, int64_t n)
{
    // For example, ReadInt32 with 2 bytes left fills the first 2 bytes, leaves 0 in the others and
    // returns 2.
    std::memset(target, 0, static_cast<size_t>(n));
    return ReadBytes(target, n);
}

bool CStream::WriteValue(const void* source, int64_t n)
{
    if (!Grow(n))
        return false;
    std::memcpy(m_pData + m_Position, source, static_cast<size_t>(n));
    m_Position += n;
    return true;
}

void CStream::WriteInt32(int32_t value) { WriteValue(&value, 4); }
void CStream::WriteInt64(int64_t value) { WriteValue(&value, 8); }
void CStream::WriteDouble(double value) { WriteValue(&value, 8); }

void CStream::WriteBool(bool value)
{
    int32_t encoded = value ? 1 : 0;
    WriteValue(&encoded, 4);
}

int64_t CStream::WriteString(const char* text)
{
    // A null text is written as length 0 with no bytes. No terminator is stored, so "abc" takes 7
    // bytes: length 3, then the three characters.
    size_t length = text ? std::strlen(text) : 0;
    if (length > INT32_MAX)
        return 0;
    // All or nothing: the length is never written without its bytes.
    if (!Grow(4 + static_cast<int64_t>(length)))
        return 0;
    int32_t encoded = static_cast<int32_t>(length);
    WriteValue(&encoded, 4);
    if (length > 0)
        WriteBytes(text, static_cast<int64_t>(length));
    return 4 + static_cast<int64_t>(length);
}

int32_t CStream::ReadInt32()
{
    int32_t value;
    ReadValue(&value, 4);
    return value;
}

int64_t CStream::ReadInt64()
{
    int64_t value;
    ReadValue(&value, 8);
    return value;
}

double CStream::ReadDouble()
{
    double value;
    ReadValue(&value, 8);
    return value;
}

bool CStream::ReadBool()
{
    int32_t value;
    ReadValue(&value, 4);
    // Only the low 8 bits are tested, so a stored 256 reads as false.
    return (value & 0xFF) != 0;
}

char* CStream::ReadString()
{
    int32_t length = 0;
    if (ReadValue(&length, 4) == 0 || length < 0) {
        // At the end there is no length to read; a negative length cannot be
        // honoured. Both give the empty text rather than a missing one.
        auto* empty = static_cast<char*>(KILN_ALLOC(1, true));
        if (empty)
            empty[0] = '\0';
        return empty;
    }
    // An explicit length of 0 gives null, unlike the end or a negative length, which give an
    // allocated empty text.
    if (length == 0)
        return nullptr;
    // The block is allocated cleared with room for a terminator, so a text cut short by the end is
    // still terminated.
    auto* text = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(length) + 1, true));
    if (!text)
        return nullptr;
    ReadBytes(text, length);
    return text;
}

// ---- blocks -----------------------------------------------------------------

int64_t CStream::CopyFrom(CStream* source, int64_t n, bool borrow)
{
    // There are three modes. With borrow and n above 0, this stream becomes a view of the source's
    // bytes from its position. With n of 0, the whole source block is copied whatever its
    // position. Otherwise up to n bytes from the source's position are copied to this stream's
    // position.
    if (!source || n < 0)
        return 0;

    int64_t available = 0;
    if (source->m_pData && source->m_Position >= 0 && source->m_Position < source->m_Size)
        available = source->m_Size - source->m_Position;

    if (n > 0 && borrow) {
        // A view never reaches past the end of the source's block.
        int64_t count = n < available ? n : available;
        // A stream cannot view itself, since Free below would release or forget the block the view
        // would point into.
        if (source == this)
            return 0;
        Free();
        if (count > 0) {
            // For example, a source of size 10 at position 4 with n 8 gives a 6-byte view of its
            // bytes 4..9, this stream's position 6 and the source's position 10.
            m_pData = source->m_pData + source->m_Position;
            m_Size = count;
            m_Position = count;
            m_Borrowed = 1;
        } else {
            m_Position = 0;
            m_Borrowed = 0;
        }
        source->m_Position += count;
        return count;
    }

    // Copies are this stream's own bytes.
    if (!Detach())
        return 0;
    // Detach comes first, so a copy into a view never writes over the viewed stream's bytes. With
    // n of 0 the source is copied from byte 0 and left at its end, even when its block is empty.
    int64_t start = n == 0 ? 0 : source->m_Position;
    int64_t count = n == 0 ? (source->m_pData ? source->m_Size : 0) : (n < available ? n : available);
    if (count <= 0) {
        if (n == 0)
            source->m_Position = source->m_Size;
        return 0;
    }
    if (!Grow(count))
        return 0;
    std::memmove(m_pData + m_Position, source->m_pData + start, static_cast<size_t>(count));
    m_Position += count;
    if (n == 0)
        source->m_Position = source->m_Size;
    else
        source->m_Position += count;
    return count;
}

CStream* CStream::ReadStream()
{
    // The caller owns the new stream, which holds the n bytes at position 0. A length of 0 or less
    // gives an empty stream, and bytes missing at the end stay 0.
    int32_t n = ReadInt32();
    auto* result = new CStream;
    result->Init(n);
    if (result->m_pData)
        ReadBytes(result->m_pData, n);
    result->m_Position = 0;
    return result;
}

int64_t CStream::SkipBlock()
{
    // Steps past a length-prefixed block without reading it. No bound is applied, so later reads
    // past the end give 0 bytes.
    int32_t n = ReadInt32();
    m_Position += n;
    return m_Position;
}

// ---- files --------------------------------------------------------------------

void CStream::LoadFile(const char* name, int64_t skip)
{
    if (!name || !g_StreamFileReader)
        return;
    int64_t fileSize = 0;
    uint8_t* file = g_StreamFileReader(name, &fileSize);
    if (!file)
        return;
    // A negative skip counts as 0, and a skip at or beyond the file size leaves an empty stream;
    // the position is not changed.
    if (skip < 0)
        skip = 0;
    int64_t size = fileSize > skip ? fileSize - skip : 0;

    Free();
    m_Borrowed = 0;
    if (size > 0) {
        m_pData = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(size), false));
        if (m_pData) {
            std::memcpy(m_pData, file + skip, static_cast<size_t>(size));
            m_Size = size;
        }
    }
    // The reader's buffer is only copied from and then released; when the reader returns null the
    // stream is left as it was.
    KILN_FREE(file);
}

bool CStream::SaveFile(const char* path) const
{
    if (!m_pData || !path)
        return false;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    // The whole block is written whatever the position; success needs every byte written and a
    // successful close, which flushes.
    size_t wanted = m_Size > 0 ? static_cast<size_t>(m_Size) : 0;
    size_t written = std::fwrite(m_pData, 1, wanted, f);
    bool closed = std::fclose(f) == 0;
    return written == wanted && closed;
}

// ---- compression ------------------------------------------------------------

int CStream::WriteCompressed(CStream* source)
{
    if (!source)
        return Z_STREAM_ERROR;

    // The whole source block is compressed from byte 0 whatever its position, and that position is
    // restored afterwards.
    int64_t total = source->m_pData ? source->m_Size : 0;
    int64_t savedSourcePosition = source->m_Position;

    // The length goes in front once the compressed size is known.
    int64_t lengthAt = m_Position;
    // Four bytes are held for the length at the current position; every failure moves the position
    // back here, so nothing partial counts as written.
    if (!Grow(4))
        return -1;
    m_Position += 4;

    z_stream strm;
    std::memset(&strm, 0, sizeof strm);
    int result = deflateInit(&strm, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        m_Position = lengthAt;
        return result;
    }

    uint8_t in[kZChunk];
    uint8_t out[kZChunk];
    int64_t offset = 0;
    int flush = Z_NO_FLUSH;
    do {
        int64_t take = total - offset < kZChunk ? total - offset : kZChunk;
        // Each chunk is copied out first: when a stream compresses itself the
        // appends below move the very block the input comes from.
        if (take > 0)
            std::memcpy(in, source->m_pData + offset, static_cast<size_t>(take));
        strm.next_in = in;
        strm.avail_in = static_cast<uInt>(take);
        offset += take;
        // The last chunk is deflated with Z_FINISH; an empty source goes straight to it and still
        // yields a complete, short zlib stream.
        flush = offset >= total ? Z_FINISH : Z_NO_FLUSH;
        // deflate is called again as long as it fills the whole output area, since more output may
        // be waiting.
        do {
            strm.next_out = out;
            strm.avail_out = static_cast<uInt>(kZChunk);
            result = deflate(&strm, flush);
            if (result == Z_STREAM_ERROR)
                break;
            int64_t produced = kZChunk - strm.avail_out;
            if (produced > 0 && WriteBytes(out, produced) != produced) {
                result = -1;
                break;
            }
        } while (strm.avail_out == 0);
        if (result == Z_STREAM_ERROR || result == -1)
            break;
    } while (flush != Z_FINISH);
    deflateEnd(&strm);
    source->m_Position = savedSourcePosition;

    if (result != Z_STREAM_END) {
        m_Position = lengthAt;
        // A run that ends with Z_OK but without Z_STREAM_END is reported as Z_BUF_ERROR, so the
        // caller never sees Z_OK for an unfinished stream.
        return result == Z_OK ? Z_BUF_ERROR : result;
    }
    // The held 4 bytes get the compressed byte count, which excludes the length itself.
    int64_t compressed = m_Position - lengthAt - 4;
    int32_t encoded = static_cast<int32_t>(compressed);
    std::memcpy(m_pData + lengthAt, &encoded, 4);
    return Z_OK;
}

namespace {

// Inflates the whole of view into target. Z_OK when the zlib stream ended.
int InflateInto(CStream* view, CStream* target)
{
    z_stream strm;
    std::memset(&strm, 0, sizeof strm);
    strm.zalloc = ZAlloc;
    strm.zfree = ZFree;
    int result = inflateInit(&strm);
    if (result != Z_OK)
        return result;

    uint8_t in[kZChunk];
    uint8_t out[kZChunk];
    // Bytes of view after the end of the zlib stream are left unread and ignored.
    do {
        int64_t take = view->ReadBytes(in, kZChunk);
        if (take <= 0) {
            // The input ran out before the zlib stream ended.
            result = Z_DATA_ERROR;
            break;
        }
        strm.next_in = in;
        strm.avail_in = static_cast<uInt>(take);
        do {
            strm.next_out = out;
            strm.avail_out = static_cast<uInt>(kZChunk);
            // No dictionary is ever supplied, so a stream that asks for one counts as bad data.
            result = inflate(&strm, Z_NO_FLUSH);
            if (result == Z_NEED_DICT)
                result = Z_DATA_ERROR;
            if (result == Z_DATA_ERROR || result == Z_MEM_ERROR)
                break;
            int64_t produced = kZChunk - strm.avail_out;
            if (produced > 0 && target->WriteBytes(out, produced) != produced) {
                result = -1;
                break;
            }
        } while (strm.avail_out == 0);
        if (result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == -1)
            break;
    } while (result != Z_STREAM_END);
    inflateEnd(&strm);
    return result == Z_STREAM_END ? Z_OK : result;
}

}  // namespace

CStream* ZDecompressStream(CStream* source)
{
    if (!source)
        return nullptr;
    // The 4 length bytes are consumed even when the block turns out empty, and the borrowing
    // CopyFrom below moves the source past up to n more.
    int32_t n = source->ReadInt32();
    g_pConsole->Output("ZDecompressStream %d\n", n);
    // A missing or empty block holds no zlib stream.
    if (n <= 0)
        return nullptr;

    CStream view;
    // The view borrows the block without copying; its position goes back to 0 because borrowing
    // leaves it at the view's end.
    view.CopyFrom(source, n, true);
    view.m_Position = 0;

    auto* result = new CStream;
    result->Init(0);
    // On any failure the partly filled result is deleted and null returned; on success the caller
    // owns it, positioned at 0.
    if (InflateInto(&view, result) != Z_OK) {
        delete result;
        return nullptr;
    }
    g_pConsole->Output("Done ZDecompressStream\n");
    result->m_Position = 0;
    return result;
}

// ---- hexadecimal text ---------------------------------------------------------

char* CStream::ToHex() const
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Only bytes inside the block are spelled, whatever the position says.
    int64_t count = m_Position < m_Size ? m_Position : m_Size;
    // For example, position 3 over the bytes 01 AB FF gives "01ABFF"; nothing written, or no
    // block, gives null.
    if (count < 1 || !m_pData)
        return nullptr;
    auto* text = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(count) * 2 + 1, false));
    if (!text)
        return nullptr;
    for (int64_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[m_pData[i] >> 4];
        text[2 * i + 1] = kDigits[m_pData[i] & 0xF];
    }
    text[count * 2] = '\0';
    return text;
}

void CStream::FromHex(const char* text)
{
    if (!text || text[0] == '\0')
        return;
    int64_t pairs = 0;
    // Counts leading pairs of hex digits in either case. The second digit is looked at only when
    // the first is valid, so the scan never passes the terminator, and an odd last digit is
    // dropped: "0aF3x" gives 2 pairs, written as bytes 0x0A and 0xF3.
    while (HexValue(text[2 * pairs]) >= 0 && HexValue(text[2 * pairs + 1]) >= 0)
        ++pairs;

    if (pairs == 0) {
        // No valid pair releases the block, leaving an empty stream at position 0.
        Rebuild(0);
    } else if (m_Borrowed) {
        // The new bytes replace the old ones whole: no need to copy them over.
        auto* own = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(pairs), false));
        if (!own)
            return;
        m_pData = own;
        m_Size = pairs;
        m_Borrowed = 0;
    } else if (!Rebuild(pairs)) {
        return;
    }
    m_Position = 0;
    for (int64_t i = 0; i < pairs; ++i)
        m_pData[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
}

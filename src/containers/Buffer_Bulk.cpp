// Bulk operations of IBuffer: copies between buffers and blocks, fills,
// files, base64, digests, zlib, surfaces.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "containers/Buffer_Main.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Hashes.h"
#include "foundation/Support_Text.h"
#include "script/Code_Main.h"

// Hooks for reading and writing surface pixels. GetSurface and SetSurface return without doing
// anything while any hook they call is null.
BufferSurfaceHooks g_BufferSurfaceHooks;

namespace {

// Gives a remainder in [0, m) for m > 0, where % keeps the sign of x. PositiveMod(-3, 10) gives 7,
// while -3 % 10 gives -3.
inline int64_t PositiveMod(int64_t x, int64_t m)
{
    const int64_t r = x % m;
    return r < 0 ? r + m : r;
}

// Used-range rule over the used size: clamps offset and size.
void UsedRange(int32_t used, int32_t* offset, int32_t* size)
{
    // An empty or negative used size gives the empty range at offset 0.
    if (used <= 0) {
        *offset = 0;
        *size = 0;
        return;
    }
    // A negative offset starts at 0, and an offset at or past the used end snaps to the last used
    // byte. With used 10, offset 15 and size -1, the range is the single byte 9.
    int64_t o = std::max(*offset, 0);
    if (o >= used)
        o = used - 1;
    // A negative size means up to the used end, and a size that overruns is cut. With used 10,
    // offset 4 and size 20, the range is 6 bytes.
    int64_t s = *size < 0 ? used : *size;
    if (o + s > used)
        s = used - o;
    *offset = static_cast<int32_t>(o);
    *size = static_cast<int32_t>(s);
}

// Digest-range rule: calls feed(bytes, n) over the range, cyclically for a
// wrap buffer.
template <typename Feed>
void DigestRange(const IBuffer& b, int32_t offset, int32_t size, Feed feed)
{
    // Digests range over the whole allocated size, not the used size that UsedRange goes by.
    const int32_t n = b.m_size;
    if (n <= 0)
        return;
    int64_t s = size < 0 ? n : size;
    // For a wrap buffer the offset is reduced modulo the size, and the range goes round as often
    // as size asks. Size 25 from offset 7 on a 10-byte buffer feeds pieces of 3, 10, 10 and 2
    // bytes.
    if (b.m_kind == BUFFER_WRAP) {
        int64_t o = PositiveMod(offset, n);
        while (s > 0) {
            const int64_t piece = std::min<int64_t>(s, n - o);
            feed(b.m_pData + o, static_cast<int32_t>(piece));
            s -= piece;
            o = 0;
        }
        return;
    }
    // Other kinds clamp the range the way UsedRange does, but against m_size.
    int64_t o = std::max(offset, 0);
    if (o >= n)
        o = n - 1;
    if (o + s > n)
        s = n - o;
    if (s > 0)
        feed(b.m_pData + o, static_cast<int32_t>(s));
}

// Holds what PlanSource decides: the normalised source start, the byte count, and whether reading
// runs past the source end and must go round.
struct CopyPlan {
    int64_t sourceOffset;
    int64_t count;
    bool sourceWrapping;
};

// Steps 1 and 2 of a copy: false when nothing can be copied.
bool PlanSource(const uint8_t* source, int32_t sourceSize, int32_t sourceOffset, int32_t count, bool sourceWrap,
                CopyPlan* plan)
{
    // A null or empty source leaves nothing to copy.
    if (source == nullptr || sourceSize <= 0)
        return false;
    // A negative count means the whole source.
    int64_t c = count < 0 ? sourceSize : count;
    int64_t so = sourceOffset;
    bool wrapping = false;
    // A wrapping source keeps the full count, so the read may lap the source. With size 8, offset
    // -3 and count 6, the start becomes 5 and wrapping is set because 5 + 6 > 8.
    if (sourceWrap) {
        so = PositiveMod(so, sourceSize);
        wrapping = so + c > sourceSize;
    } else {
        // A plain source clamps its start into [0, size-1] and cuts the count to the bytes that
        // remain.
        so = std::max<int64_t>(so, 0);
        if (so >= sourceSize)
            so = sourceSize - 1;
        c = std::min<int64_t>(c, sourceSize - so);
    }
    *plan = CopyPlan{so, c, wrapping};
    return true;
}

// Step 5: piecewise copy; raise(end) after each piece. Returns the final
// destination offset.
template <typename Raise>
int64_t CopyPieces(uint8_t* dest, int64_t destSize, int64_t destOffset, const uint8_t* source, int64_t sourceSize,
                   int64_t sourceOffset, int64_t count, Raise raise)
{
    // A non-positive count writes nothing, and the destination offset comes back unchanged.
    if (count <= 0)
        return destOffset;
    int64_t d = destOffset;
    int64_t s = sourceOffset;
    // Going round the destination many times: every byte of it ends up
    // holding one of the last destSize bytes copied, so the laps before
    // those are skipped (same bytes, offsets and used size, bounded work).
    if (count > destSize) {
        // With destSize 4, count 10 and d 1, skip is 6. d becomes 7 % 4 = 3, s moves 6 bytes round
        // the source, and only the last 4 bytes are copied.
        const int64_t skip = count - destSize;
        d = (d + skip) % destSize;
        s = (s + skip) % sourceSize;
        count = destSize;
    }
    int64_t left = count;
    while (left > 0) {
        // Each piece stops at the first of three limits: the bytes left, the destination end or
        // the source end. memmove is used because source and destination may be the same buffer.
        const int64_t piece = std::min({left, destSize - d, sourceSize - s});
        memmove(dest + d, source + s, static_cast<size_t>(piece));
        // raise gets the unwrapped end of the piece, which can equal destSize, so the used size
        // can reach the full size.
        raise(d + piece);
        d = (d + piece) % destSize;
        s = (s + piece) % sourceSize;
        left -= piece;
    }
    // The offset after the last byte, reduced modulo destSize. A copy that ends exactly at the
    // destination end returns 0.
    return d;
}

void RaiseUsedOf(IBuffer* b, int64_t end)
{
    // The used size only grows, and never past m_size.
    const int64_t used = std::min<int64_t>(std::max<int64_t>(b->m_usedSize, end), b->m_size);
    b->m_usedSize = static_cast<int32_t>(used);
}

// Load refuses names that begin with either prefix.
const char* HttpPrefixes[] = {"http://", "https://"};

} // namespace

// Returns the destination offset just past the last byte written. It returns -1 when the source is
// null or empty, when the destination is null or cannot take the bytes, or when a needed resize
// fails. On the grow path, a grow-kind destination is resized to exactly the bytes it needs.
// Otherwise the copy is cut at the destination end or, with destWrap, goes round it.
int32_t CopyToBuffer(IBuffer* dest, const uint8_t* source, int32_t sourceSize, int32_t sourceOffset, int32_t count,
                     int32_t destOffset, bool grow, bool destWrap, bool sourceWrap)
{
    if (dest == nullptr)
        return -1;
    CopyPlan plan;
    if (!PlanSource(source, sourceSize, sourceOffset, count, sourceWrap, &plan))
        return -1;
    int64_t c = plan.count;
    int64_t d = destOffset;
    bool destWrapping = false;
    uint8_t* held = nullptr;
    if (grow && dest->m_kind == BUFFER_GROW) {
        // On the grow path a negative offset becomes 0. The buffer then grows to d + c, which must
        // not exceed g_BufferMaxSize.
        d = std::max<int64_t>(d, 0);
        if (d + c > dest->m_size) {
            if (d + c > g_BufferMaxSize)
                return -1;
            // Copying a buffer into itself: the resize frees the bytes the
            // copy reads, so they are taken out first.
            if (dest->m_pData != nullptr && source >= dest->m_pData && source < dest->m_pData + dest->m_size) {
                held = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(sourceSize), false));
                memcpy(held, source, static_cast<size_t>(sourceSize));
                source = held;
            }
            if (!dest->Resize(static_cast<int32_t>(d + c))) {
                KILN_FREE(held);
                return -1;
            }
        }
    } else {
        // Fixed destinations of size zero take nothing. This also covers a call with grow set on a
        // buffer that is not of the grow kind.
        if (dest->m_size < 1)
            return -1;
        if (destWrap) {
            d = PositiveMod(d, dest->m_size);
            destWrapping = d + c > dest->m_size;
        } else {
            d = std::max<int64_t>(d, 0);
            // Past the destination end, a non-wrapping copy fails; it is not clamped the way the
            // source start is.
            if (d >= dest->m_size)
                return -1;
            c = std::min<int64_t>(c, dest->m_size - d);
        }
    }
    int64_t reached;
    // When neither side goes round, one memmove does the whole copy.
    if (!destWrapping && !plan.sourceWrapping) {
        if (c > 0)
            memmove(dest->m_pData + d, source + plan.sourceOffset, static_cast<size_t>(c));
        RaiseUsedOf(dest, d + c);
        reached = d + c;
    } else {
        reached = CopyPieces(dest->m_pData, dest->m_size, d, source, sourceSize, plan.sourceOffset, c,
                             [dest](int64_t end) { RaiseUsedOf(dest, end); });
    }
    // held is null unless the source had to be taken out of the destination before the resize.
    KILN_FREE(held);
    // After a wrapping copy the result is reduced modulo the destination size. On the straight
    // path it is d + c.
    return static_cast<int32_t>(reached);
}

// Plans and copies exactly as CopyToBuffer does, but into a raw block of destSize bytes. It never
// grows the block and tracks no used size, so the raise callback is empty.
int32_t Buffer_CopyRegion(uint8_t* dest, int32_t destSize, const uint8_t* source, int32_t sourceSize,
                          int32_t sourceOffset, int32_t count, int32_t destOffset, bool destWrap, bool sourceWrap)
{
    if (dest == nullptr)
        return -1;
    CopyPlan plan;
    if (!PlanSource(source, sourceSize, sourceOffset, count, sourceWrap, &plan))
        return -1;
    if (destSize < 1)
        return -1;
    int64_t c = plan.count;
    int64_t d = destOffset;
    bool destWrapping = false;
    if (destWrap) {
        d = PositiveMod(d, destSize);
        destWrapping = d + c > destSize;
    } else {
        d = std::max<int64_t>(d, 0);
        if (d >= destSize)
            return -1;
        c = std::min<int64_t>(c, destSize - d);
    }
    if (!destWrapping && !plan.sourceWrapping) {
        if (c > 0)
            memmove(dest + d, source + plan.sourceOffset, static_cast<size_t>(c));
        return static_cast<int32_t>(d + c);
    }
    return static_cast<int32_t>(
        CopyPieces(dest, destSize, d, source, sourceSize, plan.sourceOffset, c, [](int64_t) {}));
}

void IBuffer::Copy(int32_t sourceOffset, int32_t count, IBuffer* dest, int32_t destOffset)
{
    if (dest == nullptr)
        return;
    // The result is dropped. grow is also passed for an empty destination, but CopyToBuffer
    // resizes only grow-kind buffers. An empty buffer of another kind therefore receives nothing.
    CopyToBuffer(dest, m_pData, m_size, sourceOffset, count, destOffset,
                 dest->m_kind == BUFFER_GROW || dest->m_size == 0, dest->m_kind == BUFFER_WRAP,
                 m_kind == BUFFER_WRAP);
}

// Writes the encoded element repeatedly across size bytes from offset. With stride > 0 the
// elements start every stride bytes; otherwise they start at each multiple of m_alignment. With
// zeroGaps set, the bytes between elements are zeroed. Take alignment 4, a 2-byte element, offset
// 0, size 10 and stride 0: elements land at 0, 4 and 8, and bytes 2-3 and 6-7 are gaps.
void IBuffer::Fill(int32_t offset, int32_t size, int32_t type, const RValue* value, int32_t stride, bool zeroGaps)
{
    // Types outside 1 to 13, and empty buffers, write nothing.
    if (m_size <= 0 || type < 1 || type > 13)
        return;
    uint8_t bytes[8];
    int32_t n = 0;
    const char* text = nullptr;
    if (type == BUFFER_U16 || type == BUFFER_U32) {
        // These two take the signed conversion here.
        const int32_t x = GetArgInt32(const_cast<RValue*>(value), 0);
        memcpy(bytes, &x, 4);
        n = type == BUFFER_U16 ? 2 : 4;
    } else if (!Encode(type, value, bytes, &n, &text)) {
        return;
    }
    // String and text elements are written from their own characters, so they may be longer than 8
    // bytes.
    const uint8_t* element = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : bytes;
    int64_t o = offset;
    int64_t s = size < 0 ? m_size : size;
    // A wrap buffer reduces the offset and keeps the size as asked. Other kinds reject an offset
    // outside the buffer and cut the size at the end.
    if (m_kind == BUFFER_WRAP) {
        o = PositiveMod(o, m_size);
    } else {
        if (o < 0 || o >= m_size)
            return;
        s = std::min<int64_t>(s, m_size - o);
    }
    // A stride shorter than the element truncates it. A 4-byte element with stride 3 writes only
    // its first 3 bytes.
    const int64_t l = stride > 0 ? std::min<int64_t>(n, stride) : n;
    if (l <= 0 || s <= 0)
        return;
    const int64_t a = m_alignment;
    const int64_t size64 = m_size;
    // Writes len bytes (element or zeros) at stream offset c.
    auto put = [&](int64_t c, const uint8_t* src, int64_t len) {
        // Stream offsets are reduced modulo the size, so only a wrap fill ever goes round.
        // Non-wrap fills stay within m_size.
        int64_t at = c % size64;
        int64_t done = 0;
        while (done < len) {
            const int64_t piece = std::min(len - done, size64 - at);
            if (src != nullptr)
                memcpy(m_pData + at, src + done, static_cast<size_t>(piece));
            else
                memset(m_pData + at, 0, static_cast<size_t>(piece));
            RaiseUsed(at + piece);
            done += piece;
            at = (at + piece) % size64;
        }
    };
    // A wrap fill may go round many times; whole periods of the pattern
    // (a common multiple of the size and the element spacing) change nothing
    // the last period does not write again, so all but the last are skipped.
    if (m_kind == BUFFER_WRAP) {
        // The loop finds gcd(size, step), so period is their least common multiple. For size 10,
        // step 4 and s 100: the period is 20, skip is 80, and only 20 bytes are filled, starting
        // 80 bytes further on.
        const int64_t step = stride > 0 ? stride : a;
        int64_t g = size64, h = step;
        while (h != 0) {
            const int64_t t = g % h;
            g = h;
            h = t;
        }
        const int64_t period = size64 / g * step;
        if (period > 0 && s > 2 * period) {
            const int64_t skip = (s - period) / period * period;
            o += skip;
            s -= skip;
        }
    }
    const int64_t end = o + s;
    int64_t c = o;
    while (c < end) {
        const int64_t start = c;
        bool wrote = false;
        // An element is written only if it fits wholly before end. Without a stride, its stream
        // offset must also be a multiple of the alignment.
        if (c + l <= end && (stride > 0 || c % a == 0)) {
            put(c, element, l);
            c += l;
            wrote = true;
        }
        // The next start is start + stride with a stride. Without one, it is c rounded up to the
        // alignment, e.g. c 6 with alignment 4 gives 8.
        int64_t next = stride > 0 ? start + stride : (c + a - 1) / a * a;
        next = std::min(next, end);
        if (next > c) {
            if (zeroGaps)
                put(c, nullptr, next - c);
            c = next;
        } else if (!wrote) {
            break;  // the tail is shorter than one element
        }
    }
}

// ---- files ----------------------------------------------------------------------------------------

bool IBuffer::Save(const char* name, int32_t offset, int32_t size)
{
    if (name == nullptr)
        return false;
    // Only the used range is saved, so a negative size saves up to the used end.
    UsedRange(m_usedSize, &offset, &size);
    return SaveArea_WriteFile(name, m_pData != nullptr ? m_pData + offset : nullptr, size);
}

bool IBuffer::Load(const char* name, int32_t sourceOffset, int32_t count, int32_t destOffset)
{
    if (name == nullptr)
        return false;
    for (const char* prefix : HttpPrefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return false;
    }
    int64_t length = 0;
    uint8_t* bytes = nullptr;
    // The save area is looked up before the bundle, and a name found in neither fails.
    if (SaveArea_FileExists(name))
        bytes = SaveArea_ReadFile(name, &length);
    else if (Bundle_FileExists(name))
        bytes = Bundle_ReadFile(name, &length);
    if (bytes == nullptr)
        return false;
    // Files longer than int32 can hold are refused, because CopyToBuffer takes int32 sizes.
    if (length > INT32_MAX) {
        KILN_FREE(bytes);
        return false;
    }
    // Uses the same grow and wrap rules as Copy. Load returns true once the file is read, even if
    // CopyToBuffer copies nothing.
    CopyToBuffer(this, bytes, static_cast<int32_t>(length), sourceOffset, count, destOffset,
                 m_kind == BUFFER_GROW || m_size == 0, m_kind == BUFFER_WRAP, false);
    KILN_FREE(bytes);
    return true;
}

// ---- base64 ---------------------------------------------------------------------------------------

void IBuffer::Base64Encode(RValue* out, int32_t offset, int32_t size)
{
    if (out == nullptr)
        return;
    UsedRange(m_usedSize, &offset, &size);
    // Four characters per started group of 3 bytes, plus the terminator. 10 bytes need 4 * 4 + 1 =
    // 17.
    const int64_t textSize = (int64_t(size) + 2) / 3 * 4 + 1;
    char* text = static_cast<char*>(KILN_ALLOC(static_cast<size_t>(textSize), false));
    // An empty range yields the empty string.
    text[0] = '\0';
    if (size > 0)
        Base64_Encode(m_pData + offset, size, text, static_cast<int>(textSize));
    ReleaseValue(out);
    MakeStringValue(out, text);
    KILN_FREE(text);
}

bool IBuffer::Base64Decode(const char* text, int32_t destOffset, int32_t count)
{
    if (text == nullptr)
        return false;
    // Nothing decodable gives false and leaves the buffer untouched.
    const int expected = Base64_DecodedLength(text);
    if (expected <= 0)
        return false;
    auto* bytes = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(expected) + 1, false));
    const int n = Base64_Decode(text, expected, bytes, false);
    if (n <= 0) {
        KILN_FREE(bytes);
        return false;
    }
    // The decoded bytes are copied from their start. count limits how many, and destOffset places
    // them, under the same rules as Copy.
    CopyToBuffer(this, bytes, n, 0, count, destOffset, m_kind == BUFFER_GROW || m_size == 0, m_kind == BUFFER_WRAP,
                 false);
    KILN_FREE(bytes);
    return true;
}

// ---- digests --------------------------------------------------------------------------------------

void IBuffer::MD5(RValue* out, int32_t offset, int32_t size)
{
    // An empty buffer leaves out unchanged.
    if (out == nullptr || m_size <= 0)
        return;
    MD5Context ctx;
    MD5_Init(&ctx);
    DigestRange(*this, offset, size, [&](const uint8_t* p, int32_t n) { MD5_Update(&ctx, p, static_cast<size_t>(n)); });
    MD5_Final(&ctx);
    char text[33];
    // The 16 digest bytes become 32 lowercase hex digits. Each snprintf writes two digits and a
    // terminator, and the last terminator lands at text[32].
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", ctx.digest[i]);
    ReleaseValue(out);
    MakeStringValue(out, text);
}

void IBuffer::SHA1(RValue* out, int32_t offset, int32_t size)
{
    if (out == nullptr)
        return;
    SHA1Context ctx;
    SHA1_Reset(&ctx);
    DigestRange(*this, offset, size, [&](const uint8_t* p, int32_t n) { SHA1_Input(&ctx, p, static_cast<size_t>(n)); });
    SHA1_Result(&ctx);
    char text[41];
    // The five 32-bit words of intermediateHash each print as 8 hex digits, 40 characters in all.
    for (int i = 0; i < 5; ++i)
        snprintf(text + 8 * i, 9, "%08x", ctx.intermediateHash[i]);
    ReleaseValue(out);
    MakeStringValue(out, text);
}

void IBuffer::CRC32(RValue* out, int32_t offset, int32_t size)
{
    if (out == nullptr)
        return;
    uint32_t crc = 0xFFFFFFFFu;
    // The running crc is threaded through every piece, so a range that goes round a wrap buffer
    // still yields one checksum.
    DigestRange(*this, offset, size, [&](const uint8_t* p, int32_t n) { crc = Crc32_BufferFrom(p, n, crc); });
    ReleaseValue(out);
    // Every uint32 value is exact in a double.
    SetReal(out, static_cast<double>(crc));
}

// ---- zlib -----------------------------------------------------------------------------------------

uint8_t* IBuffer::Compress(int32_t offset, int32_t size, int32_t* length)
{
    *length = 0;
    UsedRange(m_usedSize, &offset, &size);
    if (size <= 0)
        return nullptr;
    // The output room is the larger of size + 1% + 12 and compressBound. For 1000 bytes the first
    // rule gives 1022.
    const uLong bound = std::max<uLong>(uLong(size) + uLong(size) / 100 + 12, compressBound(uLong(size)));
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(bound, false));
    uLongf produced = bound;
    // Fails on any zlib error, or when the result cannot be described by an int32 length.
    if (compress(out, &produced, m_pData + offset, uLong(size)) != Z_OK || produced > INT32_MAX) {
        KILN_FREE(out);
        return nullptr;
    }
    // Shrinks to the produced length. The caller owns the block, and *length stays 0 on every
    // failure.
    out = static_cast<uint8_t*>(KILN_REALLOC(out, produced));
    *length = static_cast<int32_t>(produced);
    return out;
}

uint8_t* IBuffer::Decompress(int32_t* length)
{
    *length = 0;
    // Inflates the used bytes only.
    if (m_pData == nullptr || m_usedSize <= 0)
        return nullptr;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    const int init = inflateInit(&zs);
    if (init != Z_OK) {
        g_pConsole->Output("inflateInit failed with error:%d\n", init);
        return nullptr;
    }
    // Output room starts at twice the used size, at least 8192 and at most g_BufferMaxSize. Used
    // 100 gives 8192, and used 10000 gives 20000.
    int64_t capacity = int64_t(m_usedSize) * 2;
    if (capacity <= 8191)
        capacity = 8192;
    capacity = std::min<int64_t>(capacity, g_BufferMaxSize);
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(capacity), false));
    zs.next_in = m_pData;
    zs.avail_in = static_cast<uInt>(m_usedSize);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(capacity);
    for (;;) {
        const int ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_STREAM_END)
            break;
        if (ret != Z_OK) {
            g_pConsole->Output("inflate failed with error:%d %s\n", ret, zs.msg != nullptr ? zs.msg : "");
            inflateEnd(&zs);
            KILN_FREE(out);
            return nullptr;
        }
        // Output full: the block doubles and inflate resumes at the old end, because next_out is
        // moved past the bytes already produced.
        if (zs.avail_out == 0) {
            // Doubling keeps the copying linear; no output may pass the
            // largest buffer size.
            if (capacity >= g_BufferMaxSize) {
                g_pConsole->Output("inflate failed with error:%d %s\n", Z_BUF_ERROR, "output too large");
                inflateEnd(&zs);
                KILN_FREE(out);
                return nullptr;
            }
            const int64_t grown = std::min<int64_t>(capacity * 2, g_BufferMaxSize);
            out = static_cast<uint8_t*>(KILN_REALLOC(out, static_cast<size_t>(grown)));
            zs.next_out = out + capacity;
            zs.avail_out = static_cast<uInt>(grown - capacity);
            capacity = grown;
        }
    }
    *length = static_cast<int32_t>(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// ---- surfaces -------------------------------------------------------------------------------------

void IBuffer::GetSurface(int32_t surface)
{
    const BufferSurfaceHooks& h = g_BufferSurfaceHooks;
    // All three hooks are needed, and the surface must exist.
    if (h.exists == nullptr || h.size == nullptr || h.readPixels == nullptr || !h.exists(surface))
        return;
    int32_t w = 0, ht = 0;
    if (!h.size(surface, &w, &ht) || w <= 0 || ht <= 0)
        return;
    uint8_t* pixels = h.readPixels(surface);
    if (pixels == nullptr)
        return;
    // 4 bytes per pixel. Rows are appended at the current position through WriteArray, so only a
    // grow buffer enlarges. The first row that does not fit stops the copy.
    const int64_t row = int64_t(w) * 4;
    for (int32_t y = 0; y < ht && row <= INT32_MAX; ++y) {
        if (WriteArray(BUFFER_U8, pixels + y * row, static_cast<int32_t>(row)) != 0)
            break;
    }
    // The pixel block from readPixels is freed here.
    KILN_FREE(pixels);
}

void IBuffer::SetSurface(int32_t surface, int32_t offset)
{
    const BufferSurfaceHooks& h = g_BufferSurfaceHooks;
    if (h.exists == nullptr || h.size == nullptr || h.writePixels == nullptr || !h.exists(surface))
        return;
    int32_t w = 0, ht = 0;
    if (!h.size(surface, &w, &ht) || w <= 0 || ht <= 0 || offset < 0)
        return;
    // The whole w * h * 4 bytes must lie inside m_size from offset. The check is done in 64 bits
    // so large surfaces cannot overflow it.
    if (int64_t(w) * ht * 4 + offset > m_size)
        return;
    h.writePixels(surface, m_pData + offset);
}

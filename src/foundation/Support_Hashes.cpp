/*
 * Computes CRC-32 checksums, MD5 and SHA-1 digests over streamed input, and a MurmurHash3 string
 * hash with a matching equality test. CRC-32 sends short inputs through a table that
 * Crc32_InitTable fills and longer ones to zlib; the table is zero until that call, so it must
 * come before any CRC. MD5 and SHA-1 keep their state in a caller-owned context that is
 * initialised with MD5_Init or SHA1_Reset, fed in pieces and finalised once.
 */
#include "foundation/Support_Hashes.h"

#include <zlib.h>

#include <cstring>

// ---- CRC-32 ----------------------------------------------------------------

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected CRC-32

uint32_t g_crcTable[256];
bool g_crcTableBuilt = false;

// Shifts the index right eight times, folding in the polynomial whenever the bit shifted out is 1;
// Crc32_CheckTable recomputes the same entries to compare.
uint32_t CrcEntry(uint32_t index)
{
    uint32_t c = index;
    for (int bit = 0; bit < 8; ++bit)
        c = (c & 1u) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
    return c;
}

inline uint32_t CrcStep(uint32_t crc, uint8_t byte)
{
    // The register's low byte XOR the input byte picks the entry, and the remaining 24 bits shift
    // down into it.
    return g_crcTable[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

} // namespace

void Crc32_InitTable()
{
    if (g_crcTableBuilt)
        return;
    for (uint32_t i = 0; i < 256; ++i)
        g_crcTable[i] = CrcEntry(i);
    g_crcTableBuilt = true;
}

bool Crc32_CheckTable()
{
    for (uint32_t i = 0; i < 256; ++i)
        if (g_crcTable[i] != CrcEntry(i))
            return false;
    return true;
}

namespace {

// Inputs this short go byte by byte through the table: cheaper than any setup.
constexpr size_t kShortCrcInput = 16;

// Any longer input goes through zlib's crc32, which inverts on the way in
// and out: the complement of our running value goes in and the complement of
// its result comes back.
uint32_t CrcLong(const uint8_t* p, size_t n, uint32_t crc)
{
    return static_cast<uint32_t>(crc32_z(crc ^ 0xFFFFFFFFu, p, n)) ^ 0xFFFFFFFFu;
}

} // namespace

// Takes and returns the raw register with no final complement, so a result can be passed back as
// crc to continue over the next buffer; n below 1 or null bytes leave crc unchanged.
uint32_t Crc32_BufferFrom(const void* bytes, int n, uint32_t crc)
{
    if (n < 1 || bytes == nullptr)
        return crc;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (static_cast<size_t>(n) < kShortCrcInput) {
        for (int i = 0; i < n; ++i)
            crc = CrcStep(crc, p[i]);
        return crc;
    }
    return CrcLong(p, static_cast<size_t>(n), crc);
}

uint32_t Crc32_Buffer(const void* bytes, int n)
{
    return Crc32_BufferFrom(bytes, n, 0xFFFFFFFFu);
}

uint32_t Crc32_StringFrom(const char* text, uint32_t crc)
{
    if (text == nullptr)
        return crc;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    // Up to 16 characters go through the table, stopping at the terminator, which is never hashed;
    // any rest is measured and handed to zlib, so the result matches Crc32_BufferFrom over
    // strlen(text) bytes.
    for (size_t i = 0; i < kShortCrcInput; ++i, ++p) {
        if (*p == 0)
            return crc;
        crc = CrcStep(crc, *p);
    }
    const size_t rest = std::strlen(reinterpret_cast<const char*>(p));
    if (rest == 0)
        return crc;
    return CrcLong(p, rest, crc);
}

uint32_t Crc32_String(const char* text)
{
    return Crc32_StringFrom(text, 0xFFFFFFFFu);
}

uint32_t Crc32_Int32(int32_t value)
{
    // The four bytes are hashed lowest first whatever the machine's order; 1 is hashed as 01 00 00
    // 00.
    uint32_t v = static_cast<uint32_t>(value);
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i, v >>= 8)
        crc = CrcStep(crc, static_cast<uint8_t>(v));
    return crc;
}

uint32_t Crc32_Int64(int64_t value)
{
    uint64_t v = static_cast<uint64_t>(value);
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 8; ++i, v >>= 8)
        crc = CrcStep(crc, static_cast<uint8_t>(v));
    return crc;
}

// ---- MD5 -------------------------------------------------------------------

namespace {

inline uint32_t Rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t LoadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr int kMd5Shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void Md5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    // Message words are little-endian; g picks the word each of the 64 steps adds, e.g. step 17
    // uses (5 x 17 + 1) & 15 = 6.
    for (int i = 0; i < 16; ++i)
        m[i] = LoadLE32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t next = b + Rotl(a + f + kMd5Sine[i] + m[g], kMd5Shift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5_Init(MD5Context* ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
}

void MD5_Update(MD5Context* ctx, const void* bytes, size_t n)
{
    if (bytes == nullptr || n == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Bytes already buffered, from the bit count: after 70 bytes the count is 560 bits, 70 bytes,
    // and 70 mod 64 leaves 6.
    size_t used = (ctx->bitCount[0] >> 3) & 63u;

    // The two 32-bit halves are joined, advanced by n bytes in bits and split again, so a carry
    // reaches the high word.
    uint64_t bits = (uint64_t(ctx->bitCount[1]) << 32 | ctx->bitCount[0]) + uint64_t(n) * 8u;
    ctx->bitCount[0] = static_cast<uint32_t>(bits);
    ctx->bitCount[1] = static_cast<uint32_t>(bits >> 32);

    while (n > 0) {
        // Fills the buffer to 64 bytes and compresses each full block; a partial tail waits for
        // the next call.
        size_t take = 64 - used < n ? 64 - used : n;
        std::memcpy(ctx->input + used, p, take);
        used += take;
        p += take;
        n -= take;
        if (used == 64) {
            Md5Transform(ctx->state, ctx->input);
            used = 0;
        }
    }
}

void MD5_Final(MD5Context* ctx)
{
    // Captured before padding, because the padding updates below advance the count.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(ctx->bitCount[0] >> (8 * i));
        length[4 + i] = static_cast<uint8_t>(ctx->bitCount[1] >> (8 * i));
    }
    // Pad with 0x80 and zeros to 56 bytes mod 64, then the bit count.
    static const uint8_t kPadding[64] = {0x80};
    size_t used = (ctx->bitCount[0] >> 3) & 63u;
    // Example: 60 bytes buffered take 60 pad bytes to reach 120, which is 56 mod 64; the 8 length
    // bytes then complete the last block.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    MD5_Update(ctx, kPadding, padLength);
    MD5_Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            ctx->digest[4 * i + b] = static_cast<uint8_t>(ctx->state[i] >> (8 * b));
}

// ---- SHA-1 -----------------------------------------------------------------

namespace {

void Sha1ProcessBlock(SHA1Context* ctx)
{
    static const uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    uint32_t w[80];
    // Words are read big-endian and extended to 80, each the XOR of four earlier words rotated
    // left by one.
    for (int t = 0; t < 16; ++t)
        w[t] = LoadBE32(ctx->block + 4 * t);
    for (int t = 16; t < 80; ++t)
        w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = ctx->intermediateHash[0], b = ctx->intermediateHash[1], c = ctx->intermediateHash[2],
             d = ctx->intermediateHash[3], e = ctx->intermediateHash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        // Steps 0-19 use the choice function, 20-39 and 60-79 parity, 40-59 majority; kK[t / 20]
        // gives each band its constant.
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40 || t >= 60)
            f = b ^ c ^ d;
        else
            f = (b & c) | (b & d) | (c & d);
        uint32_t temp = Rotl(a, 5) + f + e + w[t] + kK[t / 20];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    ctx->intermediateHash[0] += a;
    ctx->intermediateHash[1] += b;
    ctx->intermediateHash[2] += c;
    ctx->intermediateHash[3] += d;
    ctx->intermediateHash[4] += e;
    // Resetting the index lets filling start over; Sha1PadMessage relies on it between its two
    // blocks.
    ctx->blockIndex = 0;
}

void Sha1PadMessage(SHA1Context* ctx)
{
    // 0x80, zeros up to 56 bytes of the last block, then the 64-bit length.
    if (ctx->blockIndex > 55) {
        // Past byte 55 the marker and the 8-byte length cannot share a block, so this one is
        // zero-filled and processed and a second block carries the length; 60 bytes put 0x80 at
        // index 60 and zeros at 61-63.
        ctx->block[ctx->blockIndex++] = 0x80;
        while (ctx->blockIndex < 64)
            ctx->block[ctx->blockIndex++] = 0;
        Sha1ProcessBlock(ctx);
        while (ctx->blockIndex < 56)
            ctx->block[ctx->blockIndex++] = 0;
    } else {
        ctx->block[ctx->blockIndex++] = 0x80;
        while (ctx->blockIndex < 56)
            ctx->block[ctx->blockIndex++] = 0;
    }
    // The bit length is stored big-endian, high word in bytes 56-59, low word in 60-63.
    for (int i = 0; i < 4; ++i) {
        ctx->block[56 + i] = static_cast<uint8_t>(ctx->lengthHigh >> (24 - 8 * i));
        ctx->block[60 + i] = static_cast<uint8_t>(ctx->lengthLow >> (24 - 8 * i));
    }
    Sha1ProcessBlock(ctx);
}

} // namespace

void SHA1_Reset(SHA1Context* ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->intermediateHash[0] = 0x67452301u;
    ctx->intermediateHash[1] = 0xEFCDAB89u;
    ctx->intermediateHash[2] = 0x98BADCFEu;
    ctx->intermediateHash[3] = 0x10325476u;
    ctx->intermediateHash[4] = 0xC3D2E1F0u;
}

void SHA1_Input(SHA1Context* ctx, const void* bytes, size_t n)
{
    if (n == 0 || bytes == nullptr)
        return;
    // Input after SHA1_Result marks the context corrupted instead of extending a finished digest.
    if (ctx->computed) {
        ctx->corrupted = 1;
        return;
    }
    if (ctx->corrupted)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (n-- > 0) {
        ctx->block[ctx->blockIndex++] = *p++;
        // lengthLow counts bits and carries into lengthHigh when it wraps to 0; if both wrap, the
        // context is marked corrupted.
        ctx->lengthLow += 8;
        if (ctx->lengthLow == 0 && ++ctx->lengthHigh == 0) {
            ctx->corrupted = 1;  // message too long
            return;
        }
        if (ctx->blockIndex == 64)
            Sha1ProcessBlock(ctx);
    }
}

bool SHA1_Result(SHA1Context* ctx)
{
    if (ctx->corrupted)
        return false;
    // Padding runs only once, so later calls return true without touching intermediateHash, which
    // then holds the digest words.
    if (!ctx->computed) {
        Sha1PadMessage(ctx);
        // The message block held the tail of the message; clear it.
        std::memset(ctx->block, 0, sizeof(ctx->block));
        ctx->lengthLow = 0;
        ctx->lengthHigh = 0;
        ctx->computed = 1;
    }
    return true;
}

// ---- Key hashes ------------------------------------------------------------

uint32_t MurmurHash3_x86_32(const void* bytes, int n, uint32_t seed)
{
    constexpr uint32_t c1 = 0xcc9e2d51u;
    constexpr uint32_t c2 = 0x1b873593u;
    // A negative length, or null bytes with a positive length, is hashed as empty input.
    if (n < 0 || (bytes == nullptr && n > 0))
        n = 0;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    const int blocks = n / 4;
    uint32_t h = seed;

    for (int i = 0; i < blocks; ++i) {
        uint32_t k;
        std::memcpy(&k, data + 4 * i, 4);  // the published hash reads blocks little-endian
        k *= c1;
        k = Rotl(k, 15);
        k *= c2;
        h ^= k;
        h = Rotl(h, 13);
        h = h * 5 + 0xe6546b64u;
    }

    const uint8_t* tail = data + 4 * blocks;
    uint32_t k = 0;
    // The one to three leftover bytes are assembled lowest first and mixed without the rotation
    // and multiply applied to h for full blocks.
    switch (n & 3) {
    case 3:
        k ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = Rotl(k, 15);
        k *= c2;
        h ^= k;
    }

    h ^= static_cast<uint32_t>(n);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

uint32_t Hash_String(const char* text)
{
    // Null hashes exactly like the empty string, seed 0.
    if (text == nullptr)
        return MurmurHash3_x86_32(nullptr, 0, 0);
    return MurmurHash3_x86_32(text, static_cast<int>(std::strlen(text)), 0);
}

bool Hash_StringEqual(const char* a, const char* b)
{
    // Identical pointers, two nulls included, are equal without comparing; null against text is
    // unequal.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return std::strcmp(a, b) == 0;
}

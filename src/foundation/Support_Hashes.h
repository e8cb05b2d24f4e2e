// Checksums, digests and key hashes of the runner.
//
// CRC-32 is the reflected CRC-32 (polynomial 0xEDB88320) started at
// 0xFFFFFFFF and never inverted at the end, so every value is the bitwise
// complement of the usual CRC-32 ("abc" gives 0xCADBBE3D where the usual
// value is 0x352441C2). Because nothing is inverted, a result can be fed back
// as the start value of the *From variants to continue over more bytes.
// The table is built once by Crc32_InitTable, which start-up runs from the
// module init list before anything asks for a checksum; calling it again does
// nothing. Short inputs run through the table byte by byte; longer ones
// through zlib's crc32 (complemented on the way in and out); both give the
// same value.
//
// MD5 and SHA-1 follow their published standards. SHA-1 keeps the context of
// the classic reference interface: after SHA1_Result the digest is the five
// intermediate hash words (callers write them out most significant byte
// first); input after the result, or a message longer than 2^64 bits, marks
// the context corrupted and is ignored.
//
// Key hashes feed the Hash map (foundation/Hash.h): MurmurHash3 x86 32-bit
// for text, multiplicative hashes for integers. None of them returns 0 for
// the integer key 0 (the +1), which keeps the common key out of the map's
// empty-slot marker.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- CRC-32 ----------------------------------------------------------------

void Crc32_InitTable();
bool Crc32_CheckTable();  // every entry equals its recomputed value

uint32_t Crc32_Buffer(const void* bytes, int n);                    // 0xFFFFFFFF when n < 1
uint32_t Crc32_BufferFrom(const void* bytes, int n, uint32_t crc);  // crc when n < 1
uint32_t Crc32_String(const char* text);                            // 0xFFFFFFFF for null or ""
uint32_t Crc32_StringFrom(const char* text, uint32_t crc);
uint32_t Crc32_Int32(int32_t value);  // over the 4 bytes, least significant first
uint32_t Crc32_Int64(int64_t value);  // over the 8 bytes, least significant first

// ---- MD5 -------------------------------------------------------------------

struct MD5Context {
    uint32_t bitCount[2];  // message length in bits, low word first
    uint32_t state[4];
    uint8_t input[64];     // the block being filled
    uint8_t digest[16];    // valid after MD5_Final
};

void MD5_Init(MD5Context* ctx);
void MD5_Update(MD5Context* ctx, const void* bytes, size_t n);
void MD5_Final(MD5Context* ctx);

// ---- SHA-1 -----------------------------------------------------------------

struct SHA1Context {
    uint32_t intermediateHash[5];
    uint32_t lengthLow;   // message length in bits
    uint32_t lengthHigh;
    int16_t blockIndex;
    uint8_t block[64];
    int32_t computed;
    int32_t corrupted;
};

void SHA1_Reset(SHA1Context* ctx);
void SHA1_Input(SHA1Context* ctx, const void* bytes, size_t n);
bool SHA1_Result(SHA1Context* ctx);  // false when the context is corrupted

// ---- Key hashes ------------------------------------------------------------

uint32_t MurmurHash3_x86_32(const void* bytes, int n, uint32_t seed);

inline uint32_t Hash_Int32(uint32_t k)
{
    return k * 0x9E3779B1u + 1u;
}

inline uint32_t Hash_Int64(uint64_t k)
{
    return static_cast<uint32_t>((k * 0x9E3779B97F4A7C55ull) >> 32) + 1u;
}

uint32_t Hash_String(const char* text);  // MurmurHash3, seed 0, over strlen bytes
bool Hash_StringEqual(const char* a, const char* b);

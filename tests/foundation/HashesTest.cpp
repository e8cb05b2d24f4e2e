// Checksums, digests and key hashes, checked against outside references:
// Python's zlib for CRC-32, coreutils md5sum/sha1sum for the digests, and the
// published MurmurHash3 x86 32-bit vectors.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"

#include "foundation/PythonReference.h"
#include "foundation/Support_Hashes.h"

namespace {

// Each byte becomes two lowercase hex digits; the three-byte buffer holds both digits and the NUL
// that snprintf writes, so a 16-byte digest gives 32 characters.
std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Reads the five 32-bit words of the SHA-1 state most significant byte first: a word 0xA9993E36
// gives the bytes a9 99 3e 36, which is how the tools print the digest.
std::string Sha1Hex(const SHA1Context& ctx)
{
    uint8_t digest[20];
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<uint8_t>(ctx.intermediateHash[i] >> (24 - 8 * b));
    return Hex(digest, 20);
}

// Feeds the data in uneven pieces so block boundaries fall mid-call.
std::string OurMd5(const std::string& data)
{
    // Piece lengths run 1, 4, 13, 40, 24, 73, …; each step is taken mod 97 and then has 1 added,
    // so every piece is 1 to 97 bytes. The min() trims the last piece to what is left, and empty
    // data makes no update call at all.
    MD5Context ctx;
    MD5_Init(&ctx);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 97 + 1)
        MD5_Update(&ctx, data.data() + at, std::min(step, data.size() - at));
    MD5_Final(&ctx);
    return Hex(ctx.digest, 16);
}

std::string OurSha1(const std::string& data)
{
    SHA1Context ctx;
    SHA1_Reset(&ctx);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 97 + 1)
        SHA1_Input(&ctx, data.data() + at, std::min(step, data.size() - at));
    // SHA1_Result must succeed here; the digest is then read straight out of the context's
    // intermediate hash words.
    EXPECT_TRUE(SHA1_Result(&ctx));
    return Sha1Hex(ctx);
}

// Runs a coreutils digest tool over the data and returns the hex digest it
// prints.
std::string ToolDigest(const char* tool, const std::string& data)
{
    // The tool reads the data on stdin and prints the hex digest, then a space and a name; the
    // substring before the first space is the digest. If the output has no space, the whole output
    // is returned.
    SubprocessResult r = RunSubprocess(tool, data);
    EXPECT_TRUE(r.ok) << r.error;
    return r.output.substr(0, r.output.find(' '));
}

// A fixed linear congruential sequence, taking bits 16 to 23 of each state, so every run gives the
// same bytes. The bytes include NULs, so the data cannot go through C-string paths.
std::string BinaryPattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

struct DataCase {
    const char* name;
    std::string data;
};

// Lengths around the 64-byte block and the 56-byte padding boundary.
std::vector<DataCase> DigestCases()
{
    return {
        {"empty", ""},
        {"abc", "abc"},
        {"message_digest", "message digest"},
        {"len55", std::string(55, 'x')},
        {"len56", std::string(56, 'y')},
        {"len63", std::string(63, 'z')},
        {"len64", std::string(64, 'q')},
        {"len65", std::string(65, 'r')},
        {"two_blocks_448bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"binary_1001", BinaryPattern(1001)},
        {"million_a", std::string(1000000, 'a')},
    };
}

class HashesTest : public ::testing::Test {
protected:
    // Every test builds the CRC table first, so no test depends on the order in which the tests
    // run.
    void SetUp() override { Crc32_InitTable(); }
};

TEST_F(HashesTest, Crc32IsTheComplementOfPythonZlib)
{
    // The runner's value is the usual CRC-32 without the final inversion.
    std::vector<DataCase> cases = {
        {"empty", ""},
        {"digits", "123456789"},
        {"abc", "abc"},
        {"odd_binary", BinaryPattern(1001)},
        {"even_binary", BinaryPattern(4096)},
    };
    // The script reads all of stdin as bytes; the loop appended below slices it by the listed
    // lengths and prints one decimal zlib CRC per case, in case order.
    std::string script = "import sys, zlib\ndata = sys.stdin.buffer.read()\n";
    std::string input;
    for (const DataCase& c : cases)
        input += c.data;
    // One Python run: the cases are concatenated and split by their lengths.
    script += "at = 0\nfor n in [";
    for (const DataCase& c : cases)
        script += std::to_string(c.data.size()) + ",";
    script += "]:\n    print(zlib.crc32(data[at:at + n]))\n    at += n\n";
    python_reference::Result ref = python_reference::Run(script, input);
    ASSERT_TRUE(ref.ok) << ref.error;

    std::istringstream lines(ref.output);
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long long zlibValue = 0;
        ASSERT_TRUE(lines >> zlibValue);
        // The fixed test below expects 0x340BC6D9 for "123456789"; its complement, 0xCBF43926, is
        // the value zlib prints for that text.
        uint32_t expected = static_cast<uint32_t>(zlibValue) ^ 0xFFFFFFFFu;
        EXPECT_EQ(Crc32_Buffer(c.data.data(), static_cast<int>(c.data.size())), expected);
        // c_str() stops at the first NUL, so the string form is only compared when the data holds
        // none.
        if (c.data.find('\0') == std::string::npos) {
            EXPECT_EQ(Crc32_String(c.data.c_str()), expected);
        }
    }
}

TEST_F(HashesTest, Crc32FixedValuesAndEmptyInputs)
{
    EXPECT_EQ(Crc32_String("abc"), 0xCADBBE3Du);
    EXPECT_EQ(Crc32_String("123456789"), 0x340BC6D9u);
    // Empty input leaves the starting value 0xFFFFFFFF as it is, because no final inversion is
    // applied.
    EXPECT_EQ(Crc32_String(""), 0xFFFFFFFFu);
    // A null string, a zero length and a negative length are all expected to count as empty input.
    EXPECT_EQ(Crc32_String(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Crc32_Buffer("abc", 0), 0xFFFFFFFFu);
    EXPECT_EQ(Crc32_Buffer("abc", -5), 0xFFFFFFFFu);
    // The continuing forms return the given running value unchanged when there is nothing to add.
    EXPECT_EQ(Crc32_BufferFrom("abc", 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(Crc32_StringFrom("", 0x12345678u), 0x12345678u);
    EXPECT_TRUE(Crc32_CheckTable());
    Crc32_InitTable();  // a second call changes nothing
    EXPECT_TRUE(Crc32_CheckTable());
    EXPECT_EQ(Crc32_String("abc"), 0xCADBBE3Du);
}

TEST_F(HashesTest, Crc32ContinuesAndMatchesZlibAtEveryLength)
{
    std::string data = BinaryPattern(300);
    for (int n = 0; n <= 300; ++n) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        uint32_t whole = Crc32_Buffer(p, n);
        uint32_t usual = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
        ASSERT_EQ(whole, usual ^ 0xFFFFFFFFu) << "length " << n;
        // For example, n = 10 gives half = 3: bytes 0 to 2 are checksummed, then bytes 3 to 9
        // continue from that value. The result must equal the one-call value, and for n = 0 both
        // parts are empty.
        int half = n / 3;
        ASSERT_EQ(Crc32_BufferFrom(p + half, n - half, Crc32_Buffer(p, half)), whole) << "length " << n;
    }
    std::string text = "hello, checksums";
    EXPECT_EQ(Crc32_StringFrom(text.c_str() + 5, Crc32_Buffer(text.data(), 5)), Crc32_String(text.c_str()));
}

// Bit by bit, with no table and no zlib: the reference the fast paths (the
// byte table for short inputs, zlib for long ones) agree with.
uint32_t BitwiseCrc(const uint8_t* p, size_t n, uint32_t crc)
{
    // The standard reflected CRC-32, one bit at a time with the polynomial 0xEDB88320, starting
    // from the caller's value and with no final inversion, to match the code under test.
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

TEST_F(HashesTest, Crc32AgreesWithABitwiseReferenceAtAnyOffsetLengthAndSplit)
{
    std::string data = BinaryPattern(5000);
    const auto* base = reinterpret_cast<const uint8_t*>(data.data());
    // Start offsets 0 to 7 put the data at every alignment. The longest read, offset 7 plus 4991
    // bytes, stays inside the 5000-byte pattern.
    for (int offset = 0; offset < 8; ++offset) {
        for (int n : {1, 7, 15, 16, 17, 31, 63, 64, 65, 79, 80, 127, 128, 129, 255, 1000, 4096, 4991}) {
            const uint8_t* p = base + offset;
            uint32_t expected = BitwiseCrc(p, static_cast<size_t>(n), 0xFFFFFFFFu);
            ASSERT_EQ(Crc32_Buffer(p, n), expected) << "offset " << offset << " length " << n;
            // Continuing from a value: short head through the table, long tail through zlib, and back.
            for (int split : {0, 3, 16, n / 2, n - 5}) {
                // This drops splits outside the data: for n = 1 the split n − 5 is −4 and is
                // skipped, and splits 3 and 16 are skipped whenever they exceed n.
                if (split < 0 || split > n)
                    continue;
                ASSERT_EQ(Crc32_BufferFrom(p + split, n - split, Crc32_Buffer(p, split)), expected)
                    << "offset " << offset << " length " << n << " split " << split;
            }
        }
    }
    // Texts: shorter than, exactly at and past the lengths where the table hands over.
    for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(80), size_t(81), size_t(300)}) {
        std::string text(n, 'k');
        // Letters only, with no NUL, so the C-string length equals n.
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<char>('a' + (i * 7) % 26);
        const auto* t = reinterpret_cast<const uint8_t*>(text.data());
        EXPECT_EQ(Crc32_String(text.c_str()), BitwiseCrc(t, n, 0xFFFFFFFFu)) << n;
        EXPECT_EQ(Crc32_StringFrom(text.c_str(), 0x1234u), BitwiseCrc(t, n, 0x1234u)) << n;
    }
}

TEST_F(HashesTest, Crc32OfIntegersIsOverTheirLittleEndianBytes)
{
    const int32_t i32 = -123456789;
    const int64_t i64 = 0x0102030405060708LL;
    uint8_t b4[4], b8[8];
    for (int i = 0; i < 4; ++i)
        b4[i] = static_cast<uint8_t>(static_cast<uint32_t>(i32) >> (8 * i));
    for (int i = 0; i < 8; ++i)
        b8[i] = static_cast<uint8_t>(static_cast<uint64_t>(i64) >> (8 * i));
    EXPECT_EQ(Crc32_Int32(i32), Crc32_Buffer(b4, 4));
    EXPECT_EQ(Crc32_Int64(i64), Crc32_Buffer(b8, 8));
}

TEST_F(HashesTest, Md5AndSha1MatchCoreutils)
{
    // Each case runs both tools as separate subprocesses, including the million-byte input.
    for (const DataCase& c : DigestCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OurMd5(c.data), ToolDigest("md5sum", c.data));
        EXPECT_EQ(OurSha1(c.data), ToolDigest("sha1sum", c.data));
    }
    // The published million-"a" vector, independent of the tool.
    EXPECT_EQ(OurSha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(HashesTest, Sha1InputAfterResultCorruptsTheContext)
{
    SHA1Context ctx;
    SHA1_Reset(&ctx);
    SHA1_Input(&ctx, "abc", 3);
    ASSERT_TRUE(SHA1_Result(&ctx));
    std::string first = Sha1Hex(ctx);
    EXPECT_EQ(first, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A second Result call pads nothing more; it returns true and leaves the digest as it was.
    ASSERT_TRUE(SHA1_Result(&ctx));  // padding happens once
    EXPECT_EQ(Sha1Hex(ctx), first);

    // Input after Result sets the corrupted flag instead of hashing.
    SHA1_Input(&ctx, "more", 4);
    EXPECT_TRUE(ctx.corrupted);
    EXPECT_FALSE(SHA1_Result(&ctx));
    EXPECT_EQ(Sha1Hex(ctx), first);  // the ignored input changed nothing

    SHA1_Reset(&ctx);  // a reset starts over
    SHA1_Input(&ctx, "abc", 3);
    ASSERT_TRUE(SHA1_Result(&ctx));
    EXPECT_EQ(Sha1Hex(ctx), first);
}

TEST_F(HashesTest, Sha1MessageLongerThan2To64BitsIsCorrupted)
{
    SHA1Context ctx;
    SHA1_Reset(&ctx);
    // The length fields are set directly, so no real input near 2^64 bits is needed.
    ctx.lengthHigh = 0xFFFFFFFFu;
    ctx.lengthLow = 0xFFFFFFF8u;  // one more byte wraps the 64-bit bit count
    SHA1_Input(&ctx, "x", 1);
    EXPECT_TRUE(ctx.corrupted);
    EXPECT_FALSE(SHA1_Result(&ctx));
}

TEST(MurmurHash3Test, PublishedVectors)
{
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t seed;
        uint32_t expected;
    };
    const Case cases[] = {
        {"empty_seed0", "", 0, 0},
        {"empty_seed1", "", 1, 0x514E28B7u},
        {"empty_seed_ffffffff", "", 0xFFFFFFFFu, 0x81F16F39u},
        {"ffffffff", std::string("\xff\xff\xff\xff", 4), 0, 0x76293B50u},
        {"21436587", std::string("\x21\x43\x65\x87", 4), 0, 0xF55B516Bu},
        {"21436587_seed", std::string("\x21\x43\x65\x87", 4), 0x5082EDEEu, 0x2362F9DEu},
        {"214365", std::string("\x21\x43\x65", 3), 0, 0x7E4A8634u},
        {"2143", std::string("\x21\x43", 2), 0, 0xA0F7B07Au},
        {"21", std::string("\x21", 1), 0, 0x72661CF4u},
        {"zero4", std::string(4, '\0'), 0, 0x2362F9DEu},
        {"zero3", std::string(3, '\0'), 0, 0x85F0B427u},
        {"zero2", std::string(2, '\0'), 0, 0x30F4C306u},
        {"zero1", std::string(1, '\0'), 0, 0x514E28B7u},
        {"aaaa", "aaaa", 0x9747B28Cu, 0x5A97808Au},
        {"aaa", "aaa", 0x9747B28Cu, 0x283E0130u},
        {"aa", "aa", 0x9747B28Cu, 0x5D211726u},
        {"a", "a", 0x9747B28Cu, 0x7FA09EA6u},
        {"abcd", "abcd", 0x9747B28Cu, 0xF0478627u},
        {"abc", "abc", 0x9747B28Cu, 0xC84A62DDu},
        {"ab", "ab", 0x9747B28Cu, 0x74875592u},
        {"hello_world", "Hello, world!", 0x9747B28Cu, 0x24884CBAu},
        {"pi_utf8", "\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80", 0x9747B28Cu, 0xD58063C1u},
        {"a_x256", std::string(256, 'a'), 0x9747B28Cu, 0x37405BDCu},
        {"abc_seed0", "abc", 0, 0xB3DD93FAu},
        {"abcdbcde", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0, 0xEE925B90u},
        {"quick_fox", "The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
    };
    // The length is passed as int, so each vector's byte count goes in through that cast.
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3_x86_32(c.bytes.data(), static_cast<int>(c.bytes.size()), c.seed), c.expected)
            << c.name;
    }
}

TEST(KeyHashTest, IntegerAndTextKeyHashes)
{
    // The 32-bit expectations follow k × 0x9E3779B1 + 1 mod 2^32: 0 gives 1, 1 gives 0x9E3779B2,
    // and 0xFFFFFFFF gives 1 − 0x9E3779B1.
    EXPECT_EQ(Hash_Int32(0), 1u);
    EXPECT_EQ(Hash_Int32(1), 0x9E3779B2u);
    EXPECT_EQ(Hash_Int32(0xFFFFFFFFu), 0u - 0x9E3779B1u + 1u);
    EXPECT_EQ(Hash_Int64(0), 1u);
    EXPECT_EQ(Hash_Int64(1), 0x9E3779B9u + 1u);
    EXPECT_EQ(Hash_Int64(0x100000000ull), 0x7F4A7C55u + 1u);  // low word of the product moves up
    EXPECT_EQ(Hash_String(""), 0u);
    // This is the same value as the MurmurHash3 vector for "abc" with seed 0 above.
    EXPECT_EQ(Hash_String("abc"), 0xB3DD93FAu);
    EXPECT_TRUE(Hash_StringEqual("layer", "layer"));
    EXPECT_FALSE(Hash_StringEqual("layer", "Layer"));
    EXPECT_FALSE(Hash_StringEqual("layer", nullptr));
}

} // namespace

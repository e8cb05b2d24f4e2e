// The byte stream: growth, little-endian values, the hexadecimal form, blocks,
// files and zlib blocks. Streams whose reads must stop at the end are built
// over blocks of exactly their size from the C library, so the address
// sanitizer reports any byte read past them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Stream.h"

namespace {

// An exactly sized C-library block holding bytes, owned by the test; the
// stream only borrows it.
struct ExactBlock {
    // An empty vector still gets a 1-byte allocation so data is a real block for free. The size
    // stays 0, so the stream sees no bytes.
    explicit ExactBlock(const std::vector<uint8_t>& bytes)
        : size(static_cast<int64_t>(bytes.size())),
          data(static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size())))
    {
        if (!bytes.empty())
            std::memcpy(data, bytes.data(), bytes.size());
    }
    ~ExactBlock() { std::free(data); }
    // The stream is marked borrowed before it adopts the block and its size; this struct's
    // destructor stays the one that frees the block.
    void Lend(CStream* s) const
    {
        s->m_Borrowed = 1;
        s->Adopt(data, size);
    }
    int64_t size;
    uint8_t* data;
};

std::string HexOf(CStream& s)
{
    // ToHex returns text from the library allocator, or null, which is shown as <null>. The text
    // is copied into a std::string before KILN_FREE releases it.
    char* text = s.ToHex();
    std::string out = text ? text : "<null>";
    KILN_FREE(text);
    return out;
}

std::vector<uint8_t> Bytes(const CStream& s, int64_t n)
{
    // Copies the first n bytes of the block whatever the position is; the caller keeps n within
    // the size.
    return std::vector<uint8_t>(s.GetData(), s.GetData() + n);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    // A fixed seed gives each run the same bytes. Only the low byte of each 32-bit draw is kept.
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// A temporary directory for real files, removed with the fixture.
class StreamFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "kiln_stream_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the created path is read back from pattern.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The file reader in use is saved so TearDown can restore it, keeping the reader this
        // fixture installs out of later tests.
        saved = Stream_GetFileReader();
        // A static copy of the directory is kept because ReadFromDir is installed as a plain
        // function pointer and cannot reach a fixture instance.
        s_dir = dir;
    }
    void TearDown() override
    {
        Stream_SetFileReader(saved);
        std::filesystem::remove_all(dir);
    }
    // Stands in for the file services: a name is looked up under dir.
    static uint8_t* ReadFromDir(const char* name, int64_t* size)
    {
        std::ifstream in(s_dir / name, std::ios::binary);
        // Returning null is how a missing file reaches the stream; the missing.bin case relies on
        // it.
        if (!in)
            return nullptr;
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // One spare byte keeps the allocation nonzero even for an empty file.
        auto* block = static_cast<uint8_t*>(KILN_ALLOC(bytes.size() + 1, true));
        std::memcpy(block, bytes.data(), bytes.size());
        *size = static_cast<int64_t>(bytes.size());
        return block;
    }
    std::filesystem::path dir;
    StreamFileReader saved = nullptr;
    static inline std::filesystem::path s_dir;
};


TEST(StreamTest, GrowthDoublesOrFitsTheWrite)
{
    CStream s;
    // Init(0) allocates no block at all.
    s.Init(0);
    EXPECT_EQ(s.GetData(), nullptr);
    // Each 4-byte write at the end doubles the size when it runs short, or takes what it needs if
    // doubling is too little. From 0 it takes 4. At 4, 8 is needed and the size doubles to 8. At
    // 8, 12 is needed, so 16. At 12, 16 already fits. At 16, 20 is needed, so 32.
    const int64_t expected[] = {4, 8, 16, 16, 32};
    for (int64_t want : expected) {
        s.WriteInt32(7);
        EXPECT_EQ(s.GetSize(), want);
    }
    EXPECT_EQ(s.GetPosition(), 20);
    // A write larger than double the size takes exactly what it needs.
    std::vector<uint8_t> big(100, 0xEE);
    // At position 20 the write needs 120, and doubling 32 gives only 64, so the size becomes
    // exactly 120.
    EXPECT_EQ(s.WriteBytes(big.data(), 100), 100);
    EXPECT_EQ(s.GetSize(), 120);
    // New bytes past the written ones read as 0, including a gap left by a seek.
    s.Seek(200, 0);
    s.WriteInt32(-1);
    // Writing at 200 needs 204, and doubling 120 to 240 covers it.
    EXPECT_EQ(s.GetSize(), 240);
    for (int64_t i = 120; i < 200; ++i)
        ASSERT_EQ(s.GetData()[i], 0) << i;

    CStream zeroed;
    // Init with a size gives that many zero bytes.
    zeroed.Init(5);
    EXPECT_EQ(Bytes(zeroed, 5), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(zeroed.Reserve(0), 0);
    EXPECT_EQ(zeroed.Reserve(3), 3);
    EXPECT_EQ(zeroed.GetSize(), 5);
    // Reserving 6 needs more than the 5 bytes held, and doubling to 10 covers it.
    EXPECT_EQ(zeroed.Reserve(6), 6);
    EXPECT_EQ(zeroed.GetSize(), 10);
}

TEST(StreamTest, ValuesAreLittleEndianWithoutAlignment)
{
    CStream s;
    s.Init(0);
    // A bool takes 4 bytes, 1 for true, with no packing.
    s.WriteBool(true);
    s.WriteInt32(0x11223344);
    s.WriteInt64(-2);
    // 1.5 is the IEEE double 0x3FF8000000000000, stored low byte first.
    s.WriteDouble(1.5);
    // A string is a 4-byte length in bytes followed by its UTF-8 bytes with no terminator; "hé" is
    // 3 bytes.
    s.WriteString("hé");
    // Null is written as a length of 0 with no bytes after it.
    s.WriteString(nullptr);
    s.WriteInt32(INT32_MIN);
    EXPECT_EQ(HexOf(s),
              "01000000"
              "44332211"
              "FEFFFFFFFFFFFFFF"
              "000000000000F83F"
              "0300000068C3A9"
              "00000000"
              "00000080");

    s.SetPosition(0);
    EXPECT_TRUE(s.ReadBool());
    EXPECT_EQ(s.ReadInt32(), 0x11223344);
    EXPECT_EQ(s.ReadInt64(), -2);
    EXPECT_EQ(s.ReadDouble(), 1.5);
    char* text = s.ReadString();
    EXPECT_STREQ(text, "hé");
    KILN_FREE(text);
    EXPECT_EQ(s.ReadString(), nullptr);  // length 0
    EXPECT_EQ(s.ReadInt32(), INT32_MIN);
    // 4 + 4 + 8 + 8 + 7 + 4 + 4 = 39 bytes were read back, the same as written.
    EXPECT_EQ(s.GetPosition(), 39);
}

TEST(StreamTest, SeekFromEachOrigin)
{
    CStream s;
    s.Init(10);
    EXPECT_EQ(s.Seek(4, 0), 4);
    EXPECT_EQ(s.Seek(-1, 1), 3);
    // Origin 0 is the start, 1 the current position and 2 the size: 10 - 2 = 8.
    EXPECT_EQ(s.Seek(-2, 2), 8);
    // An origin outside 0 to 2 leaves the position where it was.
    EXPECT_EQ(s.Seek(5, 7), 8);
}

TEST(StreamTest, HexFormIsUpperCaseOutAndLenientIn)
{
    CStream s;
    s.Init(0);
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    s.WriteBytes(bytes, 3);
    EXPECT_EQ(HexOf(s), "00AB7F");
    s.SetPosition(0);
    // ToHex spells only the bytes before the position, and with none there it returns null.
    EXPECT_EQ(HexOf(s), "<null>");

    struct Case {
        const char* name;
        const char* text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"lower case, stops at a non-digit pair", "00ab7fZZ", {0x00, 0xAB, 0x7F}},
        {"odd last character ends the scan", "0A1", {0x0A}},
        {"mixed case", "fFaB", {0xFF, 0xAB}},
        {"second character invalid", "12g4", {0x12}},
        {"all digits", "0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
    };
    // Each target already holds 8 bytes at position 8. FromHex replaces the whole block with the
    // decoded bytes and rewinds to 0.
    for (const Case& c : cases) {
        CStream t;
        t.Init(0);
        t.WriteInt64(99);
        t.FromHex(c.text);
        EXPECT_EQ(t.GetSize(), static_cast<int64_t>(c.bytes.size())) << c.name;
        EXPECT_EQ(t.GetPosition(), 0) << c.name;
        EXPECT_EQ(Bytes(t, t.GetSize()), c.bytes) << c.name;
    }

    // An empty text changes nothing; a text without a valid pair empties.
    CStream t;
    t.Init(0);
    t.WriteInt32(5);
    // Empty text keeps both the block and the position.
    t.FromHex("");
    EXPECT_EQ(t.GetSize(), 4);
    EXPECT_EQ(t.GetPosition(), 4);
    // "Z0" holds no valid pair, so the old block is released and nothing replaces it.
    t.FromHex("Z0");
    EXPECT_EQ(t.GetSize(), 0);
    EXPECT_EQ(t.GetData(), nullptr);

    // Round trip of every byte value through the text.
    CStream all;
    all.Init(0);
    for (int i = 0; i < 256; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        all.WriteBytes(&b, 1);
    }
    char* text = all.ToHex();
    CStream back;
    back.Init(0);
    // Every byte value from 0 to 255 goes out as text and comes back the same.
    back.FromHex(text);
    KILN_FREE(text);
    ASSERT_EQ(back.GetSize(), 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(back.GetData()[i], i);
}

TEST(StreamTest, ToHexNeverSpellsBytesPastTheBlock)
{
    ExactBlock block({0xDE, 0xAD});
    CStream s;
    block.Lend(&s);
    s.Seek(10, 0);  // the position may lie past the size
    // Position 10 lies past size 2, yet only the two bytes of the block are spelled.
    EXPECT_EQ(HexOf(s), "DEAD");
}

TEST(StreamTest, ReadsAtTheEndGiveZeroAndKeepThePosition)
{
    ExactBlock block({1, 2, 3, 4});
    CStream s;
    block.Lend(&s);
    s.SetPosition(4);
    // At the end, each read yields zero or false and leaves the position at 4.
    EXPECT_EQ(s.ReadInt32(), 0);
    EXPECT_EQ(s.ReadInt64(), 0);
    EXPECT_EQ(s.ReadDouble(), 0.0);
    EXPECT_FALSE(s.ReadBool());
    EXPECT_EQ(s.GetPosition(), 4);
    uint8_t sink[4];
    EXPECT_EQ(s.ReadBytes(sink, 4), 0);
    // A null destination also copies nothing and returns 0.
    EXPECT_EQ(s.ReadBytes(nullptr, 4), 0);
}

// A value cut short by the end of the block is read from the bytes that are
// there (missing high bytes 0) and the position stops at the size; nothing
// past the block is touched.
TEST(StreamTest, ShortReadsStopAtTheEndOfTheBlock)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int width;
        int64_t expected;
    };
    // Missing high bytes read as 0: 01 02 03 little-endian gives 0x030201.
    const Case cases[] = {
        {"int32 from 1 byte", {0xAA}, 4, 0xAA},
        {"int32 from 3 bytes", {0x01, 0x02, 0x03}, 4, 0x030201},
        {"int64 from 4 bytes", {0xFF, 0xFF, 0xFF, 0xFF}, 8, 0xFFFFFFFF},
        {"int64 from 7 bytes", {1, 2, 3, 4, 5, 6, 7}, 8, 0x07060504030201},
        {"bool from 1 byte", {0x01}, 1, 1},
    };
    for (const Case& c : cases) {
        ExactBlock block(c.bytes);
        CStream s;
        block.Lend(&s);
        // A bool normally spans 4 bytes; from a 1-byte block it reads that one byte and stops at
        // 1.
        int64_t got = c.width == 4 ? s.ReadInt32() : c.width == 8 ? s.ReadInt64() : s.ReadBool();
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(s.GetPosition(), block.size) << c.name;
    }
    ExactBlock three({0, 0, 0});
    CStream d;
    three.Lend(&d);
    // A double cut to 3 bytes reads as 0.0 from zero bytes, and the position stops at the size, 3.
    EXPECT_EQ(d.ReadDouble(), 0.0);
    EXPECT_EQ(d.GetPosition(), 3);
}

TEST(StreamTest, NegativePositionReadsAndWritesNothing)
{
    ExactBlock block({1, 2, 3, 4, 5, 6, 7, 8});
    CStream s;
    block.Lend(&s);
    // A seek to a negative position is kept as given, not clamped.
    s.Seek(-4, 0);
    EXPECT_EQ(s.ReadInt32(), 0);
    EXPECT_EQ(s.GetPosition(), -4);
    char* text = s.ReadString();
    // At a negative position ReadString gives an empty text rather than null.
    EXPECT_STREQ(text, "");
    KILN_FREE(text);
    s.WriteInt32(0x55555555);
    const uint8_t one = 1;
    EXPECT_EQ(s.WriteBytes(&one, 1), 0);
    EXPECT_EQ(s.WriteString("x"), 0);
    EXPECT_EQ(s.Reserve(4), 0);
    // None of the writes at -4 reached the block, and the block was neither replaced nor copied.
    EXPECT_EQ(Bytes(s, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.GetData(), block.data);

    // A position so large that the write's end overflows fails the growth.
    CStream far;
    far.Init(0);
    far.SetPosition(INT64_MAX - 2);
    // INT64_MAX - 2 plus 4 would pass INT64_MAX, so the growth is refused, the write returns 0 and
    // no block is made.
    EXPECT_EQ(far.WriteBytes(&one, 4), 0);
    EXPECT_EQ(far.GetData(), nullptr);
}

TEST(StreamTest, ReadStringEdges)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool null;
        std::vector<uint8_t> text;  // length + 1 bytes of the result
        int64_t position;
    };
    // A length longer than what remains gives a buffer of that length: the bytes that exist, then
    // zeros, and the position stops at the size. A negative length gives empty text after
    // consuming the 4 length bytes.
    const Case cases[] = {
        {"length 0 gives null", {0, 0, 0, 0, 'x'}, true, {}, 4},
        {"whole string", {2, 0, 0, 0, 'o', 'k'}, false, {'o', 'k', 0}, 6},
        {"longer than what remains: zeros up to the length", {5, 0, 0, 0, 'a', 'b'}, false, {'a', 'b', 0, 0, 0, 0}, 6},
        {"no bytes for the length: empty text", {}, false, {0}, 0},
        {"2 bytes for the length, nothing after", {3, 0}, false, {0, 0, 0, 0}, 2},
        {"negative length: empty text", {0xFF, 0xFF, 0xFF, 0xFF, 'z'}, false, {0}, 4},
    };
    for (const Case& c : cases) {
        ExactBlock block(c.bytes);
        CStream s;
        block.Lend(&s);
        char* text = s.ReadString();
        if (c.null) {
            EXPECT_EQ(text, nullptr) << c.name;
        } else {
            ASSERT_NE(text, nullptr) << c.name;
            // Compares length + 1 bytes, so the terminator is checked as well.
            EXPECT_EQ(std::vector<uint8_t>(text, text + c.text.size()), c.text) << c.name;
        }
        EXPECT_EQ(s.GetPosition(), c.position) << c.name;
        KILN_FREE(text);
    }
}

TEST(StreamTest, CopyFromAppendsOrViews)
{
    CStream source;
    source.Init(0);
    for (int i = 0; i < 6; ++i)
        source.WriteInt32(i);  // size 32 after growth, 24 bytes written
    source.SetPosition(4);

    // n = 0: the whole block, and the source moves to its size.
    CStream whole;
    whole.Init(0);
    whole.WriteInt32(-1);
    // With n = 0 the whole 32-byte block is appended at the target's position 4, ignoring the
    // source's position, which gives 36.
    EXPECT_EQ(whole.CopyFrom(&source, 0, false), 32);
    EXPECT_EQ(whole.GetPosition(), 36);
    EXPECT_EQ(source.GetPosition(), 32);
    whole.SetPosition(8);
    // Offset 8 of the target is offset 4 of the source, which holds the second int, 1.
    EXPECT_EQ(whole.ReadInt32(), 1);

    // n > 0, copy: at most what remains at the source's position.
    source.SetPosition(20);
    CStream copy;
    copy.Init(0);
    // From position 20 only 12 of the 32 bytes remain: int 5 and 8 growth bytes.
    EXPECT_EQ(copy.CopyFrom(&source, 100, false), 12);
    EXPECT_EQ(source.GetPosition(), 32);
    EXPECT_EQ(copy.m_Borrowed, 0);
    copy.SetPosition(0);
    EXPECT_EQ(copy.ReadInt32(), 5);

    // n > 0, borrow: a view into the source's bytes, nothing copied.
    source.SetPosition(8);
    CStream view;
    view.Init(0);
    // The view's block starts at source offset 8 and holds 8 bytes. The view ends at its own size,
    // and the source advances by 8 to 16.
    EXPECT_EQ(view.CopyFrom(&source, 8, true), 8);
    EXPECT_EQ(view.GetData(), source.GetData() + 8);
    EXPECT_EQ(view.GetSize(), 8);
    EXPECT_EQ(view.GetPosition(), 8);
    EXPECT_EQ(source.GetPosition(), 16);
    view.SetPosition(0);
    // View offset 0 is source offset 8, which holds int 2.
    EXPECT_EQ(view.ReadInt32(), 2);
    view.Free();  // a view never releases the source's block
    EXPECT_EQ(view.GetData(), nullptr);
    source.SetPosition(12);
    // The source's bytes are still intact after the view was freed.
    EXPECT_EQ(source.ReadInt32(), 3);
}

TEST(StreamTest, ViewNeverReachesPastTheSource)
{
    ExactBlock block({1, 2, 3, 4, 5});
    CStream source;
    block.Lend(&source);
    source.SetPosition(2);
    CStream view;
    // Only the 3 bytes from position 2 to the size 5 can be viewed, however many are asked for.
    EXPECT_EQ(view.CopyFrom(&source, 1000, true), 3);
    EXPECT_EQ(view.GetSize(), 3);
    EXPECT_EQ(source.GetPosition(), 5);
    view.SetPosition(0);
    uint8_t out[8] = {};
    EXPECT_EQ(view.ReadBytes(out, 8), 3);
    // out[0] is the source byte at index 2, which holds 3.
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
}

// Writing into a view must never resize or release the block it looks into:
// the view takes a copy of its own first and stops being borrowed.
TEST(StreamTest, BorrowedBlockIsCopiedBeforeItGrows)
{
    ExactBlock block({1, 2, 3, 4});
    CStream s;
    block.Lend(&s);
    s.SetPosition(4);
    // Writing at position 4 of a 4-byte borrowed block needs growth, so the stream first takes a
    // copy of its own.
    s.WriteInt32(0x09080706);
    EXPECT_EQ(s.m_Borrowed, 0);
    EXPECT_NE(s.GetData(), block.data);
    EXPECT_EQ(Bytes(s, 8), (std::vector<uint8_t>{1, 2, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

    // Within its size a view writes through to the source's bytes.
    ExactBlock shared({0, 0, 0, 0});
    CStream through;
    shared.Lend(&through);
    // A write at position 0 fits in the size, so it lands in the lent bytes; 0x01020304 puts 4 at
    // index 0.
    through.WriteInt32(0x01020304);
    EXPECT_EQ(through.GetData(), shared.data);
    EXPECT_EQ(shared.data[0], 4);

    // A copy into a view, and hex text read into one, become owned blocks.
    ExactBlock other({5, 6, 7, 8});
    CStream src;
    other.Lend(&src);
    CStream dst;
    block.Lend(&dst);
    // Copying 2 bytes into a borrowed target at position 0 turns the target into an owned copy. It
    // becomes 5 6 3 4 while the lent block keeps 1 2 3 4.
    EXPECT_EQ(dst.CopyFrom(&src, 2, false), 2);
    EXPECT_EQ(dst.m_Borrowed, 0);
    EXPECT_EQ(Bytes(dst, 4), (std::vector<uint8_t>{5, 6, 3, 4}));
    CStream hex;
    block.Lend(&hex);
    // FromHex on a borrowed stream also ends with an owned block, and the lent bytes stay
    // untouched, as checked on the next lines.
    hex.FromHex("ABCD");
    EXPECT_EQ(hex.m_Borrowed, 0);
    EXPECT_EQ(Bytes(hex, 2), (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(block.data[0], 1);
}

TEST(StreamTest, ReadStreamAndSkipBlock)
{
    CStream s;
    s.Init(0);
    const uint8_t payload[] = {10, 20, 30};
    s.WriteInt32(3);
    s.WriteBytes(payload, 3);
    s.WriteInt32(2);
    s.WriteBytes(payload, 2);
    // The last block claims 6 bytes but only 1 follows, so 4 + 3 + 4 + 2 + 4 + 1 = 18 bytes are
    // written.
    s.WriteInt32(6);  // claims more than there is
    s.WriteBytes(payload, 1);
    const int64_t written = s.GetPosition();
    std::vector<uint8_t> bytes = Bytes(s, written);
    ExactBlock block(bytes);
    CStream in;
    block.Lend(&in);

    CStream* first = in.ReadStream();
    EXPECT_EQ(first->GetSize(), 3);
    EXPECT_EQ(first->GetPosition(), 0);
    EXPECT_EQ(Bytes(*first, 3), (std::vector<uint8_t>{10, 20, 30}));
    // ReadStream returns a new stream that the caller releases with delete.
    delete first;
    // The second block is 4 length bytes plus 2, so SkipBlock moves from 7 to 13 and returns the
    // new position.
    EXPECT_EQ(in.SkipBlock(), 13);
    CStream* last = in.ReadStream();
    // A length of 6 with 1 byte left still gives size 6, with the missing bytes as zero, and the
    // input stops at its end, 18.
    EXPECT_EQ(last->GetSize(), 6);
    EXPECT_EQ(Bytes(*last, 6), (std::vector<uint8_t>{10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(in.GetPosition(), written);
    delete last;
}

TEST_F(StreamFileTest, LoadFileCopiesTheFileAfterTheSkip)
{
    std::ofstream(dir / "data.bin", std::ios::binary) << "HEADpayload";
    Stream_SetFileReader(ReadFromDir);

    struct Case {
        const char* name;
        int64_t skip;
        std::string bytes;
    };
    const Case cases[] = {
        {"no skip", 0, "HEADpayload"},
        {"skip the header", 4, "payload"},
        {"skip the whole file", 11, ""},
        {"skip beyond the file", 50, ""},
    };
    for (const Case& c : cases) {
        CStream s;
        s.Init(0);
        s.WriteInt32(1);
        // LoadFile replaces the block with the file's bytes from skip onward. A skip at or past
        // the 11 bytes of HEADpayload leaves size 0.
        s.LoadFile("data.bin", c.skip);
        EXPECT_EQ(s.GetSize(), static_cast<int64_t>(c.bytes.size())) << c.name;
        EXPECT_EQ(s.GetPosition(), 4) << c.name;  // the position is kept
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s.GetData()), s.GetSize()), c.bytes) << c.name;
    }

    // A missing file changes nothing.
    CStream kept;
    kept.Init(3);
    kept.LoadFile("missing.bin", 0);
    EXPECT_EQ(kept.GetSize(), 3);
}

TEST_F(StreamFileTest, SaveFileWritesTheWholeBlock)
{
    CStream s;
    s.Init(0);
    s.WriteInt32(0x64636261);
    s.WriteInt32(0x68676665);
    s.WriteInt32(0x6C6B6A69);  // size 16 after growth
    const std::string path = (dir / "out.bin").string();
    ASSERT_TRUE(s.SaveFile(path.c_str()));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole 16-byte block is saved, including the 4 zero growth bytes after the 12 written.
    // Each int is stored low byte first, so the text reads abcdefghijkl.
    EXPECT_EQ(bytes, std::string("abcdefghijkl\0\0\0\0", 16));

    CStream empty;
    empty.Init(0);
    // A stream with no bytes saves nothing, creates no file and returns false.
    EXPECT_FALSE(empty.SaveFile((dir / "empty.bin").string().c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.bin"));
    // A path into a missing directory fails instead of creating the directories.
    EXPECT_FALSE(s.SaveFile((dir / "no/such/dir/x.bin").string().c_str()));
}

TEST(StreamTest, CompressedBlocksRoundTripThroughZlib)
{
    std::vector<uint8_t> text;
    for (int i = 0; i < 2000; ++i)
        text.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20]));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"text", text},
        {"random, several input chunks", RandomBytes(70000, 1)},
        {"zeros, output past one chunk", std::vector<uint8_t>(3 << 20, 0)},
    };
    for (const Case& c : cases) {
        CStream source;
        source.Init(0);
        if (!c.bytes.empty())
            source.WriteBytes(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        // Position 1 shows that WriteCompressed packs the whole source block and leaves the
        // source's position alone.
        source.SetPosition(1);

        CStream packed;
        packed.Init(0);
        packed.WriteInt32(0x7E7E7E7E);  // something before the block
        // The block goes at packed's position: a 4-byte length, then the zlib bytes.
        ASSERT_EQ(packed.WriteCompressed(&source), Z_OK) << c.name;
        EXPECT_EQ(source.GetPosition(), 1) << c.name;
        const int64_t end = packed.GetPosition();

        // The block is a plain zlib stream: the library itself inflates it.
        packed.SetPosition(4);
        int32_t length = packed.ReadInt32();
        // The length counts only the zlib bytes: the end minus the 4-byte marker and the 4-byte
        // length.
        EXPECT_EQ(length, end - 8) << c.name;
        // The spare byte keeps the buffer non-empty in the empty case.
        std::vector<uint8_t> direct(source.GetSize() + 1);
        uLongf directSize = direct.size();
        ASSERT_EQ(uncompress(direct.data(), &directSize, packed.GetData() + 8, length), Z_OK) << c.name;
        EXPECT_EQ(static_cast<int64_t>(directSize), source.GetSize()) << c.name;

        // And the stream reads it back to the source's whole block.
        packed.SetPosition(4);
        CStream* back = ZDecompressStream(&packed);
        ASSERT_NE(back, nullptr) << c.name;
        // ZDecompressStream consumes the length and the zlib bytes, leaving packed at the block's
        // end.
        EXPECT_EQ(packed.GetPosition(), end) << c.name;
        EXPECT_EQ(back->GetPosition(), 0) << c.name;
        // The result may be larger than the source, but any extra bytes must be zero.
        ASSERT_GE(back->GetSize(), source.GetSize()) << c.name;
        EXPECT_EQ(Bytes(*back, source.GetSize()), Bytes(source, source.GetSize())) << c.name;
        for (int64_t i = source.GetSize(); i < back->GetSize(); ++i)
            ASSERT_EQ(back->GetData()[i], 0) << c.name;
        delete back;
    }
}

TEST(StreamTest, DecompressReadsBlocksMadeByZlib)
{
    std::vector<uint8_t> input = RandomBytes(5000, 2);
    input.insert(input.end(), 20000, 'x');
    std::vector<uint8_t> packed(compressBound(input.size()));
    uLongf packedSize = packed.size();
    // A block made by zlib at level 9, with only the 4-byte length framing added, must decode the
    // same way.
    ASSERT_EQ(compress2(packed.data(), &packedSize, input.data(), input.size(), 9), Z_OK);

    CStream s;
    s.Init(0);
    s.WriteInt32(static_cast<int32_t>(packedSize));
    s.WriteBytes(packed.data(), static_cast<int64_t>(packedSize));
    s.SetPosition(0);
    CStream* back = ZDecompressStream(&s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Bytes(*back, static_cast<int64_t>(input.size())), input);
    delete back;
}

TEST(StreamTest, BadCompressedBlocksGiveNull)
{
    const uint8_t hello[] = "hello, hello, hello";
    std::vector<uint8_t> zs(compressBound(sizeof hello));
    uLongf zsSize = zs.size();
    ASSERT_EQ(compress(zs.data(), &zsSize, hello, sizeof hello), Z_OK);
    zs.resize(zsSize);

    auto block = [](int32_t length, std::vector<uint8_t> payload) {
        std::vector<uint8_t> out(4);
        // The length goes in with the host's byte order and needs no conversion for the stream to
        // read it.
        std::memcpy(out.data(), &length, 4);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    std::vector<uint8_t> corrupt = zs;
    // Flipping every bit of the first byte breaks the zlib header.
    corrupt[0] ^= 0xFF;
    // Half of the stream, so inflating runs out before the stream's end.
    std::vector<uint8_t> cut(zs.begin(), zs.begin() + zs.size() / 2);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"at the end of the stream", {}},
        {"length 0", block(0, zs)},
        {"negative length", block(-5, zs)},
        {"not a zlib header", block(static_cast<int32_t>(corrupt.size()), corrupt)},
        {"stream cut short", block(static_cast<int32_t>(cut.size()), cut)},
        {"length beyond the block", block(1 << 30, cut)},
    };
    for (const Case& c : cases) {
        ExactBlock exact(c.bytes);
        CStream s;
        exact.Lend(&s);
        EXPECT_EQ(ZDecompressStream(&s), nullptr) << c.name;
        // Whatever the failure, the position never passes the block's size.
        EXPECT_LE(s.GetPosition(), s.GetSize()) << c.name;
    }
}

}  // namespace

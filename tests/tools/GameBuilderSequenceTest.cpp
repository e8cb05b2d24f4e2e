// The game builder's TMLN and TAGS chunks: their bytes as the readers expect
// them, the round trip through the dump, text errors, and damaged chunks
// refused by the dump without a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Code a is index 0 and b index 1. Timeline t0 has a negative step, a step with no code ('-') and
// a step running b; then come an empty slot and a timeline t2 with no moments. The tags block has
// two names and two asset records, the second using the largest 24-bit index.
const char* const kText =
    "header\n version 17\n major 2\nend\n"
    "code a\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "code b\n push.d 2\n conv.d.v\n ret.v\nend\n"
    "timeline t0\n moment -3 a\n moment 0 -\n moment 7 b\nend\n"
    "timeline-empty\n"
    "timeline t2\nend\n"
    "tags\n version 1\n tag \"x\"\n tag \"Y z\"\n asset 6 1 \"x\" \"Y z\"\n asset 0 0xFFFFFF\nend\n";

// Assembles the word from bytes in little-endian order, whatever the host's order. Offsets whose
// four bytes would pass the end give 0.
uint32_t GameBuilderSequenceU32(const std::vector<uint8_t>& f, size_t at)
{
    return at + 4 <= f.size() ? uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
                                    uint32_t(f[at + 3]) << 24
                              : 0;
}

// Walks chunks from byte 8 as tag, size and payload, returning the payload offset, or 0 when the
// tag is absent.
size_t GameBuilderSequencePayload(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderSequenceU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// Reads the zero-terminated text at a string offset, or "<outside>" for an offset past the end.
std::string GameBuilderSequenceTextAt(const std::vector<uint8_t>& f, uint32_t at)
{
    return at < f.size() ? std::string(reinterpret_cast<const char*>(f.data() + at)) : "<outside>";
}

// Records a failure with the first error's message but still returns the file, so the caller goes
// on.
std::vector<uint8_t> GameBuilderSequenceBuild(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build(text, file, errors)) << (errors.empty() ? "" : errors[0].message);
    return file;
}

// TMLN is a count with one offset per timeline. A timeline holds its name, its moment count, then
// two words per moment: the step and an event record offset. '-' leaves that offset 0, as at
// t0+20, and moment 7's offset is at t0+28.
TEST(GameBuilderSequenceTest, ChunksAsTheReadersExpectThem)
{
    const std::vector<uint8_t> f = GameBuilderSequenceBuild(kText);
    const size_t tmln = GameBuilderSequencePayload(f, "TMLN");
    ASSERT_NE(tmln, 0u);
    ASSERT_EQ(GameBuilderSequenceU32(f, tmln), 3u);
    EXPECT_EQ(GameBuilderSequenceU32(f, tmln + 8), 0u) << "an empty slot";
    const uint32_t t0 = GameBuilderSequenceU32(f, tmln + 4);
    EXPECT_EQ(GameBuilderSequenceTextAt(f, GameBuilderSequenceU32(f, t0)), "t0");
    ASSERT_EQ(GameBuilderSequenceU32(f, t0 + 4), 3u);
    EXPECT_EQ(int32_t(GameBuilderSequenceU32(f, t0 + 8)), -3);
    EXPECT_EQ(GameBuilderSequenceU32(f, t0 + 20), 0u) << "a moment without an event record";
    const uint32_t record = GameBuilderSequenceU32(f, t0 + 28);  // moment 2: code b
    EXPECT_EQ(GameBuilderSequenceU32(f, record + 4), 1u) << "one action";
    // The record holds one action, and the action's code index at +32 is 1, for b.
    EXPECT_EQ(GameBuilderSequenceU32(f, GameBuilderSequenceU32(f, record + 8) + 32), 1u) << "the code index of b";

    // TAGS holds a version, a name count with one string offset per name, then an asset count with
    // one record offset per asset.
    const size_t tags = GameBuilderSequencePayload(f, "TAGS");
    ASSERT_NE(tags, 0u);
    EXPECT_EQ(GameBuilderSequenceU32(f, tags), 1u);
    ASSERT_EQ(GameBuilderSequenceU32(f, tags + 4), 2u);
    const uint32_t x = GameBuilderSequenceU32(f, tags + 8);
    EXPECT_EQ(GameBuilderSequenceTextAt(f, GameBuilderSequenceU32(f, tags + 12)), "Y z");
    ASSERT_EQ(GameBuilderSequenceU32(f, tags + 16), 2u);
    const uint32_t asset = GameBuilderSequenceU32(f, tags + 20);
    // The asset key packs the type into the top byte and the index into the low 24 bits, so "asset
    // 6 1" gives 6 << 24 | 1. This is why the error rows refuse type 300 and index 0x1000000.
    EXPECT_EQ(GameBuilderSequenceU32(f, asset), 6u << 24 | 1u);
    EXPECT_EQ(GameBuilderSequenceU32(f, asset + 8), x) << "the record names the very text of the name table";
    EXPECT_EQ(GameBuilderSequenceU32(f, GameBuilderSequenceU32(f, tags + 24)), 0x00FFFFFFu);
}

// The dump prints moments at four spaces in step order, with '-' for no code, and the empty slot
// as timeline-empty. Its text must rebuild the same bytes.
TEST(GameBuilderSequenceTest, RoundTripThroughTheDump)
{
    const std::vector<uint8_t> f = GameBuilderSequenceBuild(kText);
    std::string text, error;
    ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), text, error)) << error;
    EXPECT_NE(text.find("timeline t0\n    moment -3 a\n    moment 0 -\n    moment 7 b\nend\ntimeline-empty\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    asset 6 1 \"x\" \"Y z\"\n"), std::string::npos) << text;
    EXPECT_EQ(GameBuilderSequenceBuild(text), f);
}

TEST(GameBuilderSequenceTest, BadTextNamesTheLine)
{
    struct Row {
        const char* text;
        int line;
        const char* message;
    } rows[] = {
        {"code a\n exit.i\nend\ntimeline t\n moment 5 a\n moment 5 a\nend\n", 6, "ascending"},
        {"timeline t\n moment 0 nosuch\nend\n", 2, "not defined"},
        {"timeline t\n moment 0\nend\n", 2, "moment <step>"},
        {"timeline t\n", 1, "without its 'end'"},
        {"tags\n asset 300 0\nend\n", 2, "bad asset type"},
        {"tags\n asset 0 0x1000000\nend\n", 2, "bad asset index"},
        {"tags\nend\ntags\nend\n", 3, "given twice"},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        EXPECT_FALSE(GameBuilder_Build(row.text, file, errors)) << row.text;
        ASSERT_FALSE(errors.empty()) << row.text;
        EXPECT_EQ(errors[0].line, row.line) << row.text;
        EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    }
}

// Overwrites each payload word of TMLN and TAGS in turn with 0xFFFFFFF0, 0x7FFFFFFF and 1000, and
// dumps every copy. A dump may still succeed, but one that fails must give an error text, and no
// value may make it crash.
TEST(GameBuilderSequenceTest, DamagedChunksAreRefusedWithoutACrash)
{
    const std::vector<uint8_t> f = GameBuilderSequenceBuild(kText);
    for (const char* tag : {"TMLN", "TAGS"}) {
        const size_t payload = GameBuilderSequencePayload(f, tag);
        // payload - 4 is the chunk's size word.
        const size_t size = GameBuilderSequenceU32(f, payload - 4);
        for (size_t at = payload; at < payload + size; at += 4) {
            for (uint32_t value : {0xFFFFFFF0u, 0x7FFFFFFFu, 1000u}) {
                std::vector<uint8_t> bad = f;
                for (int k = 0; k < 4; ++k)
                    bad[at + k] = uint8_t(value >> (8 * k));
                // Asks the copy to drop spare capacity, so a read beyond its last byte falls
                // outside the allocation.
                bad.shrink_to_fit();
                std::string text, error;
                if (!GameBuilder_Dump(bad.data(), bad.size(), text, error)) {
                    EXPECT_FALSE(error.empty()) << tag << " at " << at;
                }
            }
        }
    }
}

} // namespace

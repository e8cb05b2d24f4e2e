// The game builder's SPRT entries: both forms under both header layouts,
// masks as rows and from the page, raw bodies, round trips through the dump,
// errors with line numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Reads a word in host byte order; offsets whose four bytes would pass the end give 0.
uint32_t GameBuilderSpritesU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

// Walks chunks from byte 8 as tag, size and payload, returning the payload offset, or 0 when the
// tag is absent.
size_t GameBuilderSpritesChunk(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderSpritesU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// One 16x8 opaque page holds two 8x8 entries, 0 and 1. The five sprite slots are old, with a
// two-row mask and a null second frame; an empty slot; paged, which takes its masks from the page;
// ext, in the extended form, whose frame line is given only when major is above 1; and raw, with a
// base64 body.
std::string GameBuilderSpritesGame(int major)
{
    return "header\n version 17\n major " + std::to_string(major) +
           "\nend\n"
           "page 16 8 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "entry 0 8 0 8 8 0 0 8 8 8 8\n"
           "sprite old\n size 8 2\n bbox 1 6 1 0\n collision 1\n origin 4 1\n frame 0 -1\n"
           " mask \"#.......\" \"......##\"\nend\n"
           "sprite-empty\n"
           "sprite paged\n size 8 8\n frame 0 1\n masks-from-page\nend\n"
           "sprite ext\n size 8 8\n extended 3 0\n speed 12.5 1\n sequence 64\n"
           " nineslice 1 2 3 4 1 0 1 2 0 1\n" +
           std::string(major > 1 ? " frame 1\n" : "") +
           "end\n"
           "sprite raw\n size 4 4\n extended 1 1\n body \"AQIDBAUGBwg=\"\nend\n";
}

// Runs both header layouts. Each must lay out the entries as checked and survive a dump and
// rebuild byte for byte.
TEST(GameBuilderSpritesTest, EntriesLayOutAsTheRunnerReadsThemAndRoundTrip)
{
    for (int major : {1, 2}) {
        SCOPED_TRACE(major);
        std::vector<uint8_t> f;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(GameBuilderSpritesGame(major), f, errors)) << errors[0].message;
        const size_t sprt = GameBuilderSpritesChunk(f, "SPRT"), tpag = GameBuilderSpritesChunk(f, "TPAG");
        ASSERT_EQ(GameBuilderSpritesU32(f, sprt), 5u);
        EXPECT_EQ(GameBuilderSpritesU32(f, sprt + 8), 0u);  // the empty slot
        const size_t old = GameBuilderSpritesU32(f, sprt + 4);
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 12), 1u);   // bbox left, right, bottom, top
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 24), 0u);
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 44), 1u);   // collision kind
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 56), 2u);   // the old form's frame count
        // The frame word for page entry 0 is the same record offset that TPAG lists first.
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 60), GameBuilderSpritesU32(f, tpag + 4));
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 64), 0u);   // a null frame
        EXPECT_EQ(GameBuilderSpritesU32(f, old + 68), 1u);   // one stored mask of 1 x 2 bytes
        // Mask rows pack one bit per pixel, leftmost pixel in the high bit: "#......." gives 0x80
        // and "......##" gives 0x03.
        EXPECT_EQ(f[old + 72], 0x80);
        EXPECT_EQ(f[old + 73], 0x03);
        // Masks from the page: the fill is opaque, every bit set.
        const size_t paged = GameBuilderSpritesU32(f, sprt + 12);
        // Two frames give two masks, and the opaque fill sets every bit, so the first byte is
        // 0xFF.
        EXPECT_EQ(GameBuilderSpritesU32(f, paged + 68), 2u);
        EXPECT_EQ(f[paged + 72], 0xFF);
        const size_t ext = GameBuilderSpritesU32(f, sprt + 16);
        // The extended form puts 0xFFFFFFFF where the old form keeps its frame count, followed by
        // the 3 from "extended 3 0".
        EXPECT_EQ(GameBuilderSpritesU32(f, ext + 56), 0xFFFFFFFFu);
        EXPECT_EQ(GameBuilderSpritesU32(f, ext + 60), 3u);
        // Under major 2 the speed is a float at +68, the sequence value 64 is at +76, the
        // nine-slice record offset at +80 (with its fourth number at +12), and the frame count at
        // +84.
        if (major > 1) {
            float speed;
            memcpy(&speed, &f[ext + 68], 4);
            EXPECT_EQ(speed, 12.5f);
            EXPECT_EQ(GameBuilderSpritesU32(f, ext + 76), 64u);
            const size_t nine = GameBuilderSpritesU32(f, ext + 80);
            EXPECT_EQ(GameBuilderSpritesU32(f, nine + 12), 4u);
            EXPECT_EQ(GameBuilderSpritesU32(f, ext + 84), 1u);  // the frame count word
        }
        std::string text, error;
        ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), text, error)) << error;
        std::vector<uint8_t> again;
        ASSERT_TRUE(GameBuilder_Build(text, again, errors)) << errors[0].message << "\n" << text;
        EXPECT_EQ(again, f);
    }
}

TEST(GameBuilderSpritesTest, BadTextNamesTheLine)
{
    struct Case {
        const char* text;
        int line;
        const char* message;
    } cases[] = {
        {"sprite s\n size 8\nend\n", 2, "'size' takes 2 numbers"},
        {"sprite s\n mask \"#x\"\nend\n", 2, "'mask' takes rows"},
        {"sprite s\n body \"!!\"\nend\n", 2, "base64"},
        {"sprite s\n colour 1\nend\n", 2, "unknown sprite statement"},
        {"sprite s\n size 8 8\n frame 3\nend\n", 1, "no page entry 3"},
        {"sprite s\n size 2 1\n mask \"###\"\nend\n", 1, "wider than the sprite"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f;
        std::vector<GameBuilderError> errors;
        EXPECT_FALSE(GameBuilder_Build(c.text, f, errors)) << c.text;
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_EQ(errors[0].line, c.line) << c.text;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
    }
}

} // namespace

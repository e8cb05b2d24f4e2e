// The game builder's TXTR pages and TPAG entries: the byte layout, round trips
// through the dump, errors with line numbers, damaged chunks.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Builds the text and records a non-fatal failure that names the first error's line and message.
// It still returns whatever the builder left in file, so the caller's later checks run on that
// vector, possibly empty, instead of stopping.
std::vector<uint8_t> GameBuilderTexturesBuild(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build(text, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return file;
}

// Reads four bytes at the offset in host byte order. An offset whose four bytes would run past the
// end reads as 0, so offsets taken from a damaged or short file never read outside the vector.
uint32_t GameBuilderTexturesU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

// Skips the first 8 bytes, then walks chunks laid out as a 4-byte tag, a 4-byte payload size and
// the payload, stepping 8 + size each time. Returns the payload offset of the first chunk with the
// tag, or 0 when there is none; a real payload starts at 16 or later, so 0 cannot clash with one.
size_t GameBuilderTexturesChunk(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderTexturesU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// Three pages, one per kind of source: a PNG made from a fill, an external page with no data, and
// a raw 16-bit page. Then two entries. An entry line gives the page first and ten signed fields
// after it, so the first entry has page 0 and fields 1 through 10.
const char* const kPages =
    "page 3 2 mip 2 flags 1 index 4 png fill 0x10203040\n"
    "page 512 256 index 9 external\n"
    "page 2 1 raw fill 0xF00F format 1\n"
    "entry 0 1 2 3 4 -5 6 7 8 9 10\n"
    "entry 2 0 0 2 1 0 0 2 1 2 1\n";

TEST(GameBuilderTexturesTest, PagesAndEntriesLayOutAsTheRunnerReadsThem)
{
    const std::vector<uint8_t> f = GameBuilderTexturesBuild(kPages);
    const size_t txtr = GameBuilderTexturesChunk(f, "TXTR"), tpag = GameBuilderTexturesChunk(f, "TPAG");
    ASSERT_NE(txtr, 0u);
    ASSERT_NE(tpag, 0u);
    EXPECT_LT(tpag, txtr) << "TPAG comes first: TXTR remaps its entries";
    ASSERT_EQ(GameBuilderTexturesU32(f, txtr), 3u);
    // TXTR's payload is a page count followed by one offset per page, each pointing at that page's
    // record.
    const size_t p0 = GameBuilderTexturesU32(f, txtr + 4), p1 = GameBuilderTexturesU32(f, txtr + 8), p2 = GameBuilderTexturesU32(f, txtr + 12);
    // The record as read here: +0 flags, +4 mip, +8 data size, +12 width, +16 height, +20 index,
    // +24 data offset. For the first page these are 1, 2, the PNG length, 3, 2, 4 and the PNG's
    // position.
    EXPECT_EQ(GameBuilderTexturesU32(f, p0), 1u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p0 + 4), 2u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p0 + 12), 3u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p0 + 16), 2u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p0 + 20), 4u);
    // The embedded PNG decodes to its fill.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // The PNG's bytes start at the record's data offset, and the record's data size is their
    // length.
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, f.data() + GameBuilderTexturesU32(f, p0 + 24), GameBuilderTexturesU32(f, p0 + 8)));
    // With RGBA output, px[0] is 0x10 and px[3] is 0x40, so the fill 0x10203040 is read with red
    // in its top byte and alpha in its bottom byte.
    image.format = PNG_FORMAT_RGBA;
    // A 3x2 RGBA image needs 3 * 2 * 4 = 24 bytes.
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use the natural stride, and an RGBA result needs no colormap.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(px[0], 0x10);
    EXPECT_EQ(px[3], 0x40);
    // The external page has no data.
    EXPECT_EQ(GameBuilderTexturesU32(f, p1 + 8), 0u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p1 + 24), 0u);
    EXPECT_EQ(GameBuilderTexturesU32(f, p1 + 12), 512u);
    // "RAW " with 16-bit pixels: header then two words.
    const size_t raw = GameBuilderTexturesU32(f, p2 + 24);
    // Twenty bytes for the 2x1 page: a 16-byte header holding the "RAW " tag, with the format word
    // at +12, then two 16-bit pixels of 0xF00F that read together as the single word 0xF00FF00F.
    EXPECT_EQ(GameBuilderTexturesU32(f, p2 + 8), 20u);
    EXPECT_EQ(memcmp(f.data() + raw, "RAW ", 4), 0);
    EXPECT_EQ(GameBuilderTexturesU32(f, raw + 12), 1u);
    EXPECT_EQ(GameBuilderTexturesU32(f, raw + 16), 0xF00FF00Fu);
    // Entries: 22 bytes, the page number last.
    ASSERT_EQ(GameBuilderTexturesU32(f, tpag), 2u);
    // TPAG likewise holds a count, then one offset per entry.
    const size_t e0 = GameBuilderTexturesU32(f, tpag + 4);
    int16_t v[11];
    // Eleven 16-bit fields fill the 22 bytes: v[0] to v[9] are the text's values 1 to 10,
    // including -5, and v[10] is the page, 0, which the text gives first.
    memcpy(v, f.data() + e0, 22);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[4], -5);
    EXPECT_EQ(v[9], 10);
    EXPECT_EQ(v[10], 0);
}

TEST(GameBuilderTexturesTest, RoundTripsAreByteIdentical)
{
    // A page from a file comes back in the data form and builds the same bytes.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kiln_gb_textures";
    // A fixed directory under the system temp path holds the page file; the end of the test
    // removes it.
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "page.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // These bytes are what the "file" page line reads back when the text is built.
        out << "RAW \x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00" << std::string("\x01\x02\x03\x04", 4);
    }
    // Adds a page from that file, two groups (the first listing textures 0 and 1) and two embedded
    // lines. The first embedded line points at entry 1, which exists because kPages defines two
    // entries.
    const std::string text = std::string(kPages) + "page 1 1 file \"" + file.string() + "\"\n" +
                             "group \"g\" dir \"d\" ext \".png\" type 1 textures 0 1\ngroup \"h\" type 0\n" +
                             "embedded \"fallbacktexture\" entry 1\nembedded \"none\"\n";
    const std::vector<uint8_t> f = GameBuilderTexturesBuild(text);
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), dumped, error)) << error;
    // The dump writes every page field, so defaults left out of the input come back explicitly as
    // mip 0 and flags 0.
    EXPECT_NE(dumped.find("page 512 256 mip 0 flags 0 index 9 external"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("entry 0 1 2 3 4 -5 6 7 8 9 10"), std::string::npos) << dumped;
    // Building the dumped text must give the same bytes, the file page included.
    EXPECT_EQ(GameBuilderTexturesBuild(dumped), f);
    std::filesystem::remove_all(dir);
}

TEST(GameBuilderTexturesTest, QoiPagesDumpBackAsTheirFill)
{
    const std::string text = "page 70 3 qoi fill 0x336699FF\npage 40 200 qoi2z fill 0x80FF0040\n"
                             "page 1 1 qoi fill 0x000000FF\n";
    const std::vector<uint8_t> f = GameBuilderTexturesBuild(text);
    const size_t txtr = GameBuilderTexturesChunk(f, "TXTR");
    ASSERT_EQ(GameBuilderTexturesU32(f, txtr), 3u);
    const size_t p0 = GameBuilderTexturesU32(f, txtr + 4), p1 = GameBuilderTexturesU32(f, txtr + 8);
    EXPECT_EQ(memcmp(f.data() + GameBuilderTexturesU32(f, p0 + 24), "fioq\x46\x00\x03\x00", 8), 0);
    EXPECT_EQ(memcmp(f.data() + GameBuilderTexturesU32(f, p1 + 24), "2zoq\x28\x00\xC8\x00", 8), 0);
    // At +12 the qoi2z payload holds the "BZh9" header that starts a bzip2 stream.
    EXPECT_EQ(memcmp(f.data() + GameBuilderTexturesU32(f, p1 + 24) + 12, "BZh9", 4), 0);
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(f.data(), f.size(), dumped, error)) << error;
    // The dump recognises pages the builder made from a fill and writes them back as that fill,
    // with every field explicit.
    EXPECT_NE(dumped.find("page 70 3 mip 0 flags 0 index 0 qoi fill 0x336699FF\n"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("page 40 200 mip 0 flags 0 index 0 qoi2z fill 0x80FF0040\n"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("page 1 1 mip 0 flags 0 index 0 qoi fill 0x000000FF\n"), std::string::npos) << dumped;
    EXPECT_EQ(GameBuilderTexturesBuild(dumped), f);
    // A QOI page the builder did not make dumps as its bytes.
    std::vector<uint8_t> g = f;
    // Data offset plus data size, minus one, is the first page's last payload byte. Flipping its
    // low bit leaves bytes that no longer match what the fill produces.
    g[GameBuilderTexturesU32(g, p0 + 24) + GameBuilderTexturesU32(g, p0 + 8) - 1] ^= 1;  // the last run
    dumped.clear();
    ASSERT_TRUE(GameBuilder_Dump(g.data(), g.size(), dumped, error)) << error;
    // Such a page falls back to a "data" line, and building that line gives back the altered bytes
    // exactly.
    EXPECT_NE(dumped.find("page 70 3 mip 0 flags 0 index 0 data \""), std::string::npos) << dumped;
    EXPECT_EQ(GameBuilderTexturesBuild(dumped), g);
}

TEST(GameBuilderTexturesTest, BadTextNamesTheLine)
{
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } rows[] = {
        {"no source", "page 4 4 mip 1\n", "needs a source"},
        {"unknown source", "page 4 4 jpeg\n", "bad page source"},
        {"fill of size 0", "page 0 4 png fill 1\n", "size above 0"},
        {"bad fill", "page 4 4 png fill red\n", "bad fill"},
        {"qoi without fill", "page 4 4 qoi2z\n", "bad page source"},
        {"missing file", "page 4 4 file \"/nonexistent/x.png\"\n", "cannot read page file"},
        {"bad base64", "page 4 4 data \"@@@\"\n", "not base64"},
        {"short entry", "entry 0 1 2\n", "'entry' takes a page"},
        {"entry field out of range", "entry 0 70000 0 0 0 0 0 0 0 0 0\n", "bad entry field"},
        {"group without name", "group\n", "'group' takes a name"},
        {"bad group field", "group \"g\" colour 3\n", "bad group field"},
        {"embedded entry missing", "embedded \"x\" entry 4\n", "no entry 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out;
        std::vector<GameBuilderError> errors;
        ASSERT_FALSE(GameBuilder_Build("\n" + row.text, out, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].line, 2);
        EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    }
}

TEST(GameBuilderTexturesTest, DamagedChunksNeverCrashTheDump)
{
    const std::vector<uint8_t> file = GameBuilderTexturesBuild(kPages);
    // Subtracting 8 starts at TPAG's own tag and size, so chunk headers get damaged too; the bytes
    // before TPAG stay whole.
    const size_t from = GameBuilderTexturesChunk(file, "TPAG") - 8;
    for (size_t at = from; at < file.size(); ++at) {
        // Three masks for each byte: the low bit, the high bit, and all eight bits.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> bad = file;
            bad[at] ^= flip;
            std::string out, error;
            // A damaged file either dumps to text that rebuilds exactly those damaged bytes, or is
            // refused with a non-empty error message.
            if (GameBuilder_Dump(bad.data(), bad.size(), out, error))
                EXPECT_EQ(GameBuilderTexturesBuild(out), bad) << at;
            else
                EXPECT_FALSE(error.empty()) << at;
        }
    }
}

}  // namespace

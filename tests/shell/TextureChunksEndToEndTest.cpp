// TXTR and TPAG through the real loader passes on games made by the game
// builder: embedded and external pages become texture records, entries are
// remapped from page numbers to texture ids, and damaged chunks end the load
// with a clear error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/MemoryManager.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "shell/RunnerTestSupport.h"
#include "vm/GameFileTestSupport.h"

namespace {

using game_test::Build;
using game_test::Put;
using game_test::U32;

// Fixture for the texture loader tests. The table is reset after the base setup and textures are
// shut down before the base teardown, so the page ids in each test start again at 0, which the id
// checks below expect.
class TextureChunksTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        GR_Texture_ResetTable();
    }
    void TearDown() override
    {
        GR_Texture_Shutdown();
        RunnerPassTest::TearDown();
    }
    // Runs the runner's loader passes on the file image with a script callback that does nothing,
    // returning whether the load succeeded and filling out with the runner's output.
    bool Load(std::vector<uint8_t>& f, std::string* out)
    {
        return LoadPasses(f, "kiln_test_nothing", [](RValue&, CInstance*, CInstance*, int, RValue*) {}, out);
    }
};

// Three pages: a 4 x 2 embedded PNG with mips, flags 1 and group index 3, a 1000 x 500 external
// page with index 2, and a 2 x 2 raw page. Each entry's first number is its page, and the third
// entry names page 7, which does not exist.
const char* const kPages =
    "page 4 2 mip 1 flags 1 index 3 png fill 0xFF8000FF\n"
    "page 1000 500 index 2 external\n"
    "page 2 2 raw fill 0x11223344\n"
    "entry 0 1 1 2 1 0 0 2 1 4 2\n"
    "entry 1 0 0 1000 500 0 0 1000 500 1000 500\n"
    "entry 7 0 0 1 1 0 0 1 1 1 1\n";

// Walks the chunk records after the file's 8-byte header; each record is a 4-byte tag, a 4-byte
// length and its body. A record at 8 with length 100 puts the next one at 116. Returns the
// record's start, or 0 after a test failure if the tag is absent.
size_t TextureChunksRecordOf(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + U32(f, at + 4))
        if (memcmp(&f[at], tag, 4) == 0)
            return at;
    ADD_FAILURE() << "no chunk " << tag;
    return 0;
}

TEST_F(TextureChunksTest, PagesBecomeTexturesAndEntriesNameTheirIds)
{
    std::vector<uint8_t> f = Build(std::string("header\nend\n") + kPages);
    std::string out;
    ASSERT_TRUE(Load(f, &out)) << out;
    ASSERT_EQ(TXTR_PageCount(), 3);
    const int ids[3] = {TXTR_PageTextureId(0), TXTR_PageTextureId(1), TXTR_PageTextureId(2)};
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);

    const CTexture* png = GR_Texture_GetRecord(ids[0]);
    ASSERT_NE(png, nullptr);
    ASSERT_NE(png->platform, nullptr);
    EXPECT_EQ(png->width, 4);
    EXPECT_EQ(png->height, 2);
    EXPECT_EQ(png->pageIndex, 0);
    EXPECT_EQ(png->indexInGroup, 3);
    EXPECT_EQ(png->pageWord, 1u);
    EXPECT_NE(png->platform->flags & PTF_PageWantsMips, 0u);
    EXPECT_EQ(png->platform->flags & PTF_NoScale, 0u);
    // The page decodes from its place in the file image to its fill.
    uint8_t* px = PlatformTexture_ReadPixels(png->platform, 0, 0, 4, 2);
    ASSERT_NE(px, nullptr);
    // The 4 x 2 page holds 8 pixels, and each one reads back as the bytes of the fill 0xFF8000FF,
    // from its high byte down.
    for (int p = 0; p < 8; p++)
        EXPECT_EQ((std::vector<int>{px[p * 4], px[p * 4 + 1], px[p * 4 + 2], px[p * 4 + 3]}),
                  (std::vector<int>{0xFF, 0x80, 0x00, 0xFF}));
    // The pixel buffer belongs to the caller and is released with the runner's allocator.
    KILN_FREE(px);

    const CTexture* external = GR_Texture_GetRecord(ids[1]);
    ASSERT_NE(external, nullptr);
    EXPECT_EQ(external->platform, nullptr);
    EXPECT_EQ(external->width, 1000);
    EXPECT_EQ(external->textureWidth, 1000);
    EXPECT_EQ(external->indexInGroup, 2);
    EXPECT_NE(GR_Texture_GetRecord(ids[2])->platform->flags & PTF_NoScale, 0u) << "flags bit 0 clear: not scaled";

    // Entries: page numbers became texture ids; one naming no page is left.
    ASSERT_EQ(TPAG_Count(), 3);
    EXPECT_EQ(TPAG_Entry(0)->textureId, ids[0]);
    EXPECT_EQ(TPAG_Entry(1)->textureId, ids[1]);
    // An entry whose number names no page keeps that number, and the load still succeeds after
    // writing this line to the output.
    EXPECT_EQ(TPAG_Entry(2)->textureId, 7);
    EXPECT_NE(out.find("what!!!!\n"), std::string::npos) << out;
    EXPECT_EQ(TPAG_Entry(0)->cropWidth, 2);
    EXPECT_EQ(TPAG_Entry(0)->frameWidth, 4);

    // Only real entries pass as entries; other large numbers do not.
    const auto at = int64_t(reinterpret_cast<uintptr_t>(TPAG_Entry(0)));
    // Only the exact address of a loaded entry is taken as an entry, so one byte past it or a
    // small number gives null.
    EXPECT_EQ(TPageEntry_FromValue(at), TPAG_Entry(0));
    EXPECT_EQ(TPageEntry_FromValue(at + 1), nullptr);
    EXPECT_EQ(TPageEntry_FromValue(0x5000), nullptr);
    // A value that is not an entry is taken as a texture id, and one with no record gives a UV
    // width of 1.
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(at + 1), 1.0f);
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(at), 1.0f);  // 4 wide on a 4-wide texture
}

TEST_F(TextureChunksTest, RunTimeIdsAreReusedAndPageIdsKept)
{
    std::vector<uint8_t> f = Build(std::string("header\nend\n") + kPages);
    std::string out;
    ASSERT_TRUE(Load(f, &out)) << out;
    // A 1000-wide image on a 1024-wide texture covers 1000/1024 of it, by id
    // and through an entry the runner made.
    const int a = GR_Texture_Wrap(PlatformTexture_Create(1024, 4, 0, 0, 6), 1000, 4);
    const int b = GR_Texture_Wrap(PlatformTexture_Create(8, 8, 0, 0, 6), 8, 8);
    // The three pages hold ids 0 to 2, so textures made at run time start at 3.
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(a), 1000.0f / 1024.0f);
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(-1), 1.0f);
    TPageEntry made{};
    made.textureId = int16_t(a);
    // Registering lets the stack entry's address pass as an entry. It is unregistered before it
    // goes out of scope.
    TPageEntry_RegisterRunnerMade(&made);
    EXPECT_FLOAT_EQ(GR_Texture_GetUVWidth(int64_t(reinterpret_cast<uintptr_t>(&made))), 1000.0f / 1024.0f);
    TPageEntry_Unregister(&made);

    GR_Texture_Free(b);
    GR_Texture_Free(a);
    EXPECT_EQ(GR_Texture_GetRecord(a), nullptr);
    // With 3 and 4 both free, the lowest is handed out first.
    EXPECT_EQ(GR_Texture_Wrap(nullptr, 1, 1), a) << "lowest free id first";
    EXPECT_EQ(GR_Texture_Wrap(nullptr, 1, 1), b);

    // A page's texture is freed but its id stays in use.
    int unloadedGroup = -2;
    // The hook lambda captures nothing, so it reaches the local through this static.
    static int* seen;
    seen = &unloadedGroup;
    g_TextureGroupUnloadedHook = [](int group) { *seen = group; };
    // Freeing a page's texture drops its platform texture but keeps the record, and it reports the
    // page's group to the hook.
    GR_Texture_GetRecord(0)->group = 5;
    GR_Texture_Free(0);
    g_TextureGroupUnloadedHook = nullptr;
    ASSERT_NE(GR_Texture_GetRecord(0), nullptr);
    EXPECT_EQ(GR_Texture_GetRecord(0)->platform, nullptr);
    EXPECT_EQ(unloadedGroup, 5);
    // Ids 3 and 4 are in use again and id 0 is kept, so the next free id is 5.
    EXPECT_EQ(GR_Texture_Wrap(nullptr, 1, 1), 5);
}

// Group texture lists and embedded image names as the loader builds them from the builder's group
// and embedded lines.
TEST_F(TextureChunksTest, GroupsAndEmbeddedImagesFromTheBuilder)
{
    std::vector<uint8_t> f = Build(std::string("header\nend\n") + kPages +
                                   "group \"level1\" dir \"tex\" ext \".png\" type 1 textures 1 9\n"
                                   "group \"__VX__ui\" type 2 textures 2\n"
                                   "embedded \"a fallbacktexture\" entry 0\n");
    std::string out;
    ASSERT_TRUE(Load(f, &out)) << out;
    ASSERT_EQ(TextureGroup_Count(), 2);
    const TextureGroup* level1 = TextureGroup_Get(0);
    EXPECT_STREQ(level1->name, "level1");
    EXPECT_STREQ(level1->directory, "tex");
    ASSERT_EQ(level1->textureCount, 2);
    EXPECT_EQ(level1->textureIds[0], TXTR_PageTextureId(1)) << "page numbers become texture ids";
    EXPECT_EQ(level1->textureIds[1], 9) << "a number that names no page stays";
    EXPECT_EQ(GR_Texture_GetRecord(TXTR_PageTextureId(1))->group, 0);
    EXPECT_EQ(GR_Texture_GetRecord(TXTR_PageTextureId(2))->onDemand, 1);
    char name[64];
    TextureGroup_FileName(TXTR_PageTextureId(1), name, sizeof name);
    // Made from the group's directory, its name, the page's group index 2 and the extension.
    EXPECT_STREQ(name, "tex/level1_2.png");
    EXPECT_EQ(EmbeddedImage_Fallback(), TPAG_Entry(0));
    // Only the call with true finds the entry from the part of the embedded name given.
    EXPECT_EQ(EmbeddedImage_Find("fallback", true), TPAG_Entry(0));
    EXPECT_EQ(EmbeddedImage_Find("fallback", false), nullptr);
}

TEST_F(TextureChunksTest, DamagedChunksEndTheLoadWithAClearError)
{
    const std::vector<uint8_t> good = Build(std::string("header\nend\n") + kPages);
    // Adding 8 skips each record's tag and length to reach its body.
    const size_t tpag = TextureChunksRecordOf(good, "TPAG") + 8, txtr = TextureChunksRecordOf(good, "TXTR") + 8;
    // The TXTR body's second word is where the first page record starts; the cases below damage
    // fields of that record.
    const uint32_t firstPage = U32(good, txtr + 4);
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"page count past the chunk", txtr, 0x40000000, "cannot hold"},
        {"page record past the file", txtr + 4, uint32_t(good.size() - 10), "lies outside the file"},
        {"page data past the file", firstPage + 8, 0x7FFFFFFF, "lies outside the file"},
        {"page data offset past the file", firstPage + 24, uint32_t(good.size() + 4), "lies outside the file"},
        {"entry count past the chunk", tpag, 1000, "cannot hold"},
        {"entry past the file", tpag + 4, uint32_t(good.size() - 4), "lies outside the file"},
    };
    for (const Case& c : cases) {
        // Each case damages one word of a fresh copy of the good file.
        std::vector<uint8_t> f = good;
        Put(f, c.at, c.value);
        std::string out;
        ExitStatus() = -1;
        g_GameEnding = false;  // each load error is reported afresh
        EXPECT_FALSE(Load(f, &out)) << c.name;
        EXPECT_EQ(ExitStatus(), 1) << c.name;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(TXTR_PageCount(), 0) << c.name << ": nothing is made from a refused chunk";
        // Unloads and clears the textures so the next case starts from an empty table.
        Runner_UnloadGame();
        GR_Texture_Shutdown();
    }
    // Leaves the ending flag clear for the tests that run after this one.
    g_GameEnding = false;
}

}  // namespace

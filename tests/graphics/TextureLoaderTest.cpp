// Texture groups and the texture loader over a game image made here: file
// names of external pages, implicit and explicit loading over frames (what is
// drawn meanwhile is read back by pixels), group load and unload, failed
// files, and the save area's copy winning over the bundle's.
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Thread_Jobs.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_TextureLoader.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"

namespace fs = std::filesystem;

namespace {

// Builds the test's game image as a little-endian byte buffer. Each method appends its data and
// returns the offset where that data starts, and later records store these offsets as links. The
// 16 zero bytes up front keep offset 0 free to mean none.
struct LoaderImage {
    std::vector<uint8_t> b = std::vector<uint8_t>(16, 0);  // offset 0 means none
    uint32_t Str(const std::string& s)
    {
        // The returned offset points at the first character. The string is null-terminated and
        // then padded to 4 bytes. For example, the first call, Str("level1"), returns 16 and
        // leaves the buffer at 24 bytes.
        const auto at = uint32_t(b.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        Align();
        return at;
    }
    uint32_t Words(const std::vector<uint32_t>& w)
    {
        // Aligning first puts every word on a 4-byte boundary. Each value is written low byte
        // first, whatever the host order.
        Align();
        const auto at = uint32_t(b.size());
        for (uint32_t v : w)
            for (int i = 0; i < 4; i++)
                b.push_back(uint8_t(v >> (8 * i)));
        return at;
    }
    uint32_t Bytes(const std::vector<uint8_t>& d)
    {
        Align();
        const auto at = uint32_t(b.size());
        b.insert(b.end(), d.begin(), d.end());
        return at;
    }
    void Align()
    {
        while (b.size() % 4 != 0)
            b.push_back(0);
    }
};

// Builds a 16-byte header followed by w*h copies of the same 4-byte pixel. For 4x4 that is 16 + 64
// = 80 bytes, the size given for page 4 and for the save-area file.
std::vector<uint8_t> Raw(uint32_t w, uint32_t h, uint32_t rgba)
{
    std::vector<uint8_t> d(16 + size_t(w) * h * 4);
    const uint32_t header[4] = {0x20574152, w, h, 0};
    std::memcpy(d.data(), header, 16);
    for (size_t i = 0; i < size_t(w) * h; i++)
        std::memcpy(d.data() + 16 + 4 * i, &rgba, 4);
    return d;
}

// Encodes an opaque, single-colour RGBA PNG in memory using libpng's simplified write API.
std::vector<uint8_t> Png(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        px[i * 4] = r;
        px[i * 4 + 1] = g;
        px[i * 4 + 2] = b;
        px[i * 4 + 3] = 255;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer, libpng only reports the byte count it needs in size.
    png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
    // Trims the buffer to the count the real write left in size.
    out.resize(size);
    return out;
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& d)
{
    // Creates the parent directories so that nested paths such as assets/tex/... can be written.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// Groups: 0 "level1" (dir "tex", ".png", external by group) pages 0 and 1;
// 1 "level0" (in the file) page 4; 2 "__VX__ui" (no dir, external) page 3.
// Page 2 is in no group. Entry 0 shows page 0; entry 1 is the fallback image
// on page 4 (red).
class TextureLoaderTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_Texture_ResetTable();
        TextureLoadManager_Init();
        // The directory name includes the process id, so separate test processes do not share
        // files. It is removed first to drop leftovers from an earlier run.
        dir_ = fs::temp_directory_path() / ("kiln_texload_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "assets");
        Bundle_SetRoot((dir_ / "assets/").c_str());
        // HOME and the game name source are set before SaveArea_ResetRoot, so the root it
        // recomputes sees both.
        setenv("HOME", dir_.c_str(), 1);
        SaveArea_SetGameNameSource([] { return "kilntex"; });
        SaveArea_ResetRoot();

        LoaderImage im;
        const uint32_t level1 = im.Str("level1"), tex = im.Str("tex"), png = im.Str(".png"),
                       level0 = im.Str("level0"), ui = im.Str("__VX__ui"), fallbackName = im.Str("fallbacktexture");
        // A page list is a count followed by page indices, so {2, 0, 1} means the two pages 0 and
        // 1.
        const uint32_t list0 = im.Words({2, 0, 1}), list1 = im.Words({1, 4}), list2 = im.Words({1, 3});
        // The group records follow the layout {name, directory, extension, flag, page list, four
        // zero words}. A directory of 0 means none. Group 1 has flag 0, matching the in-file
        // group.
        const uint32_t g0 = im.Words({level1, tex, png, 1, list0, 0, 0, 0, 0});
        const uint32_t g1 = im.Words({level0, 0, png, 0, list1, 0, 0, 0, 0});
        const uint32_t g2 = im.Words({ui, 0, png, 1, list2, 0, 0, 0, 0});
        const uint32_t rawAt = im.Bytes(Raw(4, 4, RGBA(255, 0, 0, 255)));
        // The page record layout is {1, 0, size, w, h, index, dataAt}. The index shows up in the
        // file name, so p0 with index 2 becomes level1_2.png.
        auto page = [&](uint32_t w, uint32_t h, uint32_t index, uint32_t dataAt, uint32_t size) {
            return im.Words({1, 0, size, w, h, index, dataAt});
        };
        // Only p4 carries data inside the image: rawAt with 80 bytes. Every other page has dataAt
        // 0 and is read from a file.
        const uint32_t p0 = page(4, 4, 2, 0, 0), p1 = page(4, 4, 3, 0, 0), p2 = page(4, 4, 0, 0, 0),
                       p3 = page(4, 4, 0, 0, 0), p4 = page(4, 4, 0, rawAt, 16 + 64);
        // Entries: {x y w h xoff yoff cropw croph framew frameh page}.
        const uint32_t e0 = im.Words({0, 4 | (4u << 16), 0, 4 | (4u << 16), 4 | (4u << 16), 0});
        // Each word holding 4 | (4u << 16) packs two 16-bit values. The last word selects the
        // page: 0 for e0 and 4 (red) for e1.
        const uint32_t e1 = im.Words({0, 4 | (4u << 16), 0, 4 | (4u << 16), 4 | (4u << 16), 4});
        // The byte sizes passed in the ASSERTs below are word counts times 4: for example, 5 words
        // give 20.
        const uint32_t tgin = im.Words({1, 3, g0, g1, g2});
        const uint32_t txtr = im.Words({5, p0, p1, p2, p3, p4});
        const uint32_t tpag = im.Words({2, e0, e1});
        const uint32_t embi = im.Words({1, 1, fallbackName, e1});
        image_ = im.b;
        // The chunks are loaded from image_'s buffer, which lives as long as the fixture. image_
        // must not be resized after this point.
        uint8_t* b = image_.data();
        ASSERT_TRUE(TGIN_Load(b + tgin, 20, b, image_.size()));
        ASSERT_TRUE(TPAG_Load(b + tpag, 12, b, image_.size()));
        ASSERT_TRUE(EMBI_Load(b + embi, 16, b, image_.size()));
        ASSERT_TRUE(TXTR_Load(b + txtr, 24, b, image_.size()));
        // Page 0 is a green PNG, page 1 is raw blue, the groupless page 2 is raw with value 1, and
        // page 3 is raw with value 9. Distinct colours tell the tests which copy was drawn.
        WriteFile(dir_ / "assets/tex/level1_2.png", Png(4, 4, 0, 255, 0));
        WriteFile(dir_ / "assets/tex/level1_3.png", Raw(4, 4, RGBA(0, 0, 255, 255)));
        WriteFile(dir_ / "assets/texture_2.vxtex", Raw(4, 4, RGBA(1, 1, 1, 255)));
        // The bundle is read by lower-case names.
        WriteFile(dir_ / "assets/__vx__ui_0.png", Raw(4, 4, RGBA(9, 9, 9, 255)));
        jobs_ = new JobManager;
        JobManager_Init(jobs_);
        // Three workers are started before threading is enabled on the loader.
        Jobs_Init(jobs_, 3);
        Jobs_Start(jobs_);
        TextureLoadManager_EnableThreading(jobs_);
    }
    void TearDown() override
    {
        // The loader is cleared while the job manager still exists. Threading is then disabled,
        // and global state is restored for later tests.
        TextureLoadManager_Clear();
        JobManager_Destroy(jobs_);
        delete jobs_;
        TextureLoadManager_EnableThreading(nullptr);
        GR_Batch_Flush();
        GR_Texture_Shutdown();
        Bundle_SetRoot("assets/");
        SaveArea_SetGameNameSource(nullptr);
        SaveArea_ResetRoot();
        fs::remove_all(dir_);
        GraphicsTest::TearDown();
    }
    // Maps a page index to its texture id.
    int Page(int n) { return TXTR_PageTextureId(n); }
    // Draws entry 0 over the window and reads its middle.
    Rgba DrawEntry0()
    {
        // The clear is opaque black, so a pixel the quad misses reads as black.
        GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
        SetWindowView();
        // Entry 0 is 4x4; drawn at 0,0 with scale 4, it covers 0..16, so pixel (8,8) lies inside
        // it.
        TPageEntry_DrawExt(TPAG_Entry(0), 0xFFFFFF, 0, 0, 0, 0, 4, 4, 0, 1);
        GR_Batch_Flush();
        return WindowPixel(8, 8);
    }

    fs::path dir_;
    std::vector<uint8_t> image_;
    JobManager* jobs_ = nullptr;
};

// The expected names show the form directory/group_index + extension, and a groupless page as
// texture_2.vxtex. Status 2 means loaded and 0 not loaded. Index 7 answers -1 because only 3
// groups exist.
TEST_F(TextureLoaderTest, ExternalFileNames)
{
    char name[260];
    TextureGroup_FileName(Page(0), name, sizeof name);
    EXPECT_STREQ(name, "tex/level1_2.png");
    TextureGroup_FileName(Page(2), name, sizeof name);
    EXPECT_STREQ(name, "texture_2.vxtex");
    TextureGroup_Get(0)->directory = "";
    TextureGroup_FileName(Page(0), name, sizeof name);
    EXPECT_STREQ(name, "level1_2.png");
    EXPECT_EQ(GR_Texture_GetRecord(Page(3))->onDemand, 1) << "internal group";
    EXPECT_EQ(GR_Texture_GetRecord(Page(0))->group, 0);
    EXPECT_EQ(TextureGroup_GetStatus(1), 2) << "in-file group starts loaded";
    EXPECT_EQ(TextureGroup_GetStatus(0), 0);
    EXPECT_EQ(TextureGroup_GetStatus(7), -1);
}

TEST_F(TextureLoaderTest, ImplicitModeMakesOneGroupRequestAndDrawsTheFallbackMeanwhile)
{
    ASSERT_NE(EmbeddedImage_Fallback(), nullptr);
    int frames = 0;
    // The first draw of the unloaded page starts the group request and shows fallback entry 1,
    // which is red.
    Rgba seen = DrawEntry0();
    EXPECT_EQ(seen, (Rgba{255, 0, 0, 255})) << "fallback while loading";
    EXPECT_EQ(TextureLoadManager_PendingGroupRequests(), 1);
    EXPECT_EQ(TextureGroup_GetStatus(0), 1);
    // The 200-frame cap with 1 ms sleeps makes a stalled load fail here instead of hanging the
    // test.
    while (frames < 200 && TextureGroup_GetStatus(0) < 2) {
        TextureLoadManager_Update();
        seen = DrawEntry0();
        EXPECT_EQ(TextureLoadManager_PendingGroupRequests() <= 1, true) << "never one request per frame";
        if (TextureGroup_GetStatus(0) < 2) {
            EXPECT_EQ(seen, (Rgba{255, 0, 0, 255})) << "frame " << frames;
        }
        frames++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(TextureGroup_GetStatus(0), 2) << "after " << frames << " frames";
    // More than one frame shows that the load advances across several Update calls.
    EXPECT_GT(frames, 1) << "one step a frame";
    EXPECT_EQ(DrawEntry0(), (Rgba{0, 255, 0, 255})) << "the page itself once loaded";
    EXPECT_EQ(GR_Texture_GetRecord(Page(0))->borrowed, 0);
    // Loading a loaded group answers false.
    EXPECT_FALSE(TextureLoadManager_LoadGroup(0, false, false));
}

TEST_F(TextureLoaderTest, PagesDecodedOnTheWorkersAreHalvedAtTextureScaleTwo)
{
    // The scale is set before the first draw so that worker decoding sees it. It is reset before
    // the ASSERTs so a failure cannot leave it at 2 for later tests.
    g_TextureScale = 2;
    DrawEntry0();  // starts the group's load; page 0 is a PNG decoded on a worker
    for (int frames = 0; frames < 200 && TextureGroup_GetStatus(0) < 2; frames++) {
        TextureLoadManager_Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_TextureScale = 1;
    ASSERT_GE(TextureGroup_GetStatus(0), 2);
    const CTexture* r = GR_Texture_GetRecord(Page(0));
    ASSERT_NE(r->platform, nullptr);
    // The 4-pixel page gives a 2-pixel GL texture.
    EXPECT_EQ(r->platform->width, 2) << "the GL copy is halved";
    EXPECT_EQ(r->width, 4) << "the image keeps its size";
    EXPECT_EQ(DrawEntry0(), (Rgba{0, 255, 0, 255}));
}

TEST_F(TextureLoaderTest, ExplicitModeLoadsOnlyInternalGroups)
{
    TextureLoadManager_SetMode(true, false, -1);
    // Page 0's external group is not loaded in explicit mode and no request is queued. Page 3's
    // group loads at once.
    EXPECT_FALSE(TextureLoadManager_EnsureTexture(Page(0), false, false, true, true));
    EXPECT_EQ(TextureLoadManager_PendingGroupRequests(), 0);
    EXPECT_EQ(GR_Texture_GetRecord(Page(0))->platform, nullptr);
    EXPECT_TRUE(TextureLoadManager_EnsureTexture(Page(3), false, false, true, true));
    EXPECT_NE(GR_Texture_GetRecord(Page(3))->platform, nullptr);
    EXPECT_GE(TextureGroup_GetStatus(2), 2);
}

TEST_F(TextureLoaderTest, GroupLoadUnloadAndFailures)
{
    // Synchronous: every page read now; the group becomes loaded.
    EXPECT_TRUE(TextureLoadManager_LoadGroup(0, false, false));
    EXPECT_EQ(GR_Texture_GetRecord(Page(1))->width, 4);
    // Captures the printed messages of the two refused calls, checked below.
    CaptureStdout capture;
    // Group 1 is the in-file group and refuses to unload.
    EXPECT_FALSE(TextureLoadManager_UnloadGroup(1));
    EXPECT_FALSE(TextureLoadManager_LoadGroup(9, false, false));
    const std::string printed = capture.Finish();
    EXPECT_NE(printed.find("TextureLoadManager::UnloadGroup(): Texture group level0 is in WAD and can't be unloaded\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Texture group with index 9 not found"), std::string::npos);
    EXPECT_TRUE(TextureLoadManager_UnloadGroup(0));
    EXPECT_EQ(GR_Texture_GetRecord(Page(0))->platform, nullptr);
    EXPECT_EQ(TextureGroup_GetStatus(0), 0);

    // A missing file: the synchronous load ends as failed instead of waiting,
    // and the texture is not read again on every lookup.
    fs::remove(dir_ / "assets/tex/level1_3.png");
    EXPECT_FALSE(TextureLoadManager_LoadGroup(0, false, false));
    EXPECT_TRUE(TextureGroup_Get(0)->failed);
    EXPECT_EQ(GR_Texture_GetRecord(Page(1))->loadError, -1);
    const int status = TextureGroup_GetStatus(0);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    // With loadError at -1, the lookup answers false and queues nothing.
    EXPECT_FALSE(TextureLoadManager_EnsureTexture(Page(1), false, false, false, false));
    EXPECT_EQ(TextureLoadManager_PendingTextureRequests(), 0);
}

TEST_F(TextureLoaderTest, TheSaveAreaCopyWins)
{
    // The bundle copy of texture_2.vxtex holds value 1 and the save-area copy holds 7. Reading
    // back 7 shows which copy won.
    ASSERT_TRUE(SaveArea_WriteFile("texture_2.vxtex", Raw(4, 4, RGBA(7, 7, 7, 255)).data(), 16 + 64));
    ASSERT_TRUE(TextureLoadManager_EnsureTexture(Page(2), false, false, true, false));
    // Reads one pixel from the platform texture. The returned buffer is released with KILN_FREE.
    uint8_t* px = PlatformTexture_ReadPixels(GR_Texture_GetRecord(Page(2))->platform, 0, 0, 1, 1);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px[0], 7);
    KILN_FREE(px);
}

TEST_F(TextureLoaderTest, DamagedGroupAndImageChunksAreRefused)
{
    // The chunks below point into this 64-byte zero image. Offset 60 leaves only 4 bytes, too few
    // for a record. A count of 1000 cannot fit in an 8-byte chunk.
    std::vector<uint8_t> im(64, 0);
    const uint32_t badVersion[2] = {2, 0};
    EXPECT_FALSE(TGIN_Load(reinterpret_cast<const uint8_t*>(badVersion), 8, im.data(), im.size()));
    const uint32_t pastEnd[3] = {1, 1, 60};
    EXPECT_FALSE(TGIN_Load(reinterpret_cast<const uint8_t*>(pastEnd), 12, im.data(), im.size()));
    const uint32_t tooMany[2] = {1, 1000};
    EXPECT_FALSE(TGIN_Load(reinterpret_cast<const uint8_t*>(tooMany), 8, im.data(), im.size()));
    const uint32_t embiVersion[2] = {2, 0};
    EXPECT_FALSE(EMBI_Load(reinterpret_cast<const uint8_t*>(embiVersion), 8, im.data(), im.size()));
    const uint32_t embiEntry[4] = {1, 1, 0, 60};
    EXPECT_FALSE(EMBI_Load(reinterpret_cast<const uint8_t*>(embiEntry), 16, im.data(), im.size()));
    // SetUp's 3 groups remain, so the refused loads changed nothing.
    EXPECT_EQ(TextureGroup_Count(), 3) << "a refused chunk changes nothing";
}

}  // namespace

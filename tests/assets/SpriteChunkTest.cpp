// The SPRT chunk through the real loader: the entry's words in both forms and
// both layouts of the header, stored masks, the cull radius, the skeleton
// body's framed error, the name map, and chunks that do not fit the file.
#include <cstring>
#include <unordered_map>

#include "SpriteTestSupport.h"
#include "assets/Sprite_NineSlice.h"
#include "GameBuilder_Format.h"
#include "foundation/Support_Hashes.h"

namespace sprite_test {
namespace {

TEST_F(SpriteTest, EntryWordsBecomeTheSprite)
{
    ASSERT_TRUE(LoadSprites("sprite box\n size 32 16\n bbox 1 10 20 2\n collision 0\n frame 0\nend\n"
                            "sprite-empty\n"
                            "sprite exact\n size 8 8\n collision 1\n frame 0\nend\n"
                            "sprite rotated\n size 64 48\n collision 2\n frame 0\nend\n"
                            "sprite v1\n size 8 8\n extended 1 0\n speed 15 1\n frame 0 1\nend\n"
                            "sprite v2\n size 8 8\n extended 2 0\n speed 12 0\n sequence 8\n frame 0\nend\n"))
        << log_;
    const CSprite* box = GetSprite(0);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->bboxLeft, 1);
    EXPECT_EQ(box->bboxTop, 2);
    EXPECT_EQ(box->bboxRight, 10);
    EXPECT_EQ(box->bboxBottom, 20);
    EXPECT_FALSE(box->precise);
    EXPECT_FALSE(box->rotatedBounds);
    EXPECT_EQ(GetSprite(1), nullptr);
    EXPECT_STREQ(Sprite_GetName(1), "<undefined>");
    EXPECT_TRUE(GetSprite(2)->precise);
    EXPECT_FALSE(GetSprite(2)->rotatedBounds);
    EXPECT_FALSE(GetSprite(3)->precise);
    EXPECT_TRUE(GetSprite(3)->rotatedBounds);
    EXPECT_EQ(GetSprite(3)->cullRadius, 80);  // ceil(sqrt(64^2 + 48^2))
    const CSprite* v1 = GetSprite(4);
    EXPECT_EQ(v1->playbackSpeed, 15.0f);
    EXPECT_EQ(v1->speedType, 1);
    EXPECT_EQ(v1->frameCount, 2);
    EXPECT_EQ(v1->sequenceOffset, 0u);
    EXPECT_EQ(GetSprite(5)->sequenceOffset, 8u);
    EXPECT_EQ(GetSprite(5)->playbackSpeed, 12.0f);
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_EQ(GetSprite(i)->index, i);
        EXPECT_EQ(Sprite_Find(GetSprite(i)->name), i);
    }
    EXPECT_EQ(Sprite_Find("rotated"), 3);
    EXPECT_EQ(Sprite_Find("absent"), -1);
    // Frames point at the entries in place.
    EXPECT_TRUE(TPageEntry_IsKnown(box->frames[0]));
}

// Without the layer model the words after the kind word are not read: the
// body starts there, so speed and sequence keep their defaults.
TEST_F(SpriteTest, OlderFilesIgnoreTheExtendedWords)
{
    ASSERT_TRUE(LoadSprites("sprite v2\n size 8 8\n extended 2 0\n speed 12 1\n sequence 8\nend\n", 1)) << log_;
    const CSprite* s = GetSprite(0);
    EXPECT_EQ(s->playbackSpeed, 30.0f);
    EXPECT_EQ(s->speedType, 0);
    EXPECT_EQ(s->sequenceOffset, 0u);
    EXPECT_EQ(s->frameCount, 0);  // the extended form has no count word there
}

TEST_F(SpriteTest, StoredMasksAreSeparateOnlyWhenThereIsOnePerFrame)
{
    auto column = [](int c) { return [c](int x, int) { return x == c; }; };
    ASSERT_TRUE(LoadSprites("sprite two\n size 8 8\n collision 1\n frame 0 1\n" + MaskRows(8, 8, column(0)) +
                            MaskRows(8, 8, column(5)) + "end\n" +
                            "sprite shared\n size 8 8\n collision 1\n frame 0 1 2\n" + MaskRows(8, 8, column(3)) +
                            MaskRows(8, 8, column(6)) + "end\n"))
        << log_;
    const CSprite* two = GetSprite(0);
    EXPECT_TRUE(two->separateMasks);
    EXPECT_TRUE(Bit(two, 0, 0, 4));
    EXPECT_TRUE(Bit(two, 1, 5, 4));
    EXPECT_FALSE(Bit(two, 1, 0, 4));
    EXPECT_TRUE(Bit(two, 3, 5, 4));  // frame 3 wraps to mask 1
    const CSprite* shared = GetSprite(1);
    EXPECT_FALSE(shared->separateMasks);
    for (int frame : {0, 1, 2}) {
        EXPECT_TRUE(Bit(shared, frame, 3, 2)) << frame;
        EXPECT_FALSE(Bit(shared, frame, 6, 2)) << frame;
    }
}

TEST_F(SpriteTest, NineSliceBlockIsRead)
{
    ASSERT_TRUE(LoadSprites("sprite panel\n size 32 32\n bbox 0 31 31 0\n extended 3 0\n nineslice 4 5 6 7 1 0 1 2 "
                            "0 1\n frame 0\nend\n"))
        << log_;
    const CSprite* s = GetSprite(0);
    ASSERT_NE(s->NineSlice(), nullptr);
    EXPECT_EQ(s->NineSlice()->left, 4);
    EXPECT_EQ(s->NineSlice()->bottom, 7);
    EXPECT_TRUE(s->NineSlice()->enabled);
    EXPECT_EQ(s->NineSlice()->tileMode[2], 2);
    EXPECT_TRUE(s->nineSlice);
}

// A skeleton body is framed and checked; texts the kit cannot read leave the
// skeleton invalid, the framed error names the kit's reason and loading goes on.
TEST_F(SpriteTest, SkeletonBodyPrintsTheFramedErrorAndLoadingGoesOn)
{
    // version 2, unused, json 4, atlas 4, one page {1, 1, 4 bytes}, then the texts and the page.
    std::vector<uint8_t> body;
    for (uint32_t w : {2u, 0u, 4u, 4u, 1u})
        for (int k = 0; k < 4; ++k)
            body.push_back(uint8_t(w >> (8 * k)));
    body.insert(body.end(), 8, 'x');
    for (uint32_t w : {1u, 1u, 4u, 0xFFFFFFFFu})
        for (int k = 0; k < 4; ++k)
            body.push_back(uint8_t(w >> (8 * k)));
    const std::string b64 = GameBase64_Encode(std::string(body.begin(), body.end()));
    ASSERT_TRUE(LoadSprites("sprite bones\n size 8 8\n extended 2 2\n body \"" + b64 + "\"\nend\n"
                            "sprite after\n size 8 8\n frame 0\nend\n"))
        << log_;
    const std::string bar(77, '!');
    const std::string framed = bar + "\n" + bar + "\nSkeleton Error Detected: bones - bad skeleton JSON";
    EXPECT_NE(log_.find(framed), std::string::npos) << log_;
    EXPECT_EQ(GetSprite(0)->kind, 2);
    EXPECT_EQ(GetSprite(0)->frameCount, 0x7FFFFFFF);
    EXPECT_NE(GetSprite(1), nullptr);
}

// Every offset, count and size is checked against the file: a chunk that does
// not fit ends the load with a clear error instead of reading past the file.
TEST_F(SpriteTest, DamagedChunksEndTheLoad)
{
    const std::string good = "sprite s\n size 8 8\n collision 1\n frame 0\n" +
                             MaskRows(8, 8, [](int x, int) { return x == 1; }) + "end\n";
    struct Case {
        const char* name;
        // Patches the built file: the entry's file offset is given.
        void (*patch)(std::vector<uint8_t>& f, size_t sprt, size_t entry);
        const char* error;
    } cases[] = {
        {"count past the chunk", [](std::vector<uint8_t>& f, size_t sprt, size_t) { Put(f, sprt, 1000); },
         "cannot hold 1000 sprite offsets"},
        {"entry outside the file", [](std::vector<uint8_t>& f, size_t sprt, size_t) { Put(f, sprt + 4, 0x7FFFFFF0); },
         "lies outside the file"},
        {"name outside the file", [](std::vector<uint8_t>& f, size_t, size_t e) { Put(f, e, 0x7FFFFFF0); },
         "does not lie inside the file"},
        {"frame that is no page entry", [](std::vector<uint8_t>& f, size_t, size_t e) { Put(f, e + 60, uint32_t(e)); },
         "is not a texture-page entry"},
        {"mask count past the file", [](std::vector<uint8_t>& f, size_t, size_t e) { Put(f, e + 64, 0x10000000); },
         "do not fit the file"},
        {"frames past the file", [](std::vector<uint8_t>& f, size_t, size_t e) { Put(f, e + 56, 0x40000000); },
         "do not fit the file"},
        {"negative size", [](std::vector<uint8_t>& f, size_t, size_t e) { Put(f, e + 4, 0xFFFFFFF0); },
         "negative size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build("header\n version 17\n major 2\nend\npage 64 64 png fill 0xFF0000FF\n"
                                      "entry 0 0 0 8 8 0 0 8 8 8 8\n" + good,
                                      file_, errors));
        const size_t sprt = ChunkAt("SPRT");
        ASSERT_NE(sprt, 0u);
        uint32_t entry;
        memcpy(&entry, file_.data() + sprt + 4, 4);
        c.patch(file_, sprt, entry);
        EXPECT_FALSE(LoadFile());
        EXPECT_NE(std::string(Sprite_LoadError()).find(c.error), std::string::npos) << Sprite_LoadError();
        Sprite_End();
        Runner_UnloadGame();
        ExitStatus() = -1;
    }
}

// The name map compares names, not only their 31-bit hashes.
TEST_F(SpriteTest, NamesWithCollidingHashesAreBothFound)
{
    std::string a, b;
    std::unordered_map<uint32_t, std::string> seen;
    for (uint32_t k = 0; a.empty(); ++k) {
        const std::string name = "s" + std::to_string(k);
        const uint32_t h = Hash_String(name.c_str()) & 0x7FFFFFFFu;
        auto [it, fresh] = seen.emplace(h, name);
        if (!fresh) {
            a = it->second;
            b = name;
        }
    }
    ASSERT_TRUE(LoadSprites("sprite " + a + "\n size 8 8\nend\nsprite " + b + "\n size 8 8\nend\n")) << log_;
    EXPECT_EQ(Sprite_Find(a.c_str()), 0);
    EXPECT_EQ(Sprite_Find(b.c_str()), 1);
}

} // namespace
} // namespace sprite_test

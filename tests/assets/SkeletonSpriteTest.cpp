// Skeleton sprites through the real SPRT loader and sprite_add, and the
// instance state: frames into animation time, tracks, slots, events and
// the bounds the collision tests use.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "SpriteTestSupport.h"
#include "assets/Function_Skeleton.h"
#include "assets/Skeleton_Sprite.h"
#include "script/Code_Array.h"
#include "foundation/LoadSave.h"
#include "GameBuilder_Format.h"
#include "world/Room_Main.h"
#include "world/World_Step.h"

namespace sprite_test {
namespace {

// Escapes a text for a quoted builder word.
std::string Quote(const std::string& text)
{
    // Wraps the text in double quotes and puts a backslash before each quote or backslash, so a"b
    // becomes "a\"b"; the JSON and atlas texts below travel through this as single builder words.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        // A raw newline is written as the two characters backslash and n and then skipped, so the
        // quoted word never breaks across the lines of the builder text.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// One 64 x 64 page holding two 20 x 20 regions: red at (0, 0) and blue at (20, 0).
const char kAtlas[] = "one.png\nsize: 64, 64\nred\n  xy: 0, 0\n  size: 20, 20\nblue\n  xy: 20, 0\n  size: 20, 20\n";

// Two overlapping regions (a drawn before b), a bounding box whose world
// box is (10.4, 20.6)-(30.5, 40.5) with y down, and animations of 1 s,
// 1.25 s and a one-shot.
const char kJson[] = R"({
 "bones": [{"name": "root"}],
 "slots": [{"name": "a", "bone": "root", "attachment": "red"},
           {"name": "b", "bone": "root", "attachment": "blue"},
           {"name": "hit", "bone": "root", "attachment": "hit"}],
 "skins": [{"name": "default", "attachments": {
    "a": {"red": {"x": 10, "y": -10, "width": 20, "height": 20}},
    "b": {"blue": {"x": 15, "y": -10, "width": 20, "height": 20}},
    "hit": {"hit": {"type": "boundingbox", "vertexCount": 4,
                    "vertices": [10.4, -20.6, 30.5, -20.6, 30.5, -40.5, 10.4, -40.5]}}}}],
 "events": {"step": {}},
 "animations": {
   "walk": {"bones": {"root": {"rotate": [{"time": 0, "angle": 0}, {"time": 1, "angle": 0}]}},
            "events": [{"time": 0.5, "name": "step"}]},
   "long": {"bones": {"root": {"translate": [{"time": 0}, {"time": 1.25}]}}},
   "once": {"bones": {"root": {"translate": [{"time": 0}, {"time": 1}]}}}}
})";

// Each test gets a fresh temporary directory as the bundle root. TearDown clears the root, removes
// the directory and puts the globals some tests change back to false and 0, so the next test does
// not inherit them.
class SkeletonSpriteTest : public SpriteTest {
protected:
    void SetUp() override
    {
        SpriteTest::SetUp();
        // mkdtemp rewrites the XXXXXX in place, so after the call the array holds the created
        // path; a null return stops SetUp.
        char pattern[] = "/tmp/skeleton_sprite_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The trailing slash lets relative names such as "dir/hero.json" in Sprite_Add resolve
        // inside this directory.
        Bundle_SetRoot((dir_.string() + "/").c_str());
    }
    void TearDown() override
    {
        Bundle_SetRoot(nullptr);
        std::filesystem::remove_all(dir_);
        g_WorldLayeredFormat = false;
        RoomGameSpeed = 0;
        SpriteTest::TearDown();
    }
    // The speed word defaults to 30, which the state tests rely on: the 1 s "walk" loop then spans
    // 30 frames. The page lines are appended as given before "end", so each must end in a newline.
    static std::string SkeletonSprite(const std::string& name, int version, const std::string& json,
                                      const std::string& atlas, const std::string& pages, int speed = 30)
    {
        return "sprite " + name + "\n size 64 64\n extended 2 2\n speed " + std::to_string(speed) +
               " 0\n skeleton " + std::to_string(version) + "\n skeleton-json " + Quote(json) +
               "\n skeleton-atlas " + Quote(atlas) + "\n" + pages + "end\n";
    }
    // Null when no sprite has that index; otherwise the sprite's skeleton record.
    CSkeletonSprite* Record(int index)
    {
        CSprite* s = GetSprite(index);
        return s != nullptr ? s->skeleton.get() : nullptr;
    }
    void Write(const std::string& name, const std::string& text)
    {
        // Parent directories are made first so nested names can be written; the unnamed stream
        // closes, and so flushes, at the end of the statement.
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    std::filesystem::path dir_;
};

TEST_F(SkeletonSpriteTest, BlocksOfEachVersionLoadAndPagesReuseTheLastImage)
{
    // Three pages in the atlas but only two skeleton-page lines follow, so the third page reuses
    // the second image; hence widths 16, 32, 32.
    const std::string three = "a.png\nsize: 1, 1\nred\n  xy: 0, 0\n  size: 1, 1\n\nb.png\nsize: 1, 1\n\nc.png\n"
                              "size: 1, 1\n";
    ASSERT_TRUE(LoadSprites(
        SkeletonSprite("v3", 3, R"({"bones": [{"name": "root"}]})", three,
                       " skeleton-page 16 16 fill 0xFF0000FF\n skeleton-page 32 8 fill 0x00FF00FF\n") +
        SkeletonSprite("v1", 1, kJson, kAtlas, " skeleton-page 64 64 fill 0xFF0000FF\n") +
        SkeletonSprite("broken", 3, R"({"bones": [{"name": "a", "parent": "x"}]})", kAtlas,
                       " skeleton-page 4 4 fill 0xFF0000FF\n")))
        << log_;
    CSkeletonSprite* v3 = Record(0);
    ASSERT_NE(v3, nullptr);
    ASSERT_TRUE(v3->IsValid()) << v3->error;
    ASSERT_EQ(v3->GetAtlasPageCount(), 3);
    const int widths[3] = {16, 32, 32};
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(v3->atlas->pages[size_t(p)].width, widths[p]) << "page " << p;
    // A page index past the three pages gives the same texture as page 0.
    EXPECT_EQ(v3->GetAtlasPageTexture(7), v3->GetAtlasPageTexture(0));
    ASSERT_TRUE(Record(1)->IsValid()) << Record(1)->error;
    EXPECT_EQ(Record(1)->data->slots.size(), 3u);
    // The broken block stays an invalid record, counted and framed.
    EXPECT_FALSE(Record(2)->IsValid());
    // Only the broken block is counted, though three blocks were loaded.
    EXPECT_EQ(Sprite_SkeletonErrorCount(), 1);
    EXPECT_NE(log_.find("Skeleton Error Detected: broken - parent bone not found: x"), std::string::npos) << log_;
}

TEST_F(SkeletonSpriteTest, SpriteAddReadsTheAtlasAndJsonBesideIt)
{
    // An empty load gives Sprite_Add a loaded game to add into.
    ASSERT_TRUE(LoadSprites(""));
    Write("dir/hero.atlas", kAtlas);
    std::vector<uint8_t> png;
    ASSERT_TRUE(FillPng(64, 64, 0xFF0000FF, png));
    std::ofstream(dir_ / "dir/one.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                 std::streamsize(png.size()));
    // No JSON exists at this path, so the add fails with -1.
    EXPECT_EQ(Sprite_Add("dir/nojson.json", 1, false, false, false, 0, 0), -1);
    CaptureStdout capture;
    // The comma operator writes hero.json first and then adds it, both while stdout is captured,
    // so the lines the loader prints end up in out.
    const int32_t index = (Write("dir/hero.json", kJson), Sprite_Add("dir/hero.json", 1, false, false, false, 0, 0));
    const std::string out = capture.Finish();
    ASSERT_GE(index, 0) << out;
    CSkeletonSprite* r = Record(index);
    ASSERT_TRUE(r != nullptr && r->IsValid());
    EXPECT_EQ(GetSprite(index)->kind, 2);
    EXPECT_EQ(r->atlas->pages[0].width, 64);  // read through the bundle
    EXPECT_NE(out.find("First region name: red, x: 0, y: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Default skin name: default"), std::string::npos) << out;
    // A page name that climbs out of the bundle reads nothing.
    Write("dir/out.atlas", "../../etc/passwd\nsize: 4, 4\n");
    Write("dir/out.json", "{}");
    const int32_t out2 = Sprite_Add("dir/out.json", 1, false, false, false, 0, 0);
    ASSERT_GE(out2, 0);
    // A textureId of -1 is what the record holds for a page whose image was not read.
    EXPECT_EQ(Record(out2)->atlas->pages[0].textureId, -1);
}

// Every test here starts from sprite "s" built from kJson at 30 frames a second, with one fresh
// instance state on its skeleton data.
class SkeletonStateTest : public SkeletonSpriteTest {
protected:
    void SetUp() override
    {
        SkeletonSpriteTest::SetUp();
        ASSERT_TRUE(LoadSprites(SkeletonSprite("s", 3, kJson, kAtlas, " skeleton-page 64 64 fill 0xFF0000FF\n")))
            << log_;
        sprite_ = GetSprite(0);
        ASSERT_TRUE(sprite_->skeleton->IsValid()) << sprite_->skeleton->error;
        state_ = std::make_unique<CSkeletonInstance>(sprite_->skeleton->data.get());
    }
    // Reads track 0 directly, the track the frame conversion drives.
    float TrackTime() const { return state_->state->GetCurrent(0)->trackTime; }
    // Only the frame varies between calls; every other argument stays fixed for these tests.
    void Frame(float f) { state_->Update(nullptr, sprite_, f, 0, 0, 1, 1, 0); }

    CSprite* sprite_ = nullptr;
    std::unique_ptr<CSkeletonInstance> state_;
};

TEST_F(SkeletonStateTest, FramesBecomeAnimationTime)
{
    // A 1 s loop at 30 frames a second: 0 .. 29, 0 steps forward across the wrap.
    ASSERT_EQ(state_->GetTrackAnimationName(0), "walk");
    // Frames 1 to 29 add 29/30 s; the step from 29 to 0 wraps forward one more frame, so the track
    // reaches 30/30 = 1.0 s.
    for (int f = 1; f <= 29; ++f)
        Frame(float(f));
    Frame(0);
    EXPECT_NEAR(TrackTime(), 1.0f, 1e-4);
    EXPECT_EQ(state_->direction, 0);  // a jump of half the loop or more has no direction

    // From a standstill 10 -> 5 plays back 5 frames.
    state_->SetTrackFrame(0, 0);
    state_->direction = 0;
    state_->frame = 10;
    state_->state->GetCurrent(0)->trackTime = 10.0f / 30;
    // From 10 back to 5 is five frames back: 10/30 - 5/30 = 5/30 s.
    Frame(5);
    EXPECT_NEAR(TrackTime(), 5.0f / 30, 1e-4);
    // Right after forward steps the same change wraps forward: 25 frames ahead.
    Frame(6);
    Frame(7);
    const float before = TrackTime();
    state_->frame = 10;
    Frame(5);
    EXPECT_NEAR(TrackTime() - before, 25.0f / 30, 1e-4);

    // A one-shot moved back before 0 stays at 0.
    state_->SetAnimation("once", false, nullptr);
    // 0.01 s is 0.3 of a frame, so moving back 5 frames would end below 0.
    state_->state->GetCurrent(0)->trackTime = 0.01f;
    state_->direction = 0;
    state_->frame = 10;
    Frame(5);
    EXPECT_EQ(TrackTime(), 0.0f);
}

TEST_F(SkeletonStateTest, RoomRateQueriesSlotsAndEventFrames)
{
    // With the layered format the room speed of 60 sets the frame rate, so "long" at 1.25 s spans
    // 1.25 x 60 = 75 frames.
    g_WorldLayeredFormat = true;
    RoomGameSpeed = 60;
    EXPECT_EQ(state_->GetAnimationFrames("long"), 75);
    state_->SetAnimation("long", true, nullptr);
    // Frame 80 of a 75-frame loop wraps to frame 5, which is 5/60 s.
    state_->SetTrackFrame(0, 80);
    EXPECT_NEAR(TrackTime(), 5.0f / 60, 1e-6);
    EXPECT_NEAR(state_->GetTrackFrame(0), 5.0f, 1e-3);

    state_->SetSlotColour("a", 0xFF0000);
    state_->SetSlotAlpha("a", 0.5f);
    // The colour reads back as 0xFFFF0000 though the alpha was set to 0.5; an unknown slot reads
    // -1.
    EXPECT_EQ(state_->GetSlotColour("a"), int64_t(0xFFFF0000u));
    EXPECT_EQ(state_->GetSlotAlpha("a"), 0.5f);
    EXPECT_EQ(state_->GetSlotColour("none"), -1);

    // "step" fires at 0.5 s, which at 60 frames a second is frame 30.
    EXPECT_EQ(state_->GetEventFrames("walk", "step"), std::vector<float>{30.0f});
    struct Case {
        const char *animation, *event, *message;
    } cases[] = {
        {"nope", "step", "WARNING: Could not find animation \"nope\"\n"},
        {"long", "step", "WARNING: Could not find any events in animation \"long\"\n"},
        {"walk", "jump", "WARNING: Could not find event with name \"jump\" in animation \"walk\"\n"},
    };
    // Each failed lookup returns an empty list and prints exactly one warning line, and the three
    // cases tell apart a missing animation, an animation without events and a missing event name.
    for (const Case& c : cases) {
        CaptureStdout capture;
        EXPECT_TRUE(state_->GetEventFrames(c.animation, c.event).empty());
        EXPECT_EQ(capture.Finish(), c.message);
    }
}

TEST_F(SkeletonStateTest, BoundsBoxPointsAndSlotPicking)
{
    int32_t box[4];
    // The world box (10.4, 20.6)-(30.5, 40.5) rounds to {10, 21, 31, 41}: 10.4 -> 10, 20.6 -> 21,
    // and the halves 30.5 and 40.5 go up.
    ASSERT_TRUE(state_->GetBoundingBox(box, sprite_, 0, 0, 0, 1, 1, 0));
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{10, 21, 31, 41}));
    // Halves round up on both sides of zero: -30.5 -> -30, -10.4 -> -10.
    ASSERT_TRUE(state_->GetBoundingBox(box, sprite_, 0, -41, -61, 1, 1, 0));
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{-31, -40, -10, -20}));

    // (20, 30) lies inside the polygon; shifted right by 20.1 the polygon starts at x = 30.5, past
    // the point.
    EXPECT_TRUE(state_->CollidePoint(sprite_, 0, 0, 0, 1, 1, 0, 20, 30));
    EXPECT_FALSE(state_->CollidePoint(sprite_, 0, 20.1f, 0, 1, 1, 0, 20, 30));
    // The rectangle (0, 0)-(15, 25) overlaps the polygon's corner at (10.4..15, 20.6..25).
    EXPECT_TRUE(state_->CollideRectangle(sprite_, 0, 0, 0, 1, 1, 0, 0, 0, 15, 25));
    EXPECT_FALSE(state_->CollideRectangle(sprite_, 0, 0, 0, 1, 1, 0, 15, 25, 20, 30));  // wholly inside
    std::string name;
    std::vector<float> points;
    // The one bounding box is found under the name "hit", and its eight floats are four x, y
    // vertices; index 1 is past the last box.
    ASSERT_EQ(state_->GetNumBounds(), 1);
    ASSERT_TRUE(state_->GetBounds(0, &name, &points));
    EXPECT_EQ(name, "hit");
    EXPECT_EQ(points.size(), 8u);
    EXPECT_FALSE(state_->GetBounds(1, &name, &points));

    // Regions a (0..20) and b (5..25) overlap at x = 12: b, drawn later, first.
    std::vector<std::string> slots;
    // (12, 10) lies in both regions, so both slots are reported.
    sprite_->skeleton->FindSlotsAtPoint(*state_->skeleton, 12, 10, &slots);
    EXPECT_EQ(slots, (std::vector<std::string>{"b", "a"}));

    // Without bounding boxes nothing collides and there is no box.
    state_->SetAttachment("hit", nullptr);
    EXPECT_FALSE(state_->GetBoundingBox(box, sprite_, 0, 0, 0, 1, 1, 0));
    EXPECT_FALSE(state_->CollidePoint(sprite_, 0, 0, 0, 1, 1, 0, 20, 30));
}

// The polygon (10.4, 20.6)-(30.5, 40.5) against an 8 x 8 mask sprite and
// against ellipses: a pixel counts where the mask (or the ellipse) and the
// polygon both hold it, so overlapping boxes alone never collide.
TEST_F(SkeletonStateTest, AgainstASpriteMaskAndAnEllipseWholePixelsInsideThePolygonCount)
{
    WorldMaskSprite corner;  // solid only at its top-left 2 x 2 pixels
    corner.width = corner.height = 8;
    WorldMaskSprite far;     // solid only at its bottom-right 2 x 2 pixels
    far.width = far.height = 8;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            // The corner sprite gets pixels (0..1, 0..1) and the far sprite pixels (6..7, 6..7);
            // the first argument stays 0 for every pixel.
            corner.SetPixel(0, x, y, true);
            far.SetPixel(0, 6 + x, 6 + y, true);
        }
    WorldMaskSprite solid;   // no mask bits: solid over its box
    solid.width = solid.height = 8;
    struct MaskCase {
        const char* what;
        const WorldSprite* sprite;
        float x, y, angle;
        bool hits;
    } masks[] = {
        {"solid pixels at (10..11, 20..21) of the overlap", &far, 4, 14, 0, true},
        {"boxes overlap, the solid pixels lie outside the polygon", &corner, 4, 14, 0, false},
        {"a frame without mask bits is solid over the box", &solid, 4, 14, 0, true},
        {"turned 180 degrees about (20, 30): the corner lands inside", &corner, 20, 30, 180, true},
        {"the same turned sprite where its corner falls right of the polygon", &corner, 32, 30, 180, false},
    };
    // Cases such as "boxes overlap" pass the same box as a hit but expect no collision, so only
    // the pixel test can decide them.
    for (const MaskCase& c : masks) {
        // The sprite's box as the world keeps it (origin 0, unscaled).
        float box[4] = {c.x, c.y, c.x + 7, c.y + 7};
        // A 180-degree turn about (x, y) puts the 8 x 8 box up and left of the origin: (x - 7, y -
        // 7)-(x, y).
        if (c.angle == 180)
            box[0] = c.x - 7, box[1] = c.y - 7, box[2] = c.x, box[3] = c.y;
        const CSkeletonInstance::MaskPlacement placement{c.sprite, box, 0, c.x, c.y, 1, 1, c.angle};
        EXPECT_EQ(state_->CollideSpriteMask(sprite_, 0, 0, 0, 1, 1, 0, placement), c.hits) << c.what;
    }

    struct EllipseCase {
        const char* what;
        float x, y, scale, angle;
        float e[4];
        bool hits;
    } ellipses[] = {
        {"an ellipse reaching into the polygon", 0, 0, 1, 0, {0, 0, 20, 30}, true},
        {"boxes overlap, the ellipse's curve passes the corner", 0, 0, 1, 0, {0, 0, 12, 22}, false},
        {"an ellipse wholly inside the polygon", 0, 0, 1, 0, {15, 25, 25, 35}, true},
        {"the skeleton at scale 2: the polygon (20.8, 41.2)-(61, 81)", 0, 0, 2, 0, {40, 50, 60, 70}, true},
        {"at scale 2 the first ellipse misses", 0, 0, 2, 0, {0, 0, 20, 30}, false},
        {"turned 90 degrees: the polygon (20.6, -30.5)-(40.5, -10.4)", 0, 0, 1, 90, {25, -25, 35, -15}, true},
        {"turned 90 degrees the first ellipse misses", 0, 0, 1, 90, {0, 0, 20, 30}, false},
        {"without bounding boxes nothing collides", 0, 0, 1, 0, {0, 0, 20, 30}, false},
    };
    for (const EllipseCase& c : ellipses) {
        // The case that removes the "hit" attachment is listed last, so the removal cannot affect
        // the cases before it.
        if (std::string(c.what).rfind("without", 0) == 0)
            state_->SetAttachment("hit", nullptr);
        EXPECT_EQ(state_->CollideEllipse(sprite_, 0, c.x, c.y, c.scale, c.scale, c.angle, c.e), c.hits) << c.what;
    }
}

} // namespace
} // namespace sprite_test

// ---- the built-ins ---------------------------------------------------------------------------

namespace sprite_test {
namespace {

// The load adds a two-frame bitmap sprite and an object next to the skeleton sprite. self_ draws
// the skeleton sprite, while plain_ has sprite index -1, which lets the built-ins be called on an
// instance without a skeleton.
class SkeletonBuiltinsTest : public SkeletonSpriteTest {
protected:
    void SetUp() override
    {
        SkeletonSpriteTest::SetUp();
        // Sprite 1 is a bitmap of an uncropped frame and a cropped one.
        ASSERT_TRUE(LoadSprites(SkeletonSprite("s", 3, kJson, kAtlas, " skeleton-page 64 64 fill 0xFF0000FF\n", 10) +
                                "entry 0 40 0 4 8 2 0 4 8 8 8\n"
                                "sprite bmp\n size 8 8\n frame 1\n frame 4\nend\n"
                                "object o\n sprite 0\nend\n"))
            << log_;
        g_WorldLayeredFormat = true;
        RoomGameSpeed = 10;  // 10 frames a second: "walk" has 10 frames
        // Sprite 0 here is the skeleton sprite at speed 10.
        self_ = Create(0);
        self_->i_spriteindex = 0;
        plain_ = Create(0);
        plain_->i_spriteindex = -1;
    }
    void TearDown() override
    {
        // A run frees an instance's skeleton state through the hook the
        // skeleton family installs at start-up, which this fixture does not.
        for (CInstance* instance : {self_, plain_})
            if (instance != nullptr) {
                delete static_cast<CSkeletonInstance*>(instance->m_pSkeleton);
                instance->m_pSkeleton = nullptr;
            }
        SkeletonSpriteTest::TearDown();
    }
    // Calls a member of the skeleton family with self and the arguments.
    RValue Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr)
    {
        int32_t count;
        // The table is searched by name; when no row matches, the result stays undefined. The
        // chosen instance is passed as both the self and the other argument.
        const SkeletonBuiltinRow* rows = SkeletonBuiltins_Table(&count);
        // The arguments are released also when the member raises.
        struct Release {
            std::vector<RValue>& values;
            ~Release()
            {
                for (RValue& v : values)
                    ReleaseValue(&v);
            }
        } release{args};
        RValue result;
        // Starts undefined so that a call which leaves the result alone still returns a readable
        // value.
        SetUndefined(&result);
        for (int32_t i = 0; i < count; ++i)
            if (strcmp(rows[i].name, name) == 0)
                rows[i].function(result, self != nullptr ? self : self_, self != nullptr ? self : self_,
                                 int(args.size()), args.data());
        return result;
    }
    static RValue N(double d)
    {
        RValue v;
        SetReal(&v, d);
        return v;
    }
    static RValue S(const char* s)
    {
        RValue v;
        // The value is made undefined first so that SetStringValue starts from an initialised
        // value.
        SetUndefined(&v);
        SetStringValue(&v, s);
        return v;
    }
    // The result as text, released.
    static std::string Show(RValue v)
    {
        std::string text = Text(v);
        ReleaseValue(&v);
        return text;
    }
    // Arrays print as [a, b], strings in quotes and everything else as a number with %.10g, so
    // whole numbers print without a decimal point and 0.4 prints as 0.4.
    static std::string Text(const RValue& v)
    {
        if ((v.kind & KIND_MASK) == VALUE_ARRAY) {
            std::string out = "[";
            for (int32_t i = 0; v.pArray != nullptr && i < v.pArray->m_length; ++i)
                out += (i ? ", " : "") + Text(v.pArray->m_items[i]);
            return out + "]";
        }
        if ((v.kind & KIND_MASK) == VALUE_STRING)
            return std::string("\"") + ValueStringText(v) + "\"";
        char buf[64];
        snprintf(buf, sizeof buf, "%.10g", ValueToReal(v));
        return buf;
    }
    CInstance* self_ = nullptr;
    CInstance* plain_ = nullptr;
};

TEST_F(SkeletonBuiltinsTest, MembersAnswerTheirRows)
{
    // Without a skeleton, set returns 0, set_ext returns -1 and get returns an empty string; on
    // self_ the same set returns 1.
    EXPECT_EQ(Show(Call("skeleton_animation_set", {S("walk")}, plain_)), "0");
    EXPECT_EQ(Show(Call("skeleton_animation_set_ext", {S("walk"), N(0)}, plain_)), "-1");
    EXPECT_EQ(Show(Call("skeleton_animation_get", {}, plain_)), "\"\"");
    EXPECT_EQ(Show(Call("skeleton_animation_set", {S("walk")})), "1");
    EXPECT_EQ(Show(Call("skeleton_animation_get", {})), "\"walk\"");

    // At 10 frames a second in the 1 s "walk", frame 4.7 reads back as position 0.4, that is frame
    // 4 of 10.
    Call("skeleton_animation_set_frame", {N(0), N(4.7)});
    EXPECT_EQ(Show(Call("skeleton_animation_get_position", {N(0)})), "0.4");
    struct Position {
        double position, frame;
    } positions[] = {{1.25, 2}, {-0.25, 7}, {1.0, 0}};
    // Positions wrap into the loop and the frame read back is whole: 1.25 -> 0.25 -> frame 2,
    // -0.25 -> 0.75 -> frame 7, 1.0 -> frame 0.
    for (const Position& p : positions) {
        Call("skeleton_animation_set_position", {N(0), N(p.position)});
        EXPECT_NEAR(ValueToReal(Call("skeleton_animation_get_frame", {N(0)})), p.frame, 1e-3) << p.position;
    }

    Call("skeleton_slot_colour_set", {S("a"), N(255), N(1)});
    // 4278190335 is 0xFF0000FF; the unknown slot gives 4294967295, which is 0xFFFFFFFF.
    EXPECT_EQ(Show(Call("skeleton_slot_colour_get", {S("a")})), "4278190335");
    EXPECT_EQ(Show(Call("skeleton_slot_colour_get", {S("none")})), "4294967295");
    // An index past the one box gives a count of 0 and an empty name; index 0 gives the box's 4
    // points and the name "hit".
    EXPECT_EQ(Show(Call("skeleton_get_bounds", {N(1)})), "[0, \"\"]");
    EXPECT_EQ(Show(Call("skeleton_get_bounds", {N(0)})).substr(0, 11), "[4, \"hit\", ");
    // "step" at 0.5 s at 10 frames a second is frame 5.
    EXPECT_EQ(Show(Call("skeleton_animation_get_event_frames", {S("walk"), S("step")})), "[5]");
    EXPECT_EQ(Show(Call("draw_get_enable_skeleton_blendmodes", {})), "0");

    CaptureStdout capture;
    // A missing instance id does not raise; it prints one line.
    Call("draw_skeleton_instance", {N(999999), S(""), S(""), N(0), N(0), N(0), N(1), N(1), N(0), N(0xFFFFFF), N(1)});
    EXPECT_EQ(capture.Finish(), "skeleton_draw_instance: could not find specified instance 999999\n");

    EXPECT_EQ(Raised([&] {
                  RValue array;
                  SetUndefined(&array);
                  // Element 1 of the array holds the number 3, so the create call raises a type
                  // error for that element.
                  CreateArrayFromValues(&array, 2, 0.0, "default", 3.0, static_cast<const char*>(nullptr));
                  Call("skeleton_skin_create", {S("mix"), array});
              }),
              "skeleton_skin_create argument 2 [array element 1] incorrect type (number) expecting a String");
    // A first argument that is not a skeleton sprite raises instead of returning a value.
    EXPECT_EQ(Raised([&] { Call("skeleton_bone_list", {N(5), N(0)}); }),
              "skeleton_bone_list: Sprite is not a Skeleton");
}

// A run-time skin holds the named skins' entries; two instances share it
// (each a reference) until both change skin. Attachments made from a bitmap
// frame take the frame's place on its texture and are found by name after
// the skins; a cropped frame is used with a warning.
TEST_F(SkeletonBuiltinsTest, RunTimeSkinsAndAttachmentsFromSprites)
{
    CInstance* second = Create(0);
    second->i_spriteindex = 0;
    RValue names;
    SetUndefined(&names);
    // "nope" is not a skin of the skeleton, so only "default" contributes.
    CreateArrayFromValues(&names, 2, 0.0, "default", 0.0, "nope");
    std::string printed;
    RValue skin;
    {
        CaptureStdout capture;
        skin = Call("skeleton_skin_create", {S("mix"), names});
        printed = capture.Finish();
    }
    EXPECT_EQ(printed, "Skin nope not found in skeleton\n");
    CSkeletonSkin* object = SkeletonSkin_FromValue(skin);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->m_kind, OBJECT_KIND_SKELETONSKIN);
    // A new skin object starts with no references, and each instance that sets it adds one. Its
    // three entries are the three attachments of "default".
    EXPECT_EQ(object->refs, 0);
    EXPECT_EQ(object->skin->entries.size(), 3u);
    for (CInstance* inst : {self_, second}) {
        // Setting the skin by object returns -1, while setting it by name returns 1.
        EXPECT_EQ(Show(Call("skeleton_skin_set", {skin}, inst)), "-1");
        EXPECT_EQ(Show(Call("skeleton_skin_get", {}, inst)), "\"mix\"");
        EXPECT_EQ(Show(Call("skeleton_attachment_get", {S("a")}, inst)), "\"red\"");
    }
    EXPECT_EQ(object->refs, 2);
    // A copy shares the skin too.
    {
        // A copy made with CopyFrom takes its own reference, which it gives back when it leaves
        // the block.
        CSkeletonInstance copy(Skeleton_InstanceState(self_)->data);
        copy.CopyFrom(*Skeleton_InstanceState(self_));
        EXPECT_EQ(object->refs, 3);
    }
    EXPECT_EQ(object->refs, 2);
    EXPECT_EQ(Show(Call("skeleton_skin_set", {S("default")})), "1");
    EXPECT_EQ(object->refs, 1);
    EXPECT_EQ(Show(Call("skeleton_skin_set", {S("default")}, second)), "1");
    EXPECT_EQ(object->refs, 0);
    // The object is freed here only after the last reference is gone.
    GC_FreeObject(object, false);
    // TearDown frees only self_ and plain_, so the second instance's state is deleted here.
    delete static_cast<CSkeletonInstance*>(second->m_pSkeleton);
    second->m_pSkeleton = nullptr;

    // Attachments from sprite frames.
    struct Case {
        double sprite, image;
        const char* result;
        const char* printed;
    } cases[] = {
        {0, 0, "-1", "ERROR: Sprite 's' is not valid for use as an attachment (must be a bitmap)\n"},
        {1, -1, "-1", ""},
        {1, 2, "1", ""},  // frame 0 of 2
        {1, 1, "1", "WARNING: Sprite 'bmp' is cropped, skeleton attachments must be uncropped\n"},
    };
    // The skeleton sprite is refused and image -1 fails. Image 2 of the two-frame bitmap wraps to
    // frame 0, and the cropped frame 1 is used with a warning, so exactly two attachments are
    // made.
    for (const Case& c : cases) {
        CaptureStdout capture;
        const std::string result = Show(Call("skeleton_attachment_create_colour",
                                             {S("made"), N(c.sprite), N(c.image), N(3), N(4), N(2), N(1), N(0),
                                              N(0x0000FF), N(0.5)}));
        EXPECT_EQ(result, c.result) << c.sprite << " " << c.image;
        EXPECT_EQ(capture.Finish(), c.printed) << c.sprite << " " << c.image;
    }
    CSkeletonInstance* state = Skeleton_InstanceState(self_);
    ASSERT_EQ(state->runtimeAttachments.size(), 2u);
    const sk::Attachment& made = *state->runtimeAttachments[0];
    // The width comes from the frame and x and scaleX from the call. The colour 0x0000FF sets red
    // to 1 and blue to 0, and the last argument gives the alpha of 0.5.
    EXPECT_EQ(made.width, 8.0f);
    EXPECT_EQ(made.x, 3.0f);
    EXPECT_EQ(made.scaleX, 2.0f);
    EXPECT_EQ(made.colour.r, 1.0f);
    EXPECT_EQ(made.colour.b, 0.0f);
    EXPECT_EQ(made.colour.a, 0.5f);
    EXPECT_GE(made.textureId, 0);
    // The frame at (8, 0) of the 64 x 64 page: u from 1/8 to 1/4.
    EXPECT_FLOAT_EQ(made.uvs4[0], 0.125f);
    EXPECT_FLOAT_EQ(made.uvs4[4], 0.25f);
    EXPECT_EQ(state->runtimeAttachments[1]->x, 1.0f);  // 3 minus the cropped frame's offset 2
    // The skins come first; a name only a run-time attachment has is found.
    EXPECT_EQ(Show(Call("skeleton_attachment_set", {S("a"), S("made")})), "1");
    EXPECT_EQ(Show(Call("skeleton_attachment_get", {S("a")})), "\"made\"");
    // After a run-time-only set of "red", the slot still reads back as "made".
    state->SetAttachment("a", "red", true);
    EXPECT_EQ(Show(Call("skeleton_attachment_get", {S("a")})), "\"made\"") << "run-time only ignores the skins";
}

} // namespace
} // namespace sprite_test

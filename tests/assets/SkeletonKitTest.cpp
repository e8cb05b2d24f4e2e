// The skeleton kit against hand-computed fixtures: posing, keys, looping,
// mixing, bounds, clipping, weighted vertices, the readers' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "assets/skeleton/Skeleton_Kit.h"

namespace {

// One 64 × 64 page holding two regions, arm and box; the skeleton's region and mesh take their
// images from these.
const char kAtlas[] = "hero.png\nsize: 64, 64\narm\n  xy: 0, 0\n  size: 32, 16\nbox\n  xy: 32, 0\n  size: 16, 16\n";

// Two bones: upper (length 10) and lower at its tip (length 10); a region on
// the lower bone, a 10 x 10 bounding box, a weighted mesh, a clipping
// polygon over the left half of a 10 x 10 square.
const char kJson[] = R"({
 "bones": [{"name": "upper", "length": 10}, {"name": "lower", "parent": "upper", "x": 10, "length": 10}],
 "slots": [{"name": "arm", "bone": "lower", "attachment": "arm", "color": "ff000080"},
           {"name": "hit", "bone": "upper", "attachment": "hit"},
           {"name": "skin", "bone": "upper", "attachment": "skin"},
           {"name": "clip", "bone": "upper", "attachment": "clip"}],
 "skins": [{"name": "default", "attachments": {
    "arm": {"arm": {"width": 32, "height": 16}},
    "hit": {"hit": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 10, 0, 10, 10, 0, 10]}},
    "skin": {"skin": {"type": "mesh", "path": "box", "uvs": [0, 0, 1, 0, 1, 1], "triangles": [0, 1, 2],
             "vertices": [2, 0, 0, 0, 0.25, 1, 0, 0, 0.75, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1]}},
    "clip": {"clip": {"type": "clipping", "vertexCount": 4, "vertices": [0, 0, 5, 0, 5, 10, 0, 10]}}}},
   {"name": "red", "attachments": {}}],
 "events": {"hit": {"int": 3}},
 "animations": {
   "swing": {"bones": {"upper": {"rotate": [{"time": 0, "angle": 0}, {"time": 1, "angle": 90}]}},
             "events": [{"time": 0.5, "name": "hit", "string": "s"}]},
   "step": {"bones": {"upper": {"rotate": [{"time": 0, "angle": 0, "curve": "stepped"}, {"time": 1, "angle": 90}]}}},
   "left": {"bones": {"upper": {"translate": [{"time": 0, "x": 0}]}}},
   "right": {"bones": {"upper": {"translate": [{"time": 0, "x": 10}]}}}}
})";

// Reads the atlas and then the skeleton. If either read fails, the error is reported and the
// pointer is left null, which each test checks with ASSERT_NE.
struct Fixture {
    std::unique_ptr<sk::Atlas> atlas;
    std::unique_ptr<sk::SkeletonData> data;
    Fixture()
    {
        std::string error;
        // The lengths passed to the readers leave out the array's trailing null character.
        atlas = sk::Atlas_Read(kAtlas, sizeof kAtlas - 1, "", sk::AtlasHooks{}, &error);
        EXPECT_NE(atlas, nullptr) << error;
        data = sk::Json_ReadSkeleton(kJson, sizeof kJson - 1, atlas.get(), &error);
        EXPECT_NE(data, nullptr) << error;
    }
};

// The tip of the lower bone in world space.
void Tip(const sk::Skeleton& s, float* x, float* y)
{
    // The lower bone has length 10, so the point (10, 0) in its space is its tip.
    s.bones[1].LocalToWorld(10, 0, x, y);
}

TEST(SkeletonKit, KeysPoseTheArmAtHandComputedPoints)
{
    Fixture f;
    ASSERT_NE(f.data, nullptr);
    sk::Skeleton s(f.data.get());
    sk::SetYDown(false);
    // h = 20 × √0.5: the tip of the 20-long arm at 45° lies at (h, h).
    const float h = 20.0f * std::sqrt(0.5f);
    struct Case {
        const char* animation;
        float time, x, y;
    } cases[] = {{"swing", 0.5f, h, h}, {"swing", 0.0f, 20, 0}, {"swing", 1.0f, 0, 20}, {"step", 0.5f, 20, 0}};
    for (const Case& c : cases) {
        // Resetting to the setup pose before each case stops poses from carrying over between
        // cases.
        s.SetBonesToSetupPose();
        sk::Animation_Apply(*f.data->FindAnimation(c.animation), s, -1, c.time, false, 1, nullptr);
        s.UpdateWorldTransform();
        float x, y;
        Tip(s, &x, &y);
        EXPECT_NEAR(x, c.x, 1e-3) << c.animation << " at " << c.time;
        EXPECT_NEAR(y, c.y, 1e-3) << c.animation << " at " << c.time;
    }
    // With y down the root flips: the tip at 45 degrees lies above the origin.
    sk::SetYDown(true);
    s.SetBonesToSetupPose();
    sk::Animation_Apply(*f.data->FindAnimation("swing"), s, -1, 0.5f, false, 1, nullptr);
    s.UpdateWorldTransform();
    float x, y;
    Tip(s, &x, &y);
    EXPECT_NEAR(x, h, 1e-3);
    EXPECT_NEAR(y, -h, 1e-3);
    // World to local undoes local to world.
    float lx, ly;
    // The world point (h, −h) maps back to (10, 0) on the lower bone.
    s.bones[1].WorldToLocal(x, y, &lx, &ly);
    EXPECT_NEAR(lx, 10, 1e-3);
    EXPECT_NEAR(ly, 0, 1e-3);
    // Y-down is a global setting, so it is set back to y-up before the test ends.
    sk::SetYDown(false);
}

TEST(SkeletonKit, TracksLoopMixAndFireEvents)
{
    Fixture f;
    ASSERT_NE(f.data, nullptr);
    sk::Skeleton s(f.data.get());
    sk::AnimationStateData sd(f.data.get());
    sk::AnimationState state(&sd);
    sk::TrackEntry* e = state.SetAnimation(0, f.data->FindAnimation("swing"), true);
    // The looping animation is 1 s long, so 1.25 s wraps round to 0.25.
    state.Update(1.25f);
    EXPECT_NEAR(e->AnimationTime(), 0.25f, 1e-5);

    // A 0.2 s mix from x = 0 to x = 10 sits half way at 0.1 s.
    ASSERT_TRUE(sd.SetMixByName("left", "right", 0.2f));
    state.SetAnimation(0, f.data->FindAnimation("left"), false);
    // The zero-length update makes left the current entry, which right then mixes from.
    state.Update(0);
    state.SetAnimation(0, f.data->FindAnimation("right"), false);
    state.Update(0.1f);
    s.SetBonesToSetupPose();
    state.Apply(s);
    // Half way through the mix, x is 0 + 0.5 × (10 − 0) = 5.
    EXPECT_NEAR(s.bones[0].x, 5, 1e-4);
    state.Update(0.2f);
    // After the 0.2 s mix is done, the entry no longer mixes from anything.
    EXPECT_EQ(state.GetCurrent(0)->mixingFrom, nullptr);

    // The user event fires once as kind 5 with its values.
    static int fired, kind;
    static std::string text;
    fired = 0;
    state.listener = [](sk::AnimationState*, int, int k, const sk::Event* ev) {
        ++fired;
        kind = k;
        text = ev->data->name + ":" + std::to_string(ev->intValue) + ":" + ev->stringValue;
    };
    state.SetAnimation(0, f.data->FindAnimation("swing"), true);
    // Four quarter steps run from 0 to 1, passing the event's time of 0.5 once.
    for (int i = 0; i < 4; ++i) {
        state.Update(0.25f);
        state.Apply(s);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(kind, 5);
    EXPECT_EQ(text, "hit:3:s");
}

TEST(SkeletonKit, BoundsClipperAndWeightedVertices)
{
    Fixture f;
    ASSERT_NE(f.data, nullptr);
    sk::Skeleton s(f.data.get());
    s.UpdateWorldTransform();
    sk::SkeletonBounds b;
    // The one bounding box becomes the only polygon in the bounds, so count is 1.
    b.Update(s, true);
    ASSERT_EQ(b.count, 1);
    EXPECT_TRUE(b.ContainsPoint(5, 5));
    // One point just outside each edge of the 10 × 10 box.
    for (auto p : {std::pair{-1.0f, 5.0f}, {11.0f, 5.0f}, {5.0f, -1.0f}, {5.0f, 11.0f}})
        EXPECT_FALSE(b.ContainsPoint(p.first, p.second)) << p.first << "," << p.second;
    EXPECT_TRUE(b.IntersectsSegment(-5, 5, 15, 5));
    EXPECT_FALSE(b.IntersectsSegment(-5, 20, 15, 20));
    EXPECT_EQ(b.maxX, 10);

    // Weighted vertex 0: 0.25 x (0,0)@upper + 0.75 x (0,0)@lower = (7.5, 0).
    const sk::Slot& meshSlot = s.slots[2];
    ASSERT_NE(meshSlot.attachment, nullptr);
    float world[6];
    // Three mesh vertices fill six floats, x and y in turn.
    sk::ComputeWorldVertices(s, meshSlot, *meshSlot.attachment, world);
    EXPECT_NEAR(world[0], 7.5f, 1e-5);
    EXPECT_NEAR(world[1], 0.0f, 1e-5);
    EXPECT_NEAR(world[2], 10.0f, 1e-5);  // vertex 1 wholly on lower

    // A 10 x 10 quad clipped by the left half keeps half its area.
    sk::Clipper clipper;
    // Clipping starts at the clip slot with that slot's polygon.
    clipper.Start(s, s.slots[3], *s.slots[3].attachment);
    ASSERT_TRUE(clipper.Active());
    const float quad[8] = {0, 0, 10, 0, 10, 10, 0, 10}, uvs[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    const uint16_t tris[6] = {0, 1, 2, 2, 3, 0};
    // The two triangles make up the whole 10 × 10 square.
    clipper.ClipTriangles(quad, uvs, tris, 2);
    float area = 0;
    // Each clipped index is doubled to reach its x and y, and the area of each output triangle is
    // added up.
    for (size_t t = 0; t + 2 < clipper.clippedTriangles.size(); t += 3) {
        float tri[6];
        for (int k = 0; k < 3; ++k) {
            tri[k * 2] = clipper.clippedVertices[clipper.clippedTriangles[t + size_t(k)] * 2u];
            tri[k * 2 + 1] = clipper.clippedVertices[clipper.clippedTriangles[t + size_t(k)] * 2u + 1];
        }
        area += std::fabs(sk::Polygon_Area(tri, 3));
    }
    EXPECT_NEAR(area, 50, 1e-3);
    // Ending at an index past the last slot closes the clip.
    clipper.EndAtSlot(int(s.slots.size()));
    EXPECT_FALSE(clipper.Active());
}

TEST(SkeletonKit, ReadersRefuseBadInput)
{
    struct Case {
        const char* name;
        std::string atlas, json;
    } cases[] = {
        {"no pages", "", "{}"},
        {"page size", "a.png\nsize: x, 4\n", "{}"},
        {"unknown parent", kAtlas, R"({"bones": [{"name": "a", "parent": "b"}]})"},
        {"missing region", kAtlas, R"({"bones": [{"name": "a"}], "slots": [{"name": "s", "bone": "a"}],
            "skins": [{"name": "default", "attachments": {"s": {"x": {}}}}]})"},
        {"mesh index", kAtlas, R"({"bones": [{"name": "a"}], "slots": [{"name": "s", "bone": "a"}],
            "skins": [{"name": "default", "attachments": {"s": {"m": {"type": "mesh", "path": "box",
            "uvs": [0, 0], "triangles": [0, 0, 5], "vertices": [0, 0]}}}}]})"},
        {"weighted bone", kAtlas, R"({"bones": [{"name": "a"}], "slots": [{"name": "s", "bone": "a"}],
            "skins": [{"name": "default", "attachments": {"s": {"b": {"type": "boundingbox", "vertexCount": 1,
            "vertices": [1, -3, 0, 0, 1]}}}}]})"},
        {"keys out of order", kAtlas, R"({"bones": [{"name": "a"}], "animations": {"x": {"bones": {"a":
            {"rotate": [{"time": 1}, {"time": 0}]}}}}})"},
        {"truncated", kAtlas, R"({"bones": [)"},
        {"too deep", kAtlas, std::string(100, '[') + std::string(100, ']')},
    };
    for (const Case& c : cases) {
        std::string error;
        // A failed atlas read must set an error; the skeleton read is then skipped. The first two
        // cases fail here.
        auto atlas = sk::Atlas_Read(c.atlas.data(), c.atlas.size(), "", sk::AtlasHooks{}, &error);
        if (atlas == nullptr) {
            EXPECT_FALSE(error.empty()) << c.name;
            continue;
        }
        auto data = sk::Json_ReadSkeleton(c.json.data(), c.json.size(), atlas.get(), &error);
        // Every other case must fail in the skeleton reader: a null result with an error set.
        EXPECT_EQ(data, nullptr) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

} // namespace

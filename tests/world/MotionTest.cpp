// Motion and the built-in field setters, path following by end action, and
// the physics body an instance builds through the physics recorder.
#include <cmath>

#include "WorldGeometrySupport.h"
#include "world/Path_Class.h"

namespace {

using world_test::GeometryTest;

TEST_F(GeometryTest, DirectionAndSpeedStayInStep)
{
    CInstance* i = At(0, 0);
    i->SetHspeed(3);
    i->SetVspeed(-4);
    EXPECT_NEAR(i->i_direction, 53.130102f, 1e-4);
    EXPECT_EQ(i->i_speed, 5.0f);  // exactly, after the snap to whole numbers

    i->SetDirection(90);
    i->SetSpeed(2);
    EXPECT_EQ(i->i_hspeed, 0.0f);
    EXPECT_EQ(i->i_vspeed, -2.0f);
    i->SetDirection(-90);
    EXPECT_EQ(i->i_direction, 270.0f);
    EXPECT_EQ(i->i_vspeed, 2.0f);

    // Straight down is 270, straight up 90; AddMotion adds a vector.
    i->SetSpeed(0);
    i->AddMotion(0, 3);
    EXPECT_EQ(i->i_direction, 0.0f);
    EXPECT_EQ(i->i_hspeed, 3.0f);

    // Friction never reverses the motion; a speed of 0 stays 0.
    i->SetSpeed(1);
    i->i_friction = 2;
    i->ApplyFrictionGravity();
    EXPECT_EQ(i->i_speed, 0.0f);
    i->ApplyFrictionGravity();
    EXPECT_EQ(i->i_speed, 0.0f);
    i->i_friction = 0;
    i->i_gravity = 1;  // towards 270: down
    i->ApplyFrictionGravity();
    EXPECT_EQ(i->i_vspeed, 1.0f);
    EXPECT_EQ(i->i_direction, 270.0f);
    EXPECT_TRUE(i->m_instFlags & IF_BBOX_DIRTY);
}

TEST_F(GeometryTest, FieldSetters)
{
    CInstance* i = At(0, 0);
    // Alarms 0..11; other indices read -1 and ignore writes.
    i->SetAlarm(3, 40);
    EXPECT_EQ(i->GetAlarm(3), 40);
    for (int32_t bad : {12, -1}) {
        i->SetAlarm(bad, 5);
        EXPECT_EQ(i->GetAlarm(bad), -1);
    }
    // The plain-transform flag follows scales, angle, blend and alpha.
    i->i_imagealpha = 1;
    i->SetImageXscale(2);
    EXPECT_FALSE(i->m_instFlags & IF_PLAIN_TRANSFORM);
    i->SetImageXscale(1);
    EXPECT_TRUE(i->m_instFlags & IF_PLAIN_TRANSFORM);

    // A sprite with fewer frames resets the image index; the same sprite
    // again changes nothing.
    const int32_t many = Sprite(4, 4, 0, 0, false, false, 10);
    const int32_t few = Sprite(4, 4, 0, 0, false, false, 2);
    i->SetSpriteIndex(many);
    i->SetImageIndex(5);
    i->SetSpriteIndex(many);
    EXPECT_EQ(i->GetImageIndex(), 5.0f);
    i->m_instFlags &= ~IF_BBOX_DIRTY;
    i->SetSpriteIndex(many);
    EXPECT_FALSE(i->m_instFlags & IF_BBOX_DIRTY);
    i->SetSpriteIndex(few);
    EXPECT_EQ(i->GetImageIndex(), 0.0f);
    EXPECT_EQ(i->GetImageNumber(), 2);
    EXPECT_TRUE(i->m_instFlags & IF_BBOX_DIRTY);

    // Frames from a sequence of 4 keys: 5.5 wraps to 1.5, half into key 1.
    const int32_t seq = Sprite(4, 4, 0, 0, false, false, 4);
    SpriteAt(seq)->frameKeys = {{0, 2}, {2, 6}, {8, 2}, {10, 2}};
    i->SetSpriteIndex(seq);
    i->SetImageIndex(5.5f);
    EXPECT_EQ(i->m_sequenceFrame, 2 + 0.5f * 6);
    EXPECT_EQ(i->GetImageIndex(), 5.5f);
    i->SetImageIndex(-0.5f);
    EXPECT_EQ(i->m_sequenceFrame, 10 + 0.5f * 2);

    i->SetPathPosition(1.5f);
    EXPECT_EQ(i->m_pPathTimeline->pathPosition, 1.0f);
    i->SetPathPositionPrevious(-2);
    EXPECT_EQ(i->m_pPathTimeline->pathPositionPrevious, 0.0f);

    // Unchanged positions do not mark the box.
    i->m_instFlags &= ~IF_BBOX_DIRTY;
    i->SetPosition(0, 0);
    EXPECT_FALSE(i->m_instFlags & IF_BBOX_DIRTY);
    i->SetPosition(1, 0);
    EXPECT_TRUE(i->m_instFlags & IF_BBOX_DIRTY);
}

TEST_F(GeometryTest, UpdatePathByEndAction)
{
    // (0, 0) -> (100, 0), straight and open, every point at speed 100.
    const int32_t p = Path_Add();
    CPath* path = Path_Find(p);
    path->SetClosed(false);
    path->AddPoint(0, 0, 100);
    path->AddPoint(100, 0, 100);
    struct Case {
        const char* name;
        int32_t action;
        float speed;
        bool result;
        float position;
        int32_t index;  // the path index afterwards (p: still following)
        float x, speedAfter;
    };
    // Each starts one step before its end: at 0.98 going forward, at 0.02
    // going back, so speed 4 crosses the end.
    const Case cases[] = {
        {"stop at the end", 0, 4, true, 1, -1, 100, 4},
        {"stop at the start", 0, -4, true, 0, -1, 0, -4},
        {"restart", 1, 4, true, 0, p, 0, 4},
        {"restart backwards", 1, -4, true, 1, p, 100, -4},
        {"continue", 2, 4, true, 0, p, 100, 4},
        {"reverse", 3, 4, true, 1, p, 100, -4},
        {"reverse at the start", 3, -4, true, 0, p, 0, 4},
        {"unknown action", 9, 4, true, 1, -1, 100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInstance* i = At(0, 0);
        i->StartPath(p, false, c.action, c.speed, 1, 0);
        ASSERT_EQ(i->m_pPathTimeline->pathIndex, p);
        i->SetPathPosition(c.speed > 0 ? 0.98f : 0.02f);
        EXPECT_EQ(i->UpdatePath(), c.result);
        EXPECT_EQ(i->m_pPathTimeline->pathPosition, c.position);
        EXPECT_EQ(i->m_pPathTimeline->pathIndex, c.index);
        EXPECT_NEAR(i->i_x, c.x, 1e-3);
        EXPECT_EQ(i->m_pPathTimeline->pathSpeed, c.speedAfter);
        EXPECT_EQ(i->i_speed, 0.0f);
    }
    // Stop answers true once: afterwards there is no path to follow.
    CInstance* once = At(0, 0);
    once->StartPath(p, false, 0, 4, 1, 0);
    once->SetPathPosition(0.98f);
    EXPECT_TRUE(once->UpdatePath());
    EXPECT_FALSE(once->UpdatePath());
    EXPECT_EQ(once->i_x, 100.0f);

    // Relative paths start where the instance is; a scale of 0 never
    // advances (and never divides by zero); a negative scale refuses.
    CInstance* rel = At(50, 50);
    rel->StartPath(p, true, 0, 10, 2, 90);
    EXPECT_TRUE(rel->UpdatePath() == false);
    EXPECT_NEAR(rel->i_x, 50, 1e-3);
    // Speed 10 at scale 2 covers 0.05 of the path: 5 units, turned 90° to
    // -y and doubled.
    EXPECT_NEAR(rel->i_y, 40, 1e-3);
    CInstance* flat = At(0, 0);
    flat->StartPath(p, false, 0, 4, 0, 0);
    EXPECT_FALSE(flat->UpdatePath());
    EXPECT_EQ(flat->m_pPathTimeline->pathPosition, 0.0f);
    EXPECT_FALSE(std::isnan(flat->i_x));
    CInstance* neg = At(0, 0);
    neg->StartPath(p, false, 0, 4, -1, 0);
    EXPECT_EQ(neg->m_pPathTimeline->pathIndex, -1);
    neg->StartPath(p + 7, false, 0, 4, 1, 0);
    EXPECT_EQ(neg->m_pPathTimeline->pathIndex, -1);
}

// ---- the physics body --------------------------------------------------------------------

class PhysicsBodyTest : public GeometryTest {
protected:
    void SetUp() override
    {
        world_test::WorldTest::SetUp();
        ASSERT_TRUE(Load("object poly\n physics 1 1 2 0.5 0.1 65539 0.25 0.5\n physics9 0.3 1 1\n"
                         " point 0 0\n point 4 0\n point 4 2\nend\n"
                         "object circle\n physics 1 0 0 1 0 0 0 0\n point 3 4\n point 5 0\nend\n"
                         "object bare\n physics 1 0 2 1 0 0 0 0\nend\n")) << log_;
        WorldSprites_Clear();
        // Loading fills the physics hooks; these tests read the recorder.
        PhysicsHooks = PhysicsHooksT{};
        PhysicsRecorder_Clear();
        sprite_ = Sprite(8, 8);
        PhysicsRecorder_SetWorld(&room_, 0.1f);
    }
    CInstance* Make(int32_t object, float xs, float ys)
    {
        CInstance* i = Create(object);
        i->SetSpriteIndex(sprite_);
        i->i_imagescalex = xs;
        i->i_imagescaley = ys;
        PhysicsRecorder_Clear();
        PhysicsRecorder_SetWorld(&room_, 0.1f);
        return i;
    }
    static std::vector<std::string> Calls() { return PhysicsRecorder_Calls(); }
    int32_t sprite_ = -1;
};

TEST_F(PhysicsBodyTest, AMirroredPolygonKeepsItsWinding)
{
    CInstance* i = Make(0, -1, 1);
    i->CreatePhysicsBody(&room_);
    const std::vector<std::string> expected = {
        "create 0", "polygon", "point -0.4 0.2", "point -0.4 0", "point -0 0",
        "settings 0.25 0.5 1 3 0.5 0.1 0.3 1 1", "bind 0 1 0 0", "delete 0"};
    EXPECT_EQ(Calls(), expected);
}

TEST_F(PhysicsBodyTest, CirclesNeedEqualScales)
{
    CInstance* i = Make(1, 2, 2.00005f);
    i->CreatePhysicsBody(&room_);
    const std::vector<std::string> expected = {"create 0", "circle 1", "settings 0 0 0 0 1 0 0.2 1 0",
                                               "bind 0 1 -6 -8", "delete 0"};
    EXPECT_EQ(Calls(), expected);

    CInstance* j = Make(1, 2, 2.001f);
    EXPECT_EQ(Raised([&] { j->CreatePhysicsBody(&room_); }),
              "Image scale for physics object using circle collision should not vary across axes: circle\n");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(PhysicsBodyTest, NoPointsNoWorldNoSpriteMeansNoBody)
{
    CInstance* i = Make(2, 1, 1);
    CaptureStdout capture;
    i->CreatePhysicsBody(&room_);
    EXPECT_NE(capture.Finish().find("Physics data with no vertices found, ignoring\n"), std::string::npos);
    EXPECT_TRUE(Calls().empty());
    CInstance* j = Make(0, 1, 1);
    j->CreatePhysicsBody(nullptr);
    int other = 0;
    j->CreatePhysicsBody(&other);
    j->SetSpriteIndex(-1);
    j->CreatePhysicsBody(&room_);
    EXPECT_TRUE(Calls().empty());
}

} // namespace

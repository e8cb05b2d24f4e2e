// The physics world without instances: a frame's sub-steps match a bare
// library world bit for bit, a paused world or 0 frames per second does
// nothing, gravity wakes sleeping bodies, one pair's manifolds are capped at
// eight a frame, and shapes the library would assert on are refused.
#include <gtest/gtest.h>

#include <box2d/box2d.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "physics/PhysicsFixture_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "script/Code_Error.h"
#include "support/CaptureStdout.h"
#include "vm/VM_Exec.h"

namespace {

// A dropped box at x 0 and a stack of ten boxes at x 5, on a floor, built in
// the same order in any library world; fixtures carry the world's filter.
std::vector<b2Body*> Scene(b2World* world, std::vector<std::unique_ptr<PhysicsFilter>>* filters)
{
    auto fixture = [&](b2Body* body, const b2PolygonShape& shape, float density) {
        b2FixtureDef def;
        def.shape = &shape;
        def.density = density;
        if (filters != nullptr) {
            filters->push_back(std::make_unique<PhysicsFilter>(PhysicsFilter{1, 1, 0}));
            def.userData.pointer = reinterpret_cast<uintptr_t>(filters->back().get());
        }
        body->CreateFixture(&def);
    };
    std::vector<b2Body*> bodies;
    b2BodyDef floorDef;
    floorDef.position.Set(0, 20);
    b2PolygonShape floor;
    floor.SetAsBox(50, 1);
    fixture(world->CreateBody(&floorDef), floor, 0);
    b2PolygonShape box;
    box.SetAsBox(0.5f, 0.5f);
    for (int k = 0; k < 11; ++k) {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.position = k == 0 ? b2Vec2(0, 12) : b2Vec2(5, 18.5f - 1.0f * static_cast<float>(k - 1));
        def.angle = k == 0 ? 0.3f : 0;
        bodies.push_back(world->CreateBody(&def));
        fixture(bodies.back(), box, 1);
    }
    return bodies;
}

struct SubStepCase {
    int32_t updateSpeed, fps;
    std::vector<float> steps;  // the library steps of one frame
};

TEST(PhysicsWorld, AFrameStepsLikeABareWorldForEverySubStepCase)
{
    const SubStepCase cases[] = {
        {60, 30, {1.0f / 60, 1.0f / 60}},
        {30, 60, {1.0f / 30 * 0.5f}},
        {90, 60, {1.0f / 90, 1.0f / 90 * 0.5f}},
    };
    for (const SubStepCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.updateSpeed) + " at " + std::to_string(c.fps));
        CPhysicsWorld world(c.updateSpeed, 0.1f);
        std::vector<std::unique_ptr<PhysicsFilter>> filters;
        const std::vector<b2Body*> ours = Scene(world.world, &filters);
        b2World bare(b2Vec2(0, 10));
        bare.SetAutoClearForces(false);
        const std::vector<b2Body*> theirs = Scene(&bare, nullptr);
        for (int frame = 0; frame < 90; ++frame) {
            world.Update(c.fps, false);
            for (float dt : c.steps)
                bare.Step(dt, 10, 10);
            bare.ClearForces();
        }
        for (size_t k = 0; k < ours.size(); ++k) {
            const b2Vec2 a = ours[k]->GetPosition(), b = theirs[k]->GetPosition();
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "body " << k;
            const float x = ours[k]->GetAngle(), y = theirs[k]->GetAngle();
            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "body " << k;
        }
        EXPECT_GT(ours[0]->GetPosition().y, 18.0f) << "the dropped box landed";
        // Bodies are destroyed with the world; their filters go with the test.
        for (b2Body* b = world.world->GetBodyList(); b != nullptr; b = b->GetNext())
            for (b2Fixture* f = b->GetFixtureList(); f != nullptr; f = f->GetNext())
                f->GetUserData().pointer = 0;
    }
}

TEST(PhysicsWorld, NoFramesPerSecondOrAPausedWorldStepsNothing)
{
    for (bool paused : {false, true}) {
        CPhysicsWorld world(60, 0.1f);
        world.paused = paused;
        b2BodyDef def;
        def.type = b2_dynamicBody;
        b2Body* body = world.world->CreateBody(&def);
        b2CircleShape shape;
        shape.m_radius = 1;
        body->CreateFixture(&shape, 1);
        world.Update(paused ? 60 : 0, false);
        EXPECT_EQ(body->GetPosition().y, 0.0f);
    }
}

// While the profiler is on, a frame's update is one node (6, 6); a frame of
// 0 frames per second opens none, nor does an update with the profiler off.
std::vector<std::string> g_nodes;

TEST(PhysicsWorld, AnUpdateIsTheProfilersPhysicsNode)
{
    const VMProfilerHooks saved = g_VMProfiler;
    const uint8_t wasOn = ProfilerEnabled;
    g_VMProfiler.begin = [](int32_t category, int32_t id) {
        g_nodes.push_back(std::to_string(category) + "," + std::to_string(id));
    };
    g_VMProfiler.end = [] { g_nodes.push_back("end"); };
    CPhysicsWorld world(60, 0.1f);
    g_nodes.clear();
    ProfilerEnabled = 1;
    world.Update(60, false);
    world.Update(0, false);
    ProfilerEnabled = 0;
    world.Update(60, false);
    ProfilerEnabled = wasOn;
    g_VMProfiler = saved;
    EXPECT_EQ(g_nodes, (std::vector<std::string>{"6,6", "end"}));
}

TEST(PhysicsWorld, GravityOtherThanNoneWakesSleepingDynamicBodies)
{
    const struct {
        float x, y;
        bool wakes;
    } cases[] = {{0, 0, false}, {0, 1, true}, {NAN, 0, true}};
    for (const auto& c : cases) {
        CPhysicsWorld world(60, 0.1f);
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.awake = false;
        b2Body* dynamic = world.world->CreateBody(&def);
        def.type = b2_kinematicBody;
        b2Body* kinematic = world.world->CreateBody(&def);
        world.SetGravity(c.x, c.y);
        EXPECT_EQ(dynamic->IsAwake(), c.wakes) << c.x << " " << c.y;
        EXPECT_FALSE(kinematic->IsAwake());
    }
}

// Update speed 540 at 60 frames a second: nine steps, so a resting pair
// reports nine manifolds in one frame; the ninth is dropped with a warning.
TEST(PhysicsWorld, ANinthManifoldOfAPairInOneFrameIsDroppedWithAWarning)
{
    CPhysicsWorld world(540, 0.1f);
    PhysicsFilter filter{1, 1, 0};
    b2BodyDef def;
    b2PolygonShape shape;
    shape.SetAsBox(1, 1);
    b2FixtureDef fd;
    fd.shape = &shape;
    fd.userData.pointer = reinterpret_cast<uintptr_t>(&filter);
    world.world->CreateBody(&def)->CreateFixture(&fd);
    def.type = b2_dynamicBody;
    def.position.Set(0, -1.99f);
    fd.density = 1;
    b2Body* top = world.world->CreateBody(&def);
    top->CreateFixture(&fd);
    CaptureStdout capture;
    world.Update(60, false);
    const std::string out = capture.Finish();
    EXPECT_NE(out.find("WARNING: Too many manifolds in collision\n"), std::string::npos) << out;
    for (b2Body* b = world.world->GetBodyList(); b != nullptr; b = b->GetNext())
        b->GetFixtureList()->GetUserData().pointer = 0;
}

// Shapes the library would assert on: refused before it sees them, with a
// console line (no debug handler) and no shape.
TEST(PhysicsFixture, ShapesTheLibraryWouldAssertOnAreRefused)
{
    g_ErrorProbeMode = true;
    const struct {
        const char* name;
        CPhysicsFixture::Shape shape;
        bool loop;
        std::vector<b2Vec2> points;
    } cases[] = {
        {"collinear polygon", CPhysicsFixture::Shape::Polygon, false, {{0, 0}, {1, 0}, {2, 0}}},
        {"welded polygon", CPhysicsFixture::Shape::Polygon, false, {{0, 0}, {0.001f, 0}, {0, 0.001f}}},
        {"two-point polygon", CPhysicsFixture::Shape::Polygon, false, {{0, 0}, {1, 0}}},
        {"one-point chain", CPhysicsFixture::Shape::Chain, false, {{0, 0}}},
        {"two-point loop", CPhysicsFixture::Shape::Chain, true, {{0, 0}, {1, 0}}},
        {"chain with close neighbours", CPhysicsFixture::Shape::Chain, false, {{0, 0}, {0.001f, 0}, {1, 1}}},
        {"NaN point", CPhysicsFixture::Shape::Chain, false, {{0, 0}, {NAN, 1}}},
    };
    for (const auto& c : cases) {
        CPhysicsFixture f(1);
        if (c.shape == CPhysicsFixture::Shape::Polygon)
            f.SetPolygonShape();
        else
            f.SetChainShape(c.loop);
        f.points = c.points;
        CaptureStdout capture;
        EXPECT_EQ(f.MakeShape(0, 0, "obj"), nullptr) << c.name;
        capture.Finish();
    }
    CPhysicsFixture box(2);
    box.SetBoxShape(0, 1);
    {
        CaptureStdout capture;
        EXPECT_EQ(box.MakeShape(0, 0, "obj"), nullptr);
        EXPECT_NE(capture.Finish().find("check failed"), std::string::npos);
    }
    g_ErrorProbeMode = false;
    g_ErrorFlag = false;
}

TEST(PhysicsFixture, APolygonTakesEightClockwisePointsAtMost)
{
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    CPhysicsFixture f(1);
    EXPECT_FALSE(f.AddPoint(0, 0));
    EXPECT_TRUE(g_ErrorFlag) << "no shape";
    g_ErrorFlag = false;
    f.SetPolygonShape();
    // A circle's outline, clockwise on screen (y down).
    for (int k = 0; k < 8; ++k) {
        const float a = 6.2831853f * static_cast<float>(k) / 8;
        EXPECT_TRUE(f.AddPoint(std::cos(a), std::sin(a)));
    }
    EXPECT_FALSE(g_ErrorFlag);
    EXPECT_FALSE(f.AddPoint(0, 0)) << "a ninth point";
    CPhysicsFixture ccw(2);
    ccw.SetPolygonShape();
    ccw.AddPoint(0, 0);
    ccw.AddPoint(0, 1);
    EXPECT_TRUE(ccw.AddPoint(1, 0));
    EXPECT_TRUE(g_ErrorFlag) << "anti-clockwise";
    EXPECT_EQ(ccw.points.size(), 3u) << "the point stays";
    g_ErrorProbeMode = false;
    g_ErrorFlag = false;
}

} // namespace

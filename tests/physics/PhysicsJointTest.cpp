// Joints and debug drawing without instances: the selectors of each kind
// against what was set, a kind's spring read back as given, joints going
// with their bodies (gears first) and their world, the debug flags reaching
// the library, and the library colours as bytes; then the registration
// table, short calls and the particle names without a world.
#include <gtest/gtest.h>

#include <box2d/box2d.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphics/BuiltinCallSupport.h"
#include "physics/Function_Physics.h"
#include "physics/PhysicsDebugRender.h"
#include "physics/PhysicsJoint_Class.h"
#include "physics/PhysicsWorld_Class.h"
#include "vm/Code_Function.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"
#include "world/World_Step.h"

namespace {

// World units per pixel for every world in these tests: a body at x 10 reads back as an anchor at
// 100 pixels, and the 5-unit gap between the two boxes as a length of 50.
constexpr float kScale = 0.1f;

// Adds a 1×1 box body at (x, y) in world units; a static box gets density 0, a dynamic one density
// 1 so that it has mass and moves when stepped.
b2Body* Box(CPhysicsWorld& w, float x, float y, bool dynamic)
{
    b2BodyDef def;
    def.type = dynamic ? b2_dynamicBody : b2_staticBody;
    def.position.Set(x, y);
    b2Body* body = w.world->CreateBody(&def);
    b2PolygonShape shape;
    shape.SetAsBox(0.5f, 0.5f);
    b2FixtureDef fd;
    fd.shape = &shape;
    fd.density = dynamic ? 1.0f : 0.0f;
    // The library's user data slot is an integer, so the PhysicsFilter's address is stored cast to
    // uintptr_t.
    fd.userData.pointer = reinterpret_cast<uintptr_t>(new PhysicsFilter{1, 1, 0});
    body->CreateFixture(&fd);
    return body;
}

// A static box at (10, 5) and a dynamic one at (15, 5), 5 units apart, in a world stepped at 60
// with scale kScale; world is declared first because members are built in declaration order and a
// and b need it.
struct Pair {
    CPhysicsWorld world{60, kScale};
    b2Body* a = Box(world, 10, 5, false);
    b2Body* b = Box(world, 15, 5, true);
};

// Anchors a distance joint at the two box centres, so its length is the 5-unit gap; with frequency
// 0 it stays rigid (min = max = length), as the spring test checks.
CPhysicsJoint* Distance(Pair& p, float frequency)
{
    b2DistanceJointDef def;
    def.Initialize(p.a, p.b, p.a->GetPosition(), p.b->GetPosition());
    CPhysicsJoint* j = p.world.CreateJoint(def, JOINT_DISTANCE);
    // The frequency is set before ApplySpring so that the call sees it when it sets the joint's
    // spring and limits.
    j->frequency = frequency;
    j->ApplySpring();
    return j;
}

TEST(PhysicsJoint, SelectorsReadWhatEachKindWasGiven)
{
    Pair p;
    CPhysicsJoint* distance = Distance(p, 0);
    b2RevoluteJointDef rd;
    rd.Initialize(p.a, p.b, b2Vec2(10, 5));
    rd.lowerAngle = -b2_pi / 4;
    rd.upperAngle = b2_pi / 2;
    rd.enableLimit = true;
    rd.maxMotorTorque = 3;
    rd.motorSpeed = 2;
    CPhysicsJoint* revolute = p.world.CreateJoint(rd, JOINT_REVOLUTE);
    b2DistanceJointDef rope;
    rope.bodyA = p.a;
    rope.bodyB = p.b;
    rope.minLength = 0;
    rope.maxLength = rope.length = 8;
    // Built from a distance-joint definition but created as JOINT_ROPE, so selector 15 (distance
    // length) reads 0 for it while selector 22 gives the maximum length, 8 units → 80 pixels.
    CPhysicsJoint* ropeJoint = p.world.CreateJoint(rope, JOINT_ROPE);
    b2WeldJointDef wd;
    wd.Initialize(p.a, p.b, b2Vec2(12, 5));
    wd.referenceAngle = 0.25f;
    CPhysicsJoint* weld = p.world.CreateJoint(wd, JOINT_WELD);
    b2FrictionJointDef fd;
    fd.Initialize(p.a, p.b, b2Vec2(12, 5));
    fd.maxForce = 4;
    fd.maxTorque = 6;
    CPhysicsJoint* friction = p.world.CreateJoint(fd, JOINT_FRICTION);
    // Each row names a joint, a selector and what GetValue must give: pixel values are world units
    // over kScale (5 → 50), and revolute limits are radians turned into degrees (-π/4 → -45, π/2 →
    // 90).
    const struct {
        const char* name;
        CPhysicsJoint* joint;
        int32_t selector;
        float expected;
    } cases[] = {
        {"distance anchor A x in pixels", distance, 0, 100},
        {"distance anchor B y in pixels", distance, 3, 50},
        {"distance length in pixels", distance, 15, 50},
        {"distance has no motor", distance, 7, 0},
        {"revolute lower limit in degrees", revolute, 19, -45},
        {"revolute upper limit in degrees", revolute, 20, 90},
        {"revolute limit enabled", revolute, 21, 1},
        {"revolute motor speed", revolute, 7, 2},
        {"revolute max motor torque", revolute, 10, 3},
        {"rope has no distance length", ropeJoint, 15, 0},
        {"rope max length in pixels", ropeJoint, 22, 80},
        {"weld reference angle in radians", weld, 8, 0.25f},
        {"friction max torque", friction, 23, 6},
        {"friction max force", friction, 24, 4},
        {"a selector past 24", revolute, 25, 0},
        {"a negative selector", revolute, -1, 0},
    };
    // The tolerance of 1e-4 allows for the float arithmetic of the scale and degree conversions.
    for (const auto& c : cases)
        EXPECT_NEAR(c.joint->GetValue(c.selector), c.expected, 1e-4) << c.name;

    // Writes: the length read and written back stays; limits move one end;
    // values a kind has no place for, and non-finite values, change nothing.
    distance->SetValue(15, distance->GetValue(15));
    EXPECT_NEAR(distance->GetValue(15), 50, 1e-4);
    // 30 pixels at scale 0.1 is 3 world units, and a rigid joint's minimum and maximum follow the
    // new length.
    distance->SetValue(15, 30);
    auto* dj = static_cast<b2DistanceJoint*>(distance->joint);
    EXPECT_FLOAT_EQ(dj->GetMinLength(), 3.0f) << "a rigid joint stays rigid at its new length";
    EXPECT_FLOAT_EQ(dj->GetMaxLength(), 3.0f);
    // -30 degrees is below the upper limit of 90, so only the lower end moves and the upper still
    // reads 90.
    revolute->SetValue(19, -30);
    EXPECT_NEAR(revolute->GetValue(19), -30, 1e-4);
    EXPECT_NEAR(revolute->GetValue(20), 90, 1e-4);
    revolute->SetValue(19, 120);  // above the upper limit: left out
    EXPECT_NEAR(revolute->GetValue(19), -30, 1e-4);
    // A fractional 0.4 given to the limit flag reads back as 0, not as 0.4 or 1.
    revolute->SetValue(21, 0.4f);
    EXPECT_EQ(revolute->GetValue(21), 0);
    // A NaN torque leaves the earlier maximum of 3 in place.
    revolute->SetValue(10, NAN);
    EXPECT_EQ(revolute->GetValue(10), 3);
    // 20 pixels is 2 world units; the rope keeps it and reads back 20.
    ropeJoint->SetValue(22, 20);
    EXPECT_NEAR(ropeJoint->GetValue(22), 20, 1e-4);
    friction->SetValue(24, -1);  // negative forces are refused
    EXPECT_EQ(friction->GetValue(24), 4);
    distance->EnableMotor(true);  // nothing to switch on a distance joint
    EXPECT_EQ(distance->GetValue(7), 0);
}

TEST(PhysicsJoint, ASpringReadsBackAsGivenAndADistanceWithoutOneIsRigid)
{
    Pair p;
    CPhysicsJoint* rigid = Distance(p, 0);
    auto* rj = static_cast<b2DistanceJoint*>(rigid->joint);
    EXPECT_EQ(rj->GetMinLength(), rj->GetLength());
    EXPECT_EQ(rj->GetMaxLength(), rj->GetLength());
    // Selector 18 takes the frequency (2 Hz) and 17 the damping ratio (0.5), in the order
    // b2LinearStiffness below takes them; a non-zero frequency turns the rigid joint into a
    // spring.
    rigid->SetValue(18, 2);
    rigid->SetValue(17, 0.5f);
    EXPECT_FLOAT_EQ(rigid->GetValue(18), 2);
    EXPECT_FLOAT_EQ(rigid->GetValue(17), 0.5f);
    float stiffness = 0, damping = 0;
    // The library helper computes stiffness and damping from the frequency, ratio and the two
    // bodies' masses, so the joint must hold exactly what this same call gives.
    b2LinearStiffness(stiffness, damping, 2, 0.5f, p.a, p.b);
    EXPECT_FLOAT_EQ(rj->GetStiffness(), stiffness);
    EXPECT_FLOAT_EQ(rj->GetDamping(), damping);
    EXPECT_LT(rj->GetMinLength(), rj->GetLength()) << "a spring has no limits";
    // A spring's open maximum is the library's very large length, hence the bound of 1e30 rather
    // than an exact value.
    EXPECT_GT(rj->GetMaxLength(), 1e30f);
    // The rigid joint holds its length while the body falls.
    Pair q;
    CPhysicsJoint* held = Distance(q, 0);
    // 120 steps at 60 per second is two seconds in which the dynamic box hangs from the static
    // one; the gap stays at 5 units within 0.02, and the length still reads 50 pixels.
    for (int i = 0; i < 120; ++i)
        q.world.Update(60, false);
    EXPECT_NEAR(b2Distance(q.a->GetPosition(), q.b->GetPosition()), 5.0f, 0.02f);
    EXPECT_NEAR(held->GetValue(15), 50, 1e-3);
}

TEST(PhysicsJoint, JointsGoWithTheirBodiesGearsFirstAndWithTheirWorld)
{
    // The ids are kept outside the block so that they can be looked up after the Pair, and its
    // world, are destroyed.
    int32_t revoluteId = 0, gearId = 0, lastId = 0;
    {
        Pair p;
        b2Body* c = Box(p.world, 20, 5, true);
        b2RevoluteJointDef r1;
        r1.Initialize(p.a, p.b, b2Vec2(10, 5));
        CPhysicsJoint* j1 = p.world.CreateJoint(r1, JOINT_REVOLUTE);
        b2RevoluteJointDef r2;
        r2.Initialize(p.a, c, b2Vec2(20, 5));
        CPhysicsJoint* j2 = p.world.CreateJoint(r2, JOINT_REVOLUTE);
        // The gear couples the two revolute joints through their library joints, so deleting
        // either revolute must also remove the gear.
        b2GearJointDef g;
        g.bodyA = p.b;
        g.bodyB = c;
        g.joint1 = j1->joint;
        g.joint2 = j2->joint;
        g.ratio = 1;
        CPhysicsJoint* gear = p.world.CreateJoint(g, JOINT_GEAR);
        revoluteId = j1->id;
        gearId = gear->id;
        // Ids are handed out one after another in creation order: j1, then j2, then the gear.
        EXPECT_EQ(j2->id, j1->id + 1);
        EXPECT_EQ(gear->id, j2->id + 1);
        EXPECT_EQ(PhysicsJoint_FindByJoint(gear->joint), gear);
        // Deleting the first revolute joint takes the gear over it along
        // (the library would keep the gear pointing at the freed joint).
        p.world.DeleteJoint(revoluteId);
        EXPECT_EQ(PhysicsJoint_Find(revoluteId), nullptr);
        EXPECT_EQ(PhysicsJoint_Find(gearId), nullptr);
        EXPECT_EQ(p.world.world->GetJointCount(), 1);
        // A body's joints go before the body.
        PhysicsJoint_DeleteOnBody(c);
        EXPECT_EQ(p.world.world->GetJointCount(), 0);
        Distance(p, 0);
        // PhysicsJoint_NextId is the id the next joint will get, so one less is the id just given
        // to this distance joint.
        lastId = PhysicsJoint_NextId() - 1;
        ASSERT_NE(PhysicsJoint_Find(lastId), nullptr);
        p.world.Update(60, false);
    }
    EXPECT_EQ(PhysicsJoint_Find(lastId), nullptr) << "the world's records go with it";
    Pair other;
    // A joint in a new world gets the next id after lastId, even though the joint that held lastId
    // is gone.
    EXPECT_EQ(Distance(other, 0)->id, lastId + 1) << "ids are never reused";
}

// Records which callbacks the library made.
struct RecordingDraw : b2Draw {
    // The callbacks' names in the order the library made them; each override only appends its
    // name.
    std::vector<std::string> calls;
    void DrawPolygon(const b2Vec2*, int32, const b2Color&) override { calls.push_back("polygon"); }
    void DrawSolidPolygon(const b2Vec2*, int32, const b2Color&) override { calls.push_back("solid polygon"); }
    void DrawCircle(const b2Vec2&, float, const b2Color&) override { calls.push_back("circle"); }
    void DrawSolidCircle(const b2Vec2&, float, const b2Vec2&, const b2Color&) override { calls.push_back("solid circle"); }
    void DrawSegment(const b2Vec2&, const b2Vec2&, const b2Color&) override { calls.push_back("segment"); }
    void DrawTransform(const b2Transform&) override { calls.push_back("transform"); }
    void DrawPoint(const b2Vec2&, float, const b2Color&) override { calls.push_back("point"); }
};

TEST(PhysicsDebugDraw, ScriptFlagsReachTheLibrarysFlags)
{
    // Each script bit maps to one library bit (1 shapes, 2 joints, 4 centres of mass, 8 bounding
    // boxes, 64 pairs); 16 and 32 have no library bit and draw nothing.
    const struct {
        uint32_t script, library;
        const char* first;  // the first callback, or null for none
    } cases[] = {
        {1, b2Draw::e_shapeBit, "solid polygon"},
        {2, b2Draw::e_jointBit, "segment"},
        {4, b2Draw::e_centerOfMassBit, "transform"},
        {8, b2Draw::e_aabbBit, "polygon"},
        {64, b2Draw::e_pairBit, nullptr},  // one body has no pairs
        {16, 0, nullptr},
        {32, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(PhysicsDebug_LibraryFlags(c.script), c.library);
        // A fresh world for each case, so no drawing of an earlier case is left in the recorder or
        // the world.
        Pair p;
        Distance(p, 0);
        RecordingDraw draw;
        p.world.DrawDebug(c.script, &draw);
        if (c.first == nullptr) {
            EXPECT_TRUE(draw.calls.empty());
        } else {
            ASSERT_FALSE(draw.calls.empty());
            EXPECT_EQ(draw.calls[0], c.first);
        }
        // DrawDebug sets the library flags only for its own call and clears them before returning.
        EXPECT_EQ(draw.GetFlags(), 0u) << "flags are 0 outside the drawing";
    }
    // Every script bit set gives 0x1F, the library's five draw bits and nothing more.
    EXPECT_EQ(PhysicsDebug_LibraryFlags(0xFFFFFFFF), 0x1Fu);
}

TEST(PhysicsDebugDraw, LibraryColoursBecomeBytesWithFullColourAt255)
{
    const struct {
        float channel;
        int byte;
    } cases[] = {{0, 0}, {0.5f, 128}, {0.25f, 64}, {0.999f, 255}, {1.0f, 255}, {2.0f, 255}, {-1, 0}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PhysicsDebug_ColourByte(c.channel), c.byte) << c.channel;
    // Red sits in the low byte: red 1 → 0xFF in bits 0–7, green 0.5 → 0x80 in bits 8–15, blue 0 →
    // 0 above, giving 0x0080FF.
    EXPECT_EQ(PhysicsDebug_Colour(b2Color(1, 0.5f, 0)), 0x0080FFu);
}

class PhysicsBuiltins : public ScriptErrors {
protected:
    void SetUp() override
    {
        ScriptErrors::SetUp();
        // The table is emptied before registering, so the count of 98 checked below holds only
        // what RegisterPhysicsBuiltins adds, and it is emptied again on the way out.
        FreeBuiltins();
        RegisterPhysicsBuiltins();
    }
    void TearDown() override
    {
        FreeBuiltins();
        ScriptErrors::TearDown();
    }
};

TEST_F(PhysicsBuiltins, TheTableHoldsEveryNameOnceInItsOrder)
{
    const char* names =
        "physics_world_create physics_world_gravity physics_world_update_speed physics_world_update_iterations "
        "physics_world_draw_debug physics_pause_enable physics_fixture_create physics_fixture_set_kinematic "
        "physics_fixture_set_awake physics_fixture_set_density physics_fixture_set_restitution "
        "physics_fixture_set_friction physics_fixture_set_collision_group physics_fixture_set_sensor "
        "physics_fixture_set_linear_damping physics_fixture_set_angular_damping physics_fixture_set_circle_shape "
        "physics_fixture_set_box_shape physics_fixture_set_edge_shape physics_fixture_set_polygon_shape "
        "physics_fixture_set_chain_shape physics_fixture_add_point physics_fixture_bind physics_fixture_bind_ext "
        "physics_fixture_delete physics_apply_force physics_apply_impulse physics_apply_angular_impulse "
        "physics_apply_local_force physics_apply_local_impulse physics_apply_torque physics_mass_properties "
        "physics_draw_debug physics_test_overlap physics_remove_fixture physics_get_friction physics_get_density "
        "physics_get_restitution physics_set_friction physics_set_density physics_set_restitution "
        "physics_joint_distance_create physics_joint_rope_create physics_joint_revolute_create "
        "physics_joint_prismatic_create physics_joint_pulley_create physics_joint_wheel_create "
        "physics_joint_gear_create physics_joint_weld_create physics_joint_friction_create "
        "physics_joint_enable_motor physics_joint_get_value physics_joint_set_value physics_joint_delete "
        "physics_particle_create physics_particle_delete physics_particle_delete_region_circle "
        "physics_particle_delete_region_box physics_particle_delete_region_poly physics_particle_set_flags "
        "physics_particle_set_category_flags physics_particle_draw physics_particle_draw_ext physics_particle_count "
        "physics_particle_get_data physics_particle_get_data_particle physics_particle_group_begin "
        "physics_particle_group_circle physics_particle_group_box physics_particle_group_polygon "
        "physics_particle_group_add_point physics_particle_group_end physics_particle_group_join "
        "physics_particle_group_delete physics_particle_group_count physics_particle_group_get_data "
        "physics_particle_group_get_mass physics_particle_group_get_inertia physics_particle_group_get_centre_x "
        "physics_particle_group_get_centre_y physics_particle_group_get_vel_x physics_particle_group_get_vel_y "
        "physics_particle_group_get_ang_vel physics_particle_group_get_x physics_particle_group_get_y "
        "physics_particle_group_get_angle physics_particle_set_group_flags physics_particle_get_group_flags "
        "physics_particle_get_max_count physics_particle_get_radius physics_particle_get_density "
        "physics_particle_get_damping physics_particle_get_gravity_scale physics_particle_set_max_count "
        "physics_particle_set_radius physics_particle_set_density physics_particle_set_damping "
        "physics_particle_set_gravity_scale";
    std::vector<std::string> expected;
    // Splits the name list on single spaces; a name ends at a space or at the string's end, and
    // the space itself is skipped.
    for (const char* p = names; *p != 0;) {
        const char* end = p;
        while (*end != 0 && *end != ' ')
            ++end;
        expected.emplace_back(p, end);
        p = *end == ' ' ? end + 1 : end;
    }
    ASSERT_EQ(expected.size(), 98u);
    ASSERT_EQ(g_BuiltinCount, 98);
    for (int32_t i = 0; i < 98; ++i)
        EXPECT_EQ(Builtin_At(i)->name, expected[size_t(i)]) << i;
    // Five particle names are registered with counts other than what they read.
    const struct {
        const char* name;
        int32_t registered;
    } counts[] = {{"physics_joint_prismatic_create", 13}, {"physics_particle_get_data_particle", 2},
                  {"physics_particle_group_circle", 2}, {"physics_particle_group_box", 3},
                  {"physics_particle_group_polygon", 1}, {"physics_particle_group_add_point", 3}};
    // FindFunctionIndex gives a name's index in the table, and argc there is the count the
    // registration gave it.
    for (const auto& c : counts) {
        int32_t index = -1;
        ASSERT_TRUE(FindFunctionIndex(c.name, &index));
        EXPECT_EQ(Builtin_At(index)->argc, c.registered) << c.name;
    }
}

TEST_F(PhysicsBuiltins, ShortCallsAreRefusedAndParticleNamesNeedAWorld)
{
    const struct {
        const char* name;
        int given;
        std::string error;
    } cases[] = {
        {"physics_joint_get_value", 1, "incorrect number of arguments to physics_joint_get_value"},
        {"physics_apply_force", 3, "incorrect number of arguments to physics_apply_force"},
        {"physics_particle_get_data_particle", 2, "incorrect number of arguments to physics_particle_get_data_particle"},
        {"physics_particle_group_box", 1, "incorrect number of arguments to physics_particle_group_box"},
        {"physics_joint_delete", 1, "The current room does not have a physics world representation"},
        {"physics_world_draw_debug", 1, "The current room does not have a physics world representation"},
        {"physics_draw_debug", 0, "The current room does not have a physics world representation"},
        {"physics_joint_enable_motor", 2, "A joint does not exist"},
        {"physics_apply_torque", 1, "The instance does not have an associated physics representation"},
    };
    // Every argument is -7: a call short of its count fails the count check first, and a call with
    // enough stops at its first lookup, whether that is the room's world, a joint or the
    // instance's physics.
    for (const auto& c : cases)
        EXPECT_EQ(RaisedBy(c.name, std::vector<RValue>(size_t(c.given), script_test::Number(-7))), c.error) << c.name;
    // Every particle name, given what it reads, names itself.
    for (int32_t i = 0; i < g_BuiltinCount; ++i) {
        const std::string name = Builtin_At(i)->name;
        // rfind from position 0 only matches at the start, so this is a prefix test for the
        // particle builtins.
        if (name.rfind("physics_particle_", 0) != 0)
            continue;
        // Twelve arguments are enough for every particle builtin, so each one gets past its count
        // check to the world check, whose message here begins with the builtin's name and "()".
        EXPECT_EQ(RaisedBy(name.c_str(), std::vector<RValue>(12, script_test::Number(0))),
                  name + "() The current room does not have a physics world representation");
    }
}

// physics_world_create steps a new world at the room's speed, or on the
// game-speed clock (the layered format) at the game's current speed; a
// second call changes only the scale and speed.
TEST_F(PhysicsBuiltins, ANewWorldStepsAtTheRoomsSpeedOrOnTheClockAtTheGames)
{
    // The game-speed hook and the format flag are globals, so both are saved here and put back at
    // the end for the tests that follow.
    double (*const savedFps)() = Physics_GameSpeedFps;
    const bool savedFormat = g_WorldLayeredFormat;
    // At 45.7 frames a second, the layered format's world gets an update speed of 45, the whole
    // part, while the other format takes the room's 30.
    Physics_GameSpeedFps = [] { return 45.7; };
    for (const bool layered : {false, true}) {
        CRoom room;
        room.m_speed = 30;
        Room_SetCurrent(&room);
        g_WorldLayeredFormat = layered;
        CallBuiltin("physics_world_create", {script_test::Number(0.1)});
        CPhysicsWorld* w = Physics_WorldOf(&room);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->updateSpeed, layered ? 45 : 30);
        // A second create keeps the same world and changes only its scale to 0.5 (and its speed).
        CallBuiltin("physics_world_create", {script_test::Number(0.5)});
        EXPECT_EQ(Physics_WorldOf(&room), w);
        EXPECT_FLOAT_EQ(w->scale(), 0.5f);
        // The current room is cleared before the local room goes out of scope at the end of the
        // loop body.
        Room_SetCurrent(nullptr);
    }
    g_WorldLayeredFormat = savedFormat;
    Physics_GameSpeedFps = savedFps;
}

} // namespace

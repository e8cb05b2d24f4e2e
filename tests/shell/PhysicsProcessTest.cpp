// Physics in a real run: a builder game whose room has a world (gravity 10,
// 0.1 metres a pixel) places a floor and a box; their create events bind box
// fixtures (the box with density), the box falls, lands and raises its
// collision event, and after 60 frames its position is the one a bare
// library world stepped the same way gives.
#include <gtest/gtest.h>

#include <box2d/box2d.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string PhysicsNumber(double value)
{
    std::ostringstream text;
    text << " push.d " << value << "\n conv.d.v\n";
    return text.str();
}

std::string PhysicsSay(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n";
}

std::string PhysicsSayVar(const std::string& scope, const std::string& name)
{
    return " push.v " + scope + " $" + name + "$\n call.i show_debug_message 1\n popz.v\n";
}

// f = physics_fixture_create(); box shape (hw, hh); density; bind to self.
std::string BindBox(double hw, double hh, double density)
{
    return " call.i physics_fixture_create 0\n pop.v.v self $f$\n" + PhysicsNumber(hh) + PhysicsNumber(hw) +
           " push.v self $f$\n call.i physics_fixture_set_box_shape 3\n popz.v\n" + PhysicsNumber(density) +
           " push.v self $f$\n call.i physics_fixture_set_density 2\n popz.v\n" + PhysicsNumber(-1) +
           " push.v self $f$\n call.i physics_fixture_bind 2\n popz.v\n" + PhysicsNumber(0) + " pop.v.v self $n$\n" +
           PhysicsNumber(0) + " pop.v.v self $hit$\n";
}

// name(arguments) with its value left on the stack; each argument is a push,
// the first argument first.
std::string CallV(const std::string& name, const std::vector<std::string>& arguments)
{
    std::string text;
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
        text += *it;
    return text + " call.i " + name + " " + std::to_string(arguments.size()) + "\n";
}

std::string PhysicsPrint(const std::string& value) { return value + " call.i show_debug_message 1\n popz.v\n"; }
std::string PhysicsGlobal(const std::string& name) { return " push.v global $" + name + "$\n"; }

std::vector<std::string> Numbers(std::initializer_list<double> values)
{
    std::vector<std::string> out;
    for (double v : values)
        out.push_back(PhysicsNumber(v));
    return out;
}

// The two numbers printed after the line "at", where a run printed them.
b2Vec2 PrintedAt(const std::string& out)
{
    const size_t at = out.find("at\n");
    EXPECT_NE(at, std::string::npos) << out;
    b2Vec2 p(NAN, NAN);
    if (at != std::string::npos) {
        std::istringstream lines(out.substr(at + 3));
        lines >> p.x >> p.y;
    }
    return p;
}

// 60 frames of a bare world at 60 steps a second, as the runner steps it.
void StepSixtyFrames(b2World& world)
{
    for (int frame = 0; frame < 60; ++frame) {
        world.Step(1.0f / 60, 10, 10);
        world.ClearForces();
    }
}

// The box after 60 frames in a bare library world built the same way.
b2Vec2 ReferenceBox()
{
    b2World world(b2Vec2(0, 10));
    world.SetAutoClearForces(false);
    b2BodyDef floorDef;
    floorDef.position.Set(100 * 0.1f, 200 * 0.1f);
    b2PolygonShape floorShape;
    floorShape.SetAsBox(100 * 0.1f, 10 * 0.1f);
    world.CreateBody(&floorDef)->CreateFixture(&floorShape, 0);
    b2BodyDef boxDef;
    boxDef.type = b2_dynamicBody;
    boxDef.position.Set(100 * 0.1f, 160 * 0.1f);
    b2PolygonShape boxShape;
    boxShape.SetAsBox(8 * 0.1f, 8 * 0.1f);
    b2Body* box = world.CreateBody(&boxDef);
    box->CreateFixture(&boxShape, 1);
    StepSixtyFrames(world);
    return b2Vec2(box->GetPosition().x / 0.1f, box->GetPosition().y / 0.1f);
}

class PhysicsProcess : public process_test::RunnerProcess {};

TEST_F(PhysicsProcess, ABoxFallsOntoTheFloorAndRaisesItsCollisionEvent)
{
    const std::string step = " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n"
                             " push.v self $n$\n push.d 60\n set.d.v eq\n bf running\n" +
                             PhysicsSay("at") + PhysicsSayVar("self", "x") + PhysicsSayVar("self", "y") +
                             PhysicsSayVar("builtin", "phy_position_y") +
                             " call.i game_end 0\n popz.v\nrunning:\n";
    const std::string hit = " push.v self $hit$\n push.d 0\n set.d.v eq\n bf seen\n" + PhysicsNumber(1) +
                            " pop.v.v self $hit$\n" + PhysicsSay("hit") + PhysicsSayVar("builtin", "phy_collision_points") +
                            "seen:\n";
    Game("games/fall.unx",
         "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
         "code floor_create\n" + BindBox(100, 10, 0) + " exit.i\nend\n"
         "code box_create\n" + BindBox(8, 8, 1) + " exit.i\nend\n"
         "code box_step\n" + step + " exit.i\nend\n"
         "code box_hit\n" + hit + " exit.i\nend\n"
         "object floor\n event 0 0 floor_create\nend\n"
         "object box\n event 0 0 box_create\n event 3 0 box_step\n event 4 0 box_hit\nend\n"
         "room only\n speed 60\n physics 1 0 10 0.1\n"
         " instance 100 200 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         " instance 100 160 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         "end\n");
    const RunResult r = Run("-noaudio -headless -game ../games/fall.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    // Resting on the floor, two contact points in its first frame there.
    EXPECT_NE(r.out.find("hit\n2\n"), std::string::npos) << r.out;
    const size_t at = r.out.find("at\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(at + 3));
    double x = 0, y = 0, bodyY = 0;
    lines >> x >> y >> bodyY;
    EXPECT_EQ(bodyY, y) << "the instance sits on its body";
    const b2Vec2 expected = ReferenceBox();
    EXPECT_NEAR(x, expected.x, 0.01) << r.out;
    EXPECT_NEAR(y, expected.y, 0.01) << r.out;
    EXPECT_GT(y, 170.0) << "the box fell";
    ExpectNoSanitizerReport(r.out);
}

// A persistent box with a body in the first physics room: room end releases
// the body after the room-end event (which still reads its position), so in
// the second physics room it has none (phy_position_x reads undefined);
// there game_save is refused.
TEST_F(PhysicsProcess, RoomEndReleasesBodiesAndAPhysicsRoomCannotBeSaved)
{
    const std::string step = " push.v builtin $room$\n push.d 0\n set.d.v eq\n bf second\n" + PhysicsSay("first") +
                             PhysicsSayVar("builtin", "phy_position_x") + " call.i room_goto_next 0\n popz.v\n exit.i\n"
                             "second:\n" + PhysicsSay("second") + PhysicsSayVar("builtin", "phy_position_x") +
                             " push.s \"s.dat\"\n conv.s.v\n call.i game_save 1\n popz.v\n" + PhysicsSay("saved") +
                             " call.i game_end 0\n popz.v\n";
    Game("games/rooms.unx",
         "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0 1\nend\n"
         "code box_create\n" + BindBox(8, 8, 1) + " exit.i\nend\n"
         "code box_step\n" + step + " exit.i\nend\n"
         "code box_end\n" + PhysicsSay("end") + PhysicsSayVar("builtin", "phy_position_x") + " exit.i\nend\n"
         "object box\n persistent 1\n event 0 0 box_create\n event 3 0 box_step\n event 7 5 box_end\nend\n"
         "room first\n speed 1000\n physics 1 0 10 0.1\n"
         " instance 100 160 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         "end\n"
         "room second\n speed 1000\n physics 1 0 10 0.1\nend\n");
    const RunResult r = Run("-noaudio -headless -game ../games/rooms.unx");
    process_test::ExpectInOrder(r.out, {"first\n100\n", "end\n100", "second\nundefined\n",
                                        "game_save unavailable for rooms using physics"});
    EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
    ExpectNoSanitizerReport(r.out);
}

// The pendulum of the joint game after 60 frames in a bare library world: a
// static anchor at (10, 5) m and a box hanging from it on a revolute joint.
b2Vec2 ReferencePendulum()
{
    b2World world(b2Vec2(0, 10));
    world.SetAutoClearForces(false);
    b2BodyDef anchorDef;
    anchorDef.position.Set(10, 5);
    b2PolygonShape anchorShape;
    anchorShape.SetAsBox(0.8f, 0.8f);
    b2Body* anchor = world.CreateBody(&anchorDef);
    anchor->CreateFixture(&anchorShape, 0);
    b2BodyDef bobDef;
    bobDef.type = b2_dynamicBody;
    bobDef.position.Set(15, 5);
    b2PolygonShape bobShape;
    bobShape.SetAsBox(0.4f, 0.4f);
    b2Body* bob = world.CreateBody(&bobDef);
    bob->CreateFixture(&bobShape, 1);
    b2RevoluteJointDef def;
    def.Initialize(anchor, bob, b2Vec2(10, 5));
    def.lowerAngle = -45 * b2_pi / 180;
    def.upperAngle = 45 * b2_pi / 180;
    world.CreateJoint(&def);
    StepSixtyFrames(world);
    return b2Vec2(bob->GetPosition().x / 0.1f, bob->GetPosition().y / 0.1f);
}

// Joints in a real run: a pendulum on a revolute joint swings as the bare
// library's does; a distance joint's length reads back and writes back
// unchanged; a rope reads its maximum length; a joint with the same body at
// both ends and a gear over a distance joint give -1 without ending the run;
// placed on the anchor the box overlaps it; a negative friction is stored
// as 0; a particle group keeps its 49 particles; destroying an instance
// deletes its joints, whose ids then raise.
TEST_F(PhysicsProcess, JointsLinkBodiesAndAnswerTheirSelectors)
{
    const std::string count = " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n";
    auto at = [](int frame, const std::string& label) {
        return " push.v self $n$\n push.d " + std::to_string(frame) + "\n set.d.v eq\n bf " + label + "\n";
    };
    const std::string bobCreate =
        BindBox(4, 4, 1) +
        CallV("physics_joint_revolute_create", Numbers({0, -1, 100, 50, -45, 45, 0, 0, 0, 0, 0})) +
        " pop.v.v global $jr$\n" + PhysicsSay("rev") + PhysicsPrint(PhysicsGlobal("jr"));
    const std::string bob2Create =
        BindBox(4, 4, 1) + CallV("physics_joint_distance_create", Numbers({2, -1, 100, 150, 150, 150, 0})) +
        " pop.v.v global $jd$\n" + PhysicsSay("dist") + PhysicsPrint(PhysicsGlobal("jd")) +
        CallV("physics_joint_rope_create", Numbers({2, -1, 100, 150, 150, 150, 80, 0})) + " pop.v.v global $jrope$\n" +
        PhysicsSay("self") + PhysicsPrint(CallV("physics_joint_distance_create", Numbers({-1, -1, 0, 0, 10, 0, 0})));
    auto get = [](const char* joint, double selector) {
        return PhysicsPrint(CallV("physics_joint_get_value", {PhysicsGlobal(joint), PhysicsNumber(selector)}));
    };
    const std::string bobEnd =
        at(60, "later") + PhysicsSay("at") + PhysicsSayVar("self", "x") + PhysicsSayVar("self", "y") + PhysicsSay("limits") + get("jr", 19) +
        get("jr", 20) + PhysicsSay("anchor") + get("jr", 0) + get("jr", 1) +
        CallV("physics_joint_enable_motor", {PhysicsGlobal("jd"), PhysicsNumber(1)}) + " popz.v\n" + PhysicsSay("length") +
        get("jd", 15) + CallV("physics_joint_set_value", {PhysicsGlobal("jd"), PhysicsNumber(15), CallV("physics_joint_get_value", {PhysicsGlobal("jd"), PhysicsNumber(15)})}) +
        " popz.v\n" + get("jd", 15) + PhysicsSay("rope") + get("jrope", 15) + get("jrope", 22) + PhysicsSay("gear") +
        PhysicsPrint(CallV("physics_joint_gear_create", {PhysicsNumber(0), PhysicsNumber(1), PhysicsGlobal("jr"), PhysicsGlobal("jd"), PhysicsNumber(1)})) +
        PhysicsSay("overlap") + PhysicsPrint(CallV("physics_test_overlap", Numbers({100, 50, 0, 0}))) +
        PhysicsPrint(CallV("physics_test_overlap", Numbers({400, 400, 0, 0}))) + PhysicsSay("friction") +
        CallV("physics_set_friction", Numbers({0, -1})) + " popz.v\n" +
        PhysicsPrint(CallV("physics_get_friction", Numbers({0}))) +
        PhysicsSay("particles") + PhysicsPrint(CallV("physics_particle_count", {})) +
        PhysicsPrint(CallV("physics_particle_group_count", {PhysicsGlobal("grp")})) +
        " call.i instance_destroy 0\n popz.v\nlater:\n";
    // A box of water 20 x 20 pixels (particles of radius 2 pixels: a stride
    // of 3 pixels, 7 x 7 of them) falling clear of the bodies.
    const std::string water =
        CallV("physics_particle_set_radius", Numbers({2})) + " popz.v\n" +
        CallV("physics_particle_group_begin", Numbers({0, 0, 300, 100, 0, 0, 0, 0, 255, 1, 1, 0})) + " popz.v\n" +
        CallV("physics_particle_group_box", Numbers({10, 10})) + " popz.v\n" +
        CallV("physics_particle_group_end", {}) + " pop.v.v global $grp$\n" + PhysicsSay("group") + PhysicsPrint(PhysicsGlobal("grp")) +
        PhysicsSay("made") + PhysicsPrint(CallV("physics_particle_count", {})) +
        // Particle 0's flags, position, colour and category (bits 1, 2, 8,
        // 16) written after the buffer's position 1, which stays.
        CallV("buffer_create", Numbers({64, 1, 1})) + " pop.v.v global $buf$\n" +
        CallV("buffer_write", {PhysicsGlobal("buf"), PhysicsNumber(1), PhysicsNumber(7)}) + " popz.v\n" +
        CallV("physics_particle_get_data_particle", {PhysicsNumber(0), PhysicsGlobal("buf"), PhysicsNumber(27)}) + " popz.v\n" +
        PhysicsSay("data") + PhysicsPrint(CallV("buffer_tell", {PhysicsGlobal("buf")})) +
        CallV("buffer_seek", {PhysicsGlobal("buf"), PhysicsNumber(0), PhysicsNumber(1)}) + " popz.v\n" +
        PhysicsPrint(CallV("buffer_read", {PhysicsGlobal("buf"), PhysicsNumber(5)})) + PhysicsPrint(CallV("buffer_read", {PhysicsGlobal("buf"), PhysicsNumber(8)})) +
        PhysicsPrint(CallV("buffer_read", {PhysicsGlobal("buf"), PhysicsNumber(8)})) + PhysicsPrint(CallV("buffer_read", {PhysicsGlobal("buf"), PhysicsNumber(5)})) +
        PhysicsPrint(CallV("buffer_read", {PhysicsGlobal("buf"), PhysicsNumber(6)}));
    const std::string anchorEnd = at(61, "wait") + PhysicsSay("after") + get("jr", 0) + "wait:\n";
    Game("games/joints.unx",
         "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
         "code anchor_create\n" + BindBox(8, 8, 0) + " exit.i\nend\n"
         "code anchor2_create\n" + BindBox(8, 8, 0) + water + " exit.i\nend\n"
         "code bob_create\n" + bobCreate + " exit.i\nend\n"
         "code bob2_create\n" + bob2Create + " exit.i\nend\n"
         "code count\n" + count + " exit.i\nend\n"
         "code bob_end\n" + bobEnd + " exit.i\nend\n"
         "code anchor_end\n" + anchorEnd + " exit.i\nend\n"
         "object anchor\n event 0 0 anchor_create\n event 3 0 count\n event 3 2 anchor_end\nend\n"
         "object bob\n event 0 0 bob_create\n event 3 0 count\n event 3 2 bob_end\nend\n"
         "object anchor2\n event 0 0 anchor2_create\nend\n"
         "object bob2\n event 0 0 bob2_create\nend\n"
         "room only\n speed 60\n physics 1 0 10 0.1\n"
         " instance 100 50 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         " instance 150 50 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         " instance 100 150 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         " instance 150 150 3 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         "end\n");
    const RunResult r = Run("-noaudio -headless -game ../games/joints.unx");
    // Joint ids count from 1; the joint of one body with itself is left out
    // with a console line naming the check.
    process_test::ExpectInOrder(r.out, {"rev\n1\n", "group\n0\n", "made\n49\n",
                                        "data\n1\n0\n291\n91\n4294901760\n0\n", "dist\n2\n", "self\n",
                                        "def->bodyA != def->bodyB\n-1\n", "at\n", "limits\n-45\n45\n",
                                        "anchor\n100\n50\n", "length\n50\n50\n", "rope\n0\n80\n", "gear\n-1\n",
                                        "overlap\n1\n0\n", "friction\n0\n", "particles\n49\n49\n", "after\n", "A joint does not exist"});
    const b2Vec2 bob = PrintedAt(r.out);
    const b2Vec2 expected = ReferencePendulum();
    EXPECT_NEAR(bob.x, expected.x, 0.01) << r.out;
    EXPECT_NEAR(bob.y, expected.y, 0.01) << r.out;
    EXPECT_GT(bob.y, 60.0) << "the pendulum swung down";
    ExpectNoSanitizerReport(r.out);
}

// The joint built-ins' errors end the run with the texts scripts see.
TEST_F(PhysicsProcess, JointCreationErrorsNameTheMissingPiece)
{
    const struct {
        const char* name;
        std::string code;
        const char* error;
    } cases[] = {
        {"no instance of the object", CallV("physics_joint_distance_create", Numbers({7, -1, 0, 0, 0, 0, 0})),
         "Unable to find instance: 7"},
        {"an instance without a body", CallV("physics_joint_distance_create", Numbers({0, -1, 0, 0, 0, 0, 0})),
         "physics_joint_distance_create: An instance does not have an associated physics representation"},
        {"a short call", CallV("physics_joint_revolute_create", Numbers({0, -1, 0})),
         "incorrect number of arguments to physics_joint_revolute_create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Game("games/bad.unx",
             "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
             "code go\n" + c.code + " popz.v\n exit.i\nend\n"
             "object thing\n event 0 0 go\nend\n"
             "room only\n speed 60\n physics 1 0 10 0.1\n"
             " instance 100 50 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
             "end\n");
        const RunResult r = Run("-noaudio -headless -game ../games/bad.unx");
        EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
        ExpectNoSanitizerReport(r.out);
    }
}

// Debug drawing in a window on a private X server: a static 40 x 20 box
// centred at (100, 100). Each draw event fills it through
// physics_world_draw_debug(1) in the library's colour for static bodies,
// (0.5, 0.9, 0.5) as bytes (128, 230, 128), then outlines it in the draw
// colour through physics_draw_debug; neither changes the draw colour. The
// next frame's GUI event reads the window back.
TEST_F(PhysicsProcess, DebugDrawingLandsOnTheBodysPixels)
{
    const std::string display = Xvfb_DisplayWithScreen("1280x1024x24");
    if (display.empty())
        GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", display.c_str(), 1);
    auto pixel = [](int x, int y) { return PhysicsPrint(CallV("draw_getpixel", Numbers({double(x), double(y)}))); };
    const std::string draw =
        " push.v self $n$\n push.d 3\n set.d.v ge\n bf done\n" + CallV("draw_set_colour", Numbers({65280})) +
        " popz.v\n" + CallV("physics_world_draw_debug", Numbers({1})) + " popz.v\n" + PhysicsSay("colour") +
        PhysicsPrint(CallV("draw_get_colour", {})) + CallV("physics_draw_debug", {}) + " popz.v\n" +
        PhysicsPrint(CallV("draw_get_colour", {})) + "done:\n";
    const std::string gui = " push.v self $n$\n push.d 4\n set.d.v eq\n bf wait\n" + PhysicsSay("pixels") +
                            pixel(100, 90) + pixel(80, 100) + pixel(100, 100) + pixel(60, 100) +
                            " call.i game_end 0\n popz.v\nwait:\n";
    // The window and the room the same size: one room pixel, one window pixel.
    Game("games/debug.unx",
         "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\n window 320 240 0\nend\n"
         "code box_create\n" + BindBox(20, 10, 0) + " exit.i\nend\n"
         "code box_step\n push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n exit.i\nend\n"
         "code box_draw\n" + draw + " exit.i\nend\n"
         "code box_gui\n" + gui + " exit.i\nend\n"
         "object box\n event 0 0 box_create\n event 3 0 box_step\n event 8 0 box_draw\n event 8 64 box_gui\nend\n"
         "room only\n speed 60\n size 320 240\n physics 1 0 10 0.1\n"
         " instance 100 100 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
         "end\n");
    const RunResult r = Run("-noaudio -noerrors -game ../games/debug.unx");
    unsetenv("DISPLAY");
    process_test::ExpectInOrder(r.out, {"colour\n65280\n65280\n", "pixels\n65280\n65280\n" +
                                                                      std::to_string(0x80E680) + "\n" +
                                                                      std::to_string(0xC0C0C0) + "\n"});
    ExpectNoSanitizerReport(r.out);
}

} // namespace

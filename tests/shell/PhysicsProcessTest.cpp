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

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string Number(double value)
{
    std::ostringstream text;
    text << " push.d " << value << "\n conv.d.v\n";
    return text.str();
}

std::string Say(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n";
}

std::string SayVar(const std::string& scope, const std::string& name)
{
    return " push.v " + scope + " $" + name + "$\n call.i show_debug_message 1\n popz.v\n";
}

// f = physics_fixture_create(); box shape (hw, hh); density; bind to self.
std::string BindBox(double hw, double hh, double density)
{
    return " call.i physics_fixture_create 0\n pop.v.v self $f$\n" + Number(hh) + Number(hw) +
           " push.v self $f$\n call.i physics_fixture_set_box_shape 3\n popz.v\n" + Number(density) +
           " push.v self $f$\n call.i physics_fixture_set_density 2\n popz.v\n" + Number(-1) +
           " push.v self $f$\n call.i physics_fixture_bind 2\n popz.v\n" + Number(0) + " pop.v.v self $n$\n" +
           Number(0) + " pop.v.v self $hit$\n";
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
    for (int frame = 0; frame < 60; ++frame) {
        world.Step(1.0f / 60, 10, 10);
        world.ClearForces();
    }
    return b2Vec2(box->GetPosition().x / 0.1f, box->GetPosition().y / 0.1f);
}

class PhysicsProcess : public process_test::RunnerProcess {};

TEST_F(PhysicsProcess, ABoxFallsOntoTheFloorAndRaisesItsCollisionEvent)
{
    const std::string step = " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n"
                             " push.v self $n$\n push.d 60\n set.d.v eq\n bf running\n" +
                             Say("at") + SayVar("self", "x") + SayVar("self", "y") +
                             SayVar("builtin", "phy_position_y") +
                             " call.i game_end 0\n popz.v\nrunning:\n";
    const std::string hit = " push.v self $hit$\n push.d 0\n set.d.v eq\n bf seen\n" + Number(1) +
                            " pop.v.v self $hit$\n" + Say("hit") + SayVar("builtin", "phy_collision_points") +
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
    const std::string step = " push.v builtin $room$\n push.d 0\n set.d.v eq\n bf second\n" + Say("first") +
                             SayVar("builtin", "phy_position_x") + " call.i room_goto_next 0\n popz.v\n exit.i\n"
                             "second:\n" + Say("second") + SayVar("builtin", "phy_position_x") +
                             " push.s \"s.dat\"\n conv.s.v\n call.i game_save 1\n popz.v\n" + Say("saved") +
                             " call.i game_end 0\n popz.v\n";
    Game("games/rooms.unx",
         "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0 1\nend\n"
         "code box_create\n" + BindBox(8, 8, 1) + " exit.i\nend\n"
         "code box_step\n" + step + " exit.i\nend\n"
         "code box_end\n" + Say("end") + SayVar("builtin", "phy_position_x") + " exit.i\nend\n"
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

} // namespace

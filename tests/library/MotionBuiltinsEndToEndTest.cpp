// The motion built-ins from bytecode in a builder-made game run by runscript
// (whose bare room is 1024 x 768): the place tests and their argument
// counts, random placement in a full room, snapping and wrapping, the
// distance to self alone, and move_and_collide's early end and its contact.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string MotionBuiltinsNum(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string MotionBuiltinsCall(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string MotionBuiltinsShow(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string MotionBuiltinsDo(const std::string& value)
{
    return value + " popz.v\n";
}

std::string SelfVar(const std::string& name)
{
    return " push.v self $" + name + "$\n";
}

std::string SetSelf(const std::string& name, double value)
{
    return MotionBuiltinsNum(value) + " pop.v.v self $" + name + "$\n";
}

std::string Local(const std::string& name)
{
    return " push.v self $" + name + "$\n";
}

// The mover's create event runs every check with self the new mover (object
// 0, an 8 x 8 box at its top left); object 1 is a solid wall covering the
// whole room.
std::string MotionBuiltinsGame()
{
    const std::string create =
        // All 100 random places meet the wall: the mover stays.
        MotionBuiltinsDo(MotionBuiltinsCall("move_random", {MotionBuiltinsNum(0), MotionBuiltinsNum(0)})) + MotionBuiltinsShow(SelfVar("x")) +
        // Two arguments test every instance, three only the object given.
        MotionBuiltinsShow(MotionBuiltinsCall("place_empty", {MotionBuiltinsNum(1100), MotionBuiltinsNum(100)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_empty", {MotionBuiltinsNum(10), MotionBuiltinsNum(10)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_empty", {MotionBuiltinsNum(10), MotionBuiltinsNum(10), MotionBuiltinsNum(0)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_free", {MotionBuiltinsNum(10), MotionBuiltinsNum(10)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_meeting", {MotionBuiltinsNum(10), MotionBuiltinsNum(10), MotionBuiltinsNum(1)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_meeting", {MotionBuiltinsNum(10), MotionBuiltinsNum(10), MotionBuiltinsNum(-4)})) +
        SetSelf("x", 31.9995) + MotionBuiltinsShow(MotionBuiltinsCall("place_snapped", {MotionBuiltinsNum(32), MotionBuiltinsNum(0)})) +
        MotionBuiltinsShow(MotionBuiltinsCall("place_snapped", {MotionBuiltinsNum(32), MotionBuiltinsNum(32)})) +
        SetSelf("x", -1) + MotionBuiltinsDo(MotionBuiltinsCall("move_wrap", {MotionBuiltinsNum(1), MotionBuiltinsNum(0), MotionBuiltinsNum(0)})) + MotionBuiltinsShow(SelfVar("x")) +
        MotionBuiltinsShow(MotionBuiltinsCall("distance_to_object", {MotionBuiltinsNum(0)})) +
        SetSelf("x", 1040) + SetSelf("y", 10) + MotionBuiltinsShow(MotionBuiltinsCall("distance_to_point", {MotionBuiltinsNum(1052), MotionBuiltinsNum(29)})) +
        // Inside the wall from the start: [] and no move (the fifth argument
        // is not read).
        SetSelf("x", 10) + MotionBuiltinsCall("move_and_collide", {MotionBuiltinsNum(5), MotionBuiltinsNum(0), MotionBuiltinsNum(1), MotionBuiltinsNum(99), MotionBuiltinsNum(7)}) +
        " pop.v.v self $met$\n" + MotionBuiltinsShow(MotionBuiltinsCall("array_length", {Local("met")})) + MotionBuiltinsShow(SelfVar("x")) +
        // From the right of the wall towards it: the wall is met once.
        SetSelf("x", 1040) + MotionBuiltinsCall("move_and_collide", {MotionBuiltinsNum(-50), MotionBuiltinsNum(0), MotionBuiltinsNum(1)}) + " pop.v.v self $met$\n" +
        MotionBuiltinsShow(MotionBuiltinsCall("array_length", {Local("met")})) + MotionBuiltinsShow(MotionBuiltinsCall("array_get", {SelfVar("met"), MotionBuiltinsNum(0)})) +
        MotionBuiltinsShow(SelfVar("x")) + MotionBuiltinsShow(SelfVar("y")) + " exit.i\n";
    return "header\n version 17\nend\n"
           "code mover_create\n" + create + "end\n"
           "code main\n" +
           MotionBuiltinsDo(MotionBuiltinsCall("instance_create_depth", {MotionBuiltinsNum(0), MotionBuiltinsNum(0), MotionBuiltinsNum(0), MotionBuiltinsNum(1)})) +
           MotionBuiltinsDo(MotionBuiltinsCall("instance_create_depth", {MotionBuiltinsNum(100), MotionBuiltinsNum(100), MotionBuiltinsNum(0), MotionBuiltinsNum(0)})) +
           " push.i.i 0\n conv.i.v\n ret.v\nend\nscript main main\n"
           "object mover\n sprite 0\n event 0 0 mover_create\nend\n"
           "object wall\n sprite 1\n solid 1\nend\n"
           "page 64 64 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr_box\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n"
           "sprite spr_wall\n size 1024 768\n bbox 0 1023 767 0\n frame 0\nend\n";
}

using MotionBuiltinsEndToEnd = RunScriptFixture;

TEST_F(MotionBuiltinsEndToEnd, PlaceTestsMovesAndMoveAndCollide)
{
    Build(MotionBuiltinsGame(), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_EQ(Stdout(),
              "100\n"       // move_random in a full room
              "1\n0\n1\n"   // place_empty: all, all, only movers
              "0\n"         // place_free meets the solid wall
              "1\n0\n"      // place_meeting: the wall; noone
              "1\n0\n"      // place_snapped at 31.9995 (y 100 is off a 32 grid)
              "1023\n"      // move_wrap, margin 0: -1 becomes width - 1
              "1000000\n"   // distance_to_object of self alone
              "11.70\n"     // distance_to_point: gaps 4 and 11 to the box 1040..1048 x 10..18
              "0\n10\n"     // move_and_collide inside the wall
              // One free step to 1027.5; then the wall, the slides of 1 and the
              // upward slide of 2 (touching the wall's top edge is free), and
              // one more step along it.
              "1\nref 100001\n1006.16\n-7.68\n"
              "result: 0\n");
}

} // namespace

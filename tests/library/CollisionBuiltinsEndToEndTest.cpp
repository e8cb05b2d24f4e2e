// The collision query built-ins from bytecode in a builder-made game run by
// runscript: references and -4, list counts, distance ordering from each
// form's reference point (ties in found order, a line from its start), and
// the list lookup coming before the query.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string CollisionBuiltinsNum(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string CollisionBuiltinsGlobal(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

std::string CollisionBuiltinsCall(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string CollisionBuiltinsShow(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string CollisionBuiltinsSet(const std::string& name, const std::string& value)
{
    return value + " pop.v.v global $" + name + "$\n";
}

// The list's entries on one line each, then the list is emptied.
std::string ShowList(const std::string& list, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += CollisionBuiltinsShow(CollisionBuiltinsCall("ds_list_find_value", {CollisionBuiltinsGlobal(list), CollisionBuiltinsNum(i)}));
    return out + CollisionBuiltinsCall("ds_list_clear", {CollisionBuiltinsGlobal(list)}) + " popz.v\n";
}

std::string CollisionBuiltinsScript(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + "end\nscript " + name + " " + name + "\n";
}

// Object 0 "box" has an 8 x 8 rectangle mask with its origin at the top left.
std::string CollisionBuiltinsGame(const std::string& scripts)
{
    return "header\n version 17\nend\n" + scripts +
           "object box\n sprite 0\nend\n"
           "page 64 64 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr_box\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n";
}

using CollisionBuiltinsEndToEnd = RunScriptFixture;

TEST_F(CollisionBuiltinsEndToEnd, SingleAndListFormsWithTheirOrdering)
{
    const std::string zero = CollisionBuiltinsNum(0), no = CollisionBuiltinsNum(0), yes = CollisionBuiltinsNum(1);
    const std::string body =
        // a covers 10..17 x 0..7, b -10..-3 x 0..7, c 0..7 x 30..37.
        CollisionBuiltinsSet("a", CollisionBuiltinsCall("instance_create_depth", {CollisionBuiltinsNum(10), CollisionBuiltinsNum(0), zero, zero})) +
        CollisionBuiltinsSet("b", CollisionBuiltinsCall("instance_create_depth", {CollisionBuiltinsNum(-10), CollisionBuiltinsNum(0), zero, zero})) +
        CollisionBuiltinsSet("c", CollisionBuiltinsCall("instance_create_depth", {CollisionBuiltinsNum(0), CollisionBuiltinsNum(30), zero, zero})) +
        CollisionBuiltinsSet("l", CollisionBuiltinsCall("ds_list_create", {})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_point", {CollisionBuiltinsNum(12), CollisionBuiltinsNum(3), zero, no, no})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_point", {CollisionBuiltinsNum(100), CollisionBuiltinsNum(100), zero, no, no})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_rectangle", {CollisionBuiltinsNum(1), CollisionBuiltinsNum(31), CollisionBuiltinsNum(2), CollisionBuiltinsNum(32), zero, no, no})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_circle", {CollisionBuiltinsNum(0), CollisionBuiltinsNum(20), CollisionBuiltinsNum(4), zero, no, no})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_ellipse", {CollisionBuiltinsNum(16), CollisionBuiltinsNum(0), CollisionBuiltinsNum(30), CollisionBuiltinsNum(10), zero, no, no})) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_line", {CollisionBuiltinsNum(-20), CollisionBuiltinsNum(20), CollisionBuiltinsNum(60), CollisionBuiltinsNum(20), zero, no, no})) +
        // a and b at the same distance from the rectangle's centre (0, 0):
        // ordered or not, the found order.
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_rectangle_list", {CollisionBuiltinsNum(-20), CollisionBuiltinsNum(-4), CollisionBuiltinsNum(20), CollisionBuiltinsNum(4), zero, no, no, CollisionBuiltinsGlobal("l"), no})) +
        ShowList("l", 2) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_rectangle_list", {CollisionBuiltinsNum(-20), CollisionBuiltinsNum(-4), CollisionBuiltinsNum(20), CollisionBuiltinsNum(4), zero, no, no, CollisionBuiltinsGlobal("l"), yes})) +
        ShowList("l", 2) +
        // Ordered from the line's start (-20, 3): b first, though a is
        // nearer the middle.
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_line_list", {CollisionBuiltinsNum(-20), CollisionBuiltinsNum(3), CollisionBuiltinsNum(60), CollisionBuiltinsNum(3), zero, no, no, CollisionBuiltinsGlobal("l"), yes})) +
        ShowList("l", 2) +
        // From the circle's centre: c, then a, then b.
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_circle_list", {CollisionBuiltinsNum(9), CollisionBuiltinsNum(28), CollisionBuiltinsNum(40), zero, no, no, CollisionBuiltinsGlobal("l"), yes})) +
        ShowList("l", 3) +
        CollisionBuiltinsShow(CollisionBuiltinsCall("collision_point_list", {CollisionBuiltinsNum(100), CollisionBuiltinsNum(100), zero, no, no, CollisionBuiltinsGlobal("l"), yes})) +
        CollisionBuiltinsCall("ds_list_size", {CollisionBuiltinsGlobal("l")}) + " ret.v\n";
    Build(CollisionBuiltinsGame(CollisionBuiltinsScript("main", body)), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    const std::string out = Stdout();
    const std::string before =
        "ref 100001\n"  // the point in a
        "-4\n"
        "ref 100003\n"
        "-4\n"          // the circle of radius 4 at (0, 20) reaches nothing
        "ref 100001\n"  // the ellipse's left end is in a
        "-4\n";
    ASSERT_EQ(out.substr(0, before.size()), before) << out;
    // The tie: a and b in the order the query found them, ordered or not.
    const std::string tie = out.substr(before.size(), out.find('\n', out.find('\n', out.find('\n', before.size()) + 1) + 1) + 1 - before.size());
    EXPECT_TRUE(tie == "2\nref 100001\nref 100002\n" || tie == "2\nref 100002\nref 100001\n") << out;
    EXPECT_EQ(out, before + tie + tie +
                       "2\nref 100002\nref 100001\n"
                       "3\nref 100003\nref 100001\nref 100002\n"
                       "0\n"
                       "result: 0\n");
}

TEST_F(CollisionBuiltinsEndToEnd, AnInvalidListEndsTheCallBeforeTheQuery)
{
    const std::string body =
        CollisionBuiltinsCall("collision_point_list", {CollisionBuiltinsNum(0), CollisionBuiltinsNum(0), CollisionBuiltinsNum(0), CollisionBuiltinsNum(0), CollisionBuiltinsNum(0), CollisionBuiltinsNum(99), CollisionBuiltinsNum(1)}) + " ret.v\n";
    Build(CollisionBuiltinsGame(CollisionBuiltinsScript("main", body)), "game.unx");
    Run(Path("game.unx") + " main");
    EXPECT_NE(Stderr().find("Data structure with index does not exist."), std::string::npos) << Stderr();
    EXPECT_EQ(Stdout().find("result:"), std::string::npos) << Stdout();
}

} // namespace

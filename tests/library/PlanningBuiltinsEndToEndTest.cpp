// The motion-planning built-ins from bytecode in a builder-made game run by
// runscript: grid cells and their reads outside the grid, grid paths from a
// forbidden cell and around a wall, a missing path's error, a linear path to
// an unreachable goal putting the instance back, and a blocked goal within
// one potential step answering 1 without a move.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string PlanningBuiltinsNum(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string PlanningBuiltinsCall(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string PlanningBuiltinsShow(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string PlanningBuiltinsDo(const std::string& value)
{
    return value + " popz.v\n";
}

std::string Self(const std::string& name)
{
    return " push.v self $" + name + "$\n";
}

std::string PlanningBuiltinsGlobal(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

// Object 0 (mover, an 8 x 8 box) runs the checks in its create event; object
// 1 (wall, 8 x 8, solid) stands at (40, 0).
std::string PlanningBuiltinsGame(const std::string& create, const std::string& main)
{
    return "header\n version 17\nend\n"
           "code mover_create\n" + create + " exit.i\nend\n"
           "code main\n" + main + " push.i.i 0\n conv.i.v\n ret.v\nend\nscript main main\n"
           "object mover\n sprite 0\n event 0 0 mover_create\nend\n"
           "object wall\n sprite 0\n solid 1\nend\n"
           "page 64 64 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr_box\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n"
           "path route\n point 0 0 100\n point 10 0 100\nend\n";
}

using PlanningBuiltinsEndToEnd = RunScriptFixture;

TEST_F(PlanningBuiltinsEndToEnd, GridsStepsAndPaths)
{
    const std::string grid = PlanningBuiltinsGlobal("g");
    const std::string main =
        PlanningBuiltinsDo(PlanningBuiltinsCall("instance_create_depth", {PlanningBuiltinsNum(40), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(1)})) +
        // A 4 x 3 grid of 10-pixel cells at (0, 0); column 1 forbidden but its
        // bottom cell.
        PlanningBuiltinsCall("mp_grid_create", {PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(4), PlanningBuiltinsNum(3), PlanningBuiltinsNum(10), PlanningBuiltinsNum(10)}) + " pop.v.v global $g$\n" +
        PlanningBuiltinsShow(grid) +
        PlanningBuiltinsDo(PlanningBuiltinsCall("mp_grid_add_rectangle", {grid, PlanningBuiltinsNum(10), PlanningBuiltinsNum(0), PlanningBuiltinsNum(19), PlanningBuiltinsNum(19)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_get_cell", {grid, PlanningBuiltinsNum(1), PlanningBuiltinsNum(0)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_get_cell", {grid, PlanningBuiltinsNum(1), PlanningBuiltinsNum(2)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_get_cell", {grid, PlanningBuiltinsNum(4), PlanningBuiltinsNum(0)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_get_cell", {PlanningBuiltinsNum(7), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0)})) +
        // From a forbidden start: 0; around the wall through the bottom row: 1.
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_path", {grid, PlanningBuiltinsNum(0), PlanningBuiltinsNum(15), PlanningBuiltinsNum(5), PlanningBuiltinsNum(35), PlanningBuiltinsNum(5), PlanningBuiltinsNum(0)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_path", {grid, PlanningBuiltinsNum(0), PlanningBuiltinsNum(5), PlanningBuiltinsNum(5), PlanningBuiltinsNum(35), PlanningBuiltinsNum(5), PlanningBuiltinsNum(0)})) +
        // Closing the bottom cell leaves no way.
        PlanningBuiltinsDo(PlanningBuiltinsCall("mp_grid_add_cell", {grid, PlanningBuiltinsNum(1), PlanningBuiltinsNum(2)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_path", {grid, PlanningBuiltinsNum(0), PlanningBuiltinsNum(5), PlanningBuiltinsNum(5), PlanningBuiltinsNum(35), PlanningBuiltinsNum(5), PlanningBuiltinsNum(1)})) +
        PlanningBuiltinsDo(PlanningBuiltinsCall("mp_grid_destroy", {grid})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_grid_get_cell", {grid, PlanningBuiltinsNum(0), PlanningBuiltinsNum(0)})) +
        PlanningBuiltinsDo(PlanningBuiltinsCall("instance_create_depth", {PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0)}));
    const std::string create =
        // The wall blocks the straight line to (80, 0): 0 and back at 0.
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_linear_path", {PlanningBuiltinsNum(0), PlanningBuiltinsNum(80), PlanningBuiltinsNum(0), PlanningBuiltinsNum(4), PlanningBuiltinsNum(0)})) + PlanningBuiltinsShow(Self("x")) +
        // The goal (36, 0) lies within one step but its place meets the wall.
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_potential_step", {PlanningBuiltinsNum(36), PlanningBuiltinsNum(0), PlanningBuiltinsNum(40), PlanningBuiltinsNum(0)})) + PlanningBuiltinsShow(Self("x")) +
        // A free goal within one step: reached.
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_linear_step", {PlanningBuiltinsNum(0), PlanningBuiltinsNum(20), PlanningBuiltinsNum(30), PlanningBuiltinsNum(0)})) + PlanningBuiltinsShow(Self("y")) +
        PlanningBuiltinsDo(PlanningBuiltinsCall("mp_potential_settings", {PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0), PlanningBuiltinsNum(0)})) +
        PlanningBuiltinsShow(PlanningBuiltinsCall("mp_linear_path", {PlanningBuiltinsNum(5), PlanningBuiltinsNum(80), PlanningBuiltinsNum(0), PlanningBuiltinsNum(4), PlanningBuiltinsNum(0)}));
    Build(PlanningBuiltinsGame(create, main), "game.unx");
    Run(Path("game.unx") + " main");
    EXPECT_EQ(Stdout(),
              "0\n"      // the grid's handle
              "-1\n0\n"  // forbidden, free
              "-1\n-1\n" // outside the grid, no such grid
              "0\n1\n0\n"
              "-1\n"     // a destroyed grid reads -1
              "0\n0\n"   // linear path: no way, the mover back at 0
              "1\n0\n"   // potential step: blocked goal within a step
              "1\n20\n") << Stderr();
    EXPECT_NE(Stderr().find("Trying to assign to a non-existing path."), std::string::npos) << Stderr();
}

} // namespace

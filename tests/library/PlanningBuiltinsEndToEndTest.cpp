// The motion-planning built-ins from bytecode in a builder-made game run by
// runscript: grid cells and their reads outside the grid, grid paths from a
// forbidden cell and around a wall, a missing path's error, a linear path to
// an unreachable goal putting the instance back, and a blocked goal within
// one potential step answering 1 without a move.
#include <initializer_list>
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string Num(double d)
{
    return " push.d " + std::to_string(d) + "\n conv.d.v\n";
}

std::string Call(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string Show(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

std::string Do(const std::string& value)
{
    return value + " popz.v\n";
}

std::string Self(const std::string& name)
{
    return " push.v self $" + name + "$\n";
}

std::string Global(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

// Object 0 (mover, an 8 x 8 box) runs the checks in its create event; object
// 1 (wall, 8 x 8, solid) stands at (40, 0).
std::string Game(const std::string& create, const std::string& main)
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
    const std::string grid = Global("g");
    const std::string main =
        Do(Call("instance_create_depth", {Num(40), Num(0), Num(0), Num(1)})) +
        // A 4 x 3 grid of 10-pixel cells at (0, 0); column 1 forbidden but its
        // bottom cell.
        Call("mp_grid_create", {Num(0), Num(0), Num(4), Num(3), Num(10), Num(10)}) + " pop.v.v global $g$\n" +
        Show(grid) +
        Do(Call("mp_grid_add_rectangle", {grid, Num(10), Num(0), Num(19), Num(19)})) +
        Show(Call("mp_grid_get_cell", {grid, Num(1), Num(0)})) +
        Show(Call("mp_grid_get_cell", {grid, Num(1), Num(2)})) +
        Show(Call("mp_grid_get_cell", {grid, Num(4), Num(0)})) +
        Show(Call("mp_grid_get_cell", {Num(7), Num(0), Num(0)})) +
        // From a forbidden start: 0; around the wall through the bottom row: 1.
        Show(Call("mp_grid_path", {grid, Num(0), Num(15), Num(5), Num(35), Num(5), Num(0)})) +
        Show(Call("mp_grid_path", {grid, Num(0), Num(5), Num(5), Num(35), Num(5), Num(0)})) +
        // Closing the bottom cell leaves no way.
        Do(Call("mp_grid_add_cell", {grid, Num(1), Num(2)})) +
        Show(Call("mp_grid_path", {grid, Num(0), Num(5), Num(5), Num(35), Num(5), Num(1)})) +
        Do(Call("mp_grid_destroy", {grid})) +
        Show(Call("mp_grid_get_cell", {grid, Num(0), Num(0)})) +
        Do(Call("instance_create_depth", {Num(0), Num(0), Num(0), Num(0)}));
    const std::string create =
        // The wall blocks the straight line to (80, 0): 0 and back at 0.
        Show(Call("mp_linear_path", {Num(0), Num(80), Num(0), Num(4), Num(0)})) + Show(Self("x")) +
        // The goal (36, 0) lies within one step but its place meets the wall.
        Show(Call("mp_potential_step", {Num(36), Num(0), Num(40), Num(0)})) + Show(Self("x")) +
        // A free goal within one step: reached.
        Show(Call("mp_linear_step", {Num(0), Num(20), Num(30), Num(0)})) + Show(Self("y")) +
        Do(Call("mp_potential_settings", {Num(0), Num(0), Num(0), Num(0)})) +
        Show(Call("mp_linear_path", {Num(5), Num(80), Num(0), Num(4), Num(0)}));
    Build(Game(create, main), "game.unx");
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

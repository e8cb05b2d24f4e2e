// The geometry built-ins from bytecode in a builder-made game run by
// runscript: the edge rules of each test, arguments read as 32-bit floats,
// results as reals.
#include <string>
#include <vector>

#include "RunScriptFixture.h"

namespace {

using GeometryBuiltinsEndToEnd = RunScriptFixture;

TEST_F(GeometryBuiltinsEndToEnd, EdgesCornersAndTouchingShapes)
{
    const struct {
        const char* call;
        std::vector<double> args;
        const char* result;
    } cases[] = {
        {"point_in_rectangle", {10, 5, 0, 0, 10, 10}, "1"},      // on the right edge
        {"point_in_rectangle", {5, 5, 10, 0, 0, 10}, "0"},       // reversed corners contain nothing
        {"point_in_rectangle", {5, 10.0000001, 0, 0, 10, 10}, "1"},  // read as a float: 10
        {"point_in_triangle", {5, 5, 0, 0, 10, 0, 0, 10}, "0"},   // on the edge from the 2nd to the 3rd vertex
        {"point_in_triangle", {5, 0, 0, 0, 10, 0, 0, 10}, "1"},   // on the 1st to 2nd
        {"point_in_triangle", {0, 5, 0, 0, 10, 0, 0, 10}, "1"},   // on the 3rd to 1st
        {"point_in_triangle", {1, 1, 0, 0, 5, 5, 10, 10}, "0"},   // degenerate
        {"point_in_circle", {3, 4, 0, 0, 5}, "1"},
        {"point_in_circle", {3, 4.01, 0, 0, 5}, "0"},
        {"rectangle_in_rectangle", {10, 0, 20, 10, 0, 0, 10, 10}, "2"},  // sharing an edge
        {"rectangle_in_rectangle", {0, 0, 10, 10, 2, 2, 4, 4}, "2"},     // destination inside the source
        {"rectangle_in_rectangle", {10, 10, 0, 0, 0, 0, 10, 10}, "1"},   // identical once normalised
        {"rectangle_in_rectangle", {11, 0, 20, 10, 0, 0, 10, 10}, "0"},
        {"rectangle_in_triangle", {1, 1, 2, 2, 0, 0, 10, 0, 0, 10}, "1"},
        {"rectangle_in_triangle", {-1, -1, 1, 1, 0, 0, 10, 0, 0, 10}, "2"},
        {"rectangle_in_triangle", {5, 5, 8, 8, 0, 0, 10, 0, 0, 10}, "0"},  // touching the long edge from outside
        {"rectangle_in_triangle", {-2, 2, 12, 3, 0, 0, 10, 0, 0, 10}, "2"},  // crossing, no corner inside
        {"rectangle_in_circle", {5, -1, 6, 1, 0, 0, 5}, "2"},   // nearest edge exactly at the radius
        {"rectangle_in_circle", {-1, -1, 1, 1, 0, 0, 5}, "1"},
        {"rectangle_in_circle", {6, -1, 7, 1, 0, 0, 5}, "0"},
    };
    std::string body, expected;
    for (const auto& c : cases) {
        for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) {
            char number[64];
            std::snprintf(number, sizeof number, " push.d %.17g\n conv.d.v\n", *it);
            body += number;
        }
        body += std::string(" call.i ") + c.call + " " + std::to_string(c.args.size()) +
                "\n call.i show_debug_message 1\n popz.v\n";
        expected += std::string(c.result) + "\n";
    }
    const std::string game = "header\n version 17\nend\ncode main\n" + body +
                             " push.i.i 0\n conv.i.v\n ret.v\nend\nscript main main\n";
    Build(game, "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_EQ(Stdout(), expected + "result: 0\n");
}

} // namespace

// move_and_collide against a small Python model of its loop: random walls of
// four sizes, random moves with and without a slide vector, iteration counts
// and limits, run from bytecode by runscript; the model repeats the loop in
// single precision (numpy float32) with the world's box test for unrotated,
// imprecise boxes, and the end positions must agree to the last bit (the
// count of walls met too, unless one place met two walls at once).
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RunScriptFixture.h"
#include "foundation/PythonReference.h"

namespace {

// Seventeen digits let the pushed double equal the value the model parses from the same input
// text.
std::string MoveAndCollideModelNum(double d)
{
    std::ostringstream s;
    s.precision(17);
    s << d;
    return " push.d " + s.str() + "\n conv.d.v\n";
}

std::string MoveAndCollideModelCall(const std::string& name, std::initializer_list<std::string> args)
{
    std::string out;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        out += *it;
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string MoveAndCollideModelDo(const std::string& value)
{
    return value + " popz.v\n";
}

std::string MoveAndCollideModelGlobal(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}

// Globals carry each case into the mover's create event, which runs inside the mover's
// instance_create_depth and has no arguments of its own.
std::string SetGlobal(const std::string& name, double value)
{
    return MoveAndCollideModelNum(value) + " pop.v.v global $" + name + "$\n";
}

std::string MoveAndCollideModelShow(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

// string_format with 0 and 9 gives nine decimals, the same text as the model's '%.9f'.
std::string Exact(const std::string& value)
{
    return MoveAndCollideModelShow(MoveAndCollideModelCall("string_format", {value, MoveAndCollideModelNum(0), MoveAndCollideModelNum(9)}));
}

// The wall sizes (objects 1-4); the mover (object 0) is an 8 x 8 box.
constexpr int kWallSizes[4][2] = {{8, 8}, {32, 8}, {8, 32}, {48, 40}};

// kind indexes kWallSizes; the wall's object number is 1 + kind.
struct Wall {
    int kind;
    double x, y;
};

struct Case {
    double sx, sy, dx, dy;
    int iterations;
    // xs/ys is the slide vector, where both zero means no slide. maxX/maxY bound the distance from
    // the start on each axis, and a negative value means no bound, as in the model's clamp.
    double xs, ys, maxX, maxY;
    std::vector<Wall> walls;
};

// The mover's create event calls move_and_collide with every argument from
// the globals (all instances as the target) and prints x, y and the count
// of instances met.
std::string MoveAndCollideModelGame(const std::vector<Case>& cases)
{
    const std::string create =
        MoveAndCollideModelCall("move_and_collide", {MoveAndCollideModelGlobal("dx"), MoveAndCollideModelGlobal("dy"), MoveAndCollideModelNum(-3), MoveAndCollideModelGlobal("it"), MoveAndCollideModelGlobal("xs"), MoveAndCollideModelGlobal("ys"),
                                  MoveAndCollideModelGlobal("mx"), MoveAndCollideModelGlobal("my")}) +
        " pop.v.v self $met$\n" + Exact(" push.v self $x$\n") + Exact(" push.v self $y$\n") +
        MoveAndCollideModelShow(MoveAndCollideModelCall("array_length", {" push.v self $met$\n"})) + " exit.i\n";
    std::string main;
    // Per case the globals are set, then the walls are created, then the mover last, because its
    // create event runs at once and must see both.
    for (const Case& c : cases) {
        main += SetGlobal("dx", c.dx) + SetGlobal("dy", c.dy) + SetGlobal("it", c.iterations) +
                SetGlobal("xs", c.xs) + SetGlobal("ys", c.ys) + SetGlobal("mx", c.maxX) + SetGlobal("my", c.maxY);
        for (const Wall& w : c.walls)
            main += MoveAndCollideModelDo(MoveAndCollideModelCall("instance_create_depth", {MoveAndCollideModelNum(w.x), MoveAndCollideModelNum(w.y), MoveAndCollideModelNum(0), MoveAndCollideModelNum(1 + w.kind)}));
        main += MoveAndCollideModelDo(MoveAndCollideModelCall("instance_create_depth", {MoveAndCollideModelNum(c.sx), MoveAndCollideModelNum(c.sy), MoveAndCollideModelNum(0), MoveAndCollideModelNum(0)}));
        // Destroying objects 0 to 4 (the mover and all four wall kinds) empties the room before
        // the next case.
        for (int object = 0; object < 5; ++object)
            main += MoveAndCollideModelDo(MoveAndCollideModelCall("instance_destroy", {MoveAndCollideModelNum(object)}));
    }
    std::string text = "header\n version 17\nend\n"
                       "code mover_create\n" + create + "end\n"
                       "code main\n" + main + " push.i.i 0\n conv.i.v\n ret.v\nend\nscript main main\n"
                       "object mover\n sprite 0\n event 0 0 mover_create\nend\n";
    for (int k = 0; k < 4; ++k)
        text += "object wall" + std::to_string(k) + "\n sprite " + std::to_string(k + 1) + "\nend\n";
    text += "page 64 64 png fill 0xFF0000FF\n"
            "entry 0 0 0 8 8 0 0 8 8 8 8\n"
            "sprite spr_mover\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n";
    for (int k = 0; k < 4; ++k) {
        const int w = kWallSizes[k][0], h = kWallSizes[k][1];
        // The bbox spans w - 1 by h - 1 from the origin, matching the model's box(x, y, w, h) for
        // the same kind.
        text += "sprite spr_wall" + std::to_string(k) + "\n size " + std::to_string(w) + " " + std::to_string(h) +
                "\n bbox 0 " + std::to_string(w - 1) + " " + std::to_string(h - 1) + " 0\n frame 0\nend\n";
    }
    return text;
}

// Input: one case a line (start, move, iterations, slide, limits, then the
// walls as kind x y); output: x and y with nine decimals and the count of
// walls met, as the game prints them.
const char* const kModel = R"PY(
import sys
import math
import numpy as np

f32 = np.float32
SIZES = [(8, 8), (32, 8), (8, 32), (48, 40)]
HALF_ROOT2 = f32(0.70710677)

def box(x, y, w, h):
    return (f32(x), f32(y), f32(x) + f32(w), f32(y) + f32(h))

def overlaps(a, b):
    if not (b[0] < a[2] and a[0] < b[2] and b[1] < a[3] and a[1] < b[3]):
        return False
    if math.floor(max(a[0], b[0]) + f32(0.49999)) == math.floor(min(a[2], b[2]) + f32(0.5)):
        return False
    if math.floor(max(a[1], b[1]) + f32(0.49999)) == math.floor(min(a[3], b[3]) + f32(0.5)):
        return False
    return True

def place(walls, x, y):
    me = box(x, y, 8, 8)
    return [i for i, w in enumerate(walls) if overlaps(me, w)]

for line in sys.stdin:
    v = line.split()
    if not v:
        continue
    sx, sy, dx, dy = (f32(float(t)) for t in v[0:4])
    iterations = int(v[4])
    xs, ys, maxx, maxy = (f32(float(t)) for t in v[5:9])
    walls = []
    for k in range(9, len(v), 3):
        kind = int(v[k])
        walls.append(box(float(v[k + 1]), float(v[k + 2]), *SIZES[kind]))
    x, y = sx, sy
    met = set()
    ambiguous = False
    def result():
        print('%.9f' % float(x))
        print('%.9f' % float(y))
        print('?' if ambiguous else len(met))
    if place(walls, x, y) or (abs(dx) < 0.00001 and abs(dy) < 0.00001):
        result()
        continue
    slide = xs != 0 or ys != 0
    if slide:
        sl = np.sqrt(xs * xs + ys * ys)
        slx, sly = xs / sl, ys / sl
    length = np.sqrt(dx * dx + dy * dy)
    ux, uy = dx / length, dy / length
    step = length / f32(iterations)
    remaining = length
    def clamp(cx, cy):
        if maxx >= 0:
            cx = min(max(cx, sx - maxx), sx + maxx)
        if maxy >= 0:
            cy = min(max(cy, sy - maxy), sy + maxy)
        return cx, cy
    def attempt(cx, cy):
        global x, y, ambiguous
        cx, cy = clamp(cx, cy)
        hits = place(walls, cx, cy)
        if not hits:
            x, y = cx, cy
            return True
        # Which of two walls met at once is reported depends on the order
        # of the world's search, which the model does not repeat.
        if len(hits) > 1:
            ambiguous = True
        met.add(hits[0])
        return False
    for i in range(iterations):
        if remaining <= 0:
            break
        d = min(step, remaining)
        if attempt(x + ux * d, y + uy * d):
            remaining = remaining - d
            continue
        moved = False
        j = 1
        while j <= iterations - i and not moved:
            fj = f32(j)
            px, py = x, y
            if not slide:
                moved = (attempt(px + (ux + fj * uy) * d * HALF_ROOT2, py + (uy + fj * -ux) * d * HALF_ROOT2) or
                         attempt(px + (ux + fj * -uy) * d * HALF_ROOT2, py + (uy + fj * ux) * d * HALF_ROOT2))
            else:
                moved = attempt(px + (fj * slx + ux) * d * HALF_ROOT2, py + (fj * sly + uy) * d * HALF_ROOT2)
            if moved:
                remaining = remaining - fj * d
            j += 1
        if not moved:
            break
    result()
)PY";

bool HaveNumpy()
{
    // The exit status of the shell's import alone decides; output is discarded.
    return std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

using MoveAndCollideModel = RunScriptFixture;

TEST_F(MoveAndCollideModel, EndPositionsAgreeWithTheModel)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
    // A fixed seed gives the same 120 cases on every run, so a failing case number stays
    // reproducible.
    std::mt19937 rng(7);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Quarter pixels keep every input exact in single precision.
    auto quarter = [&](double lo, double hi) { return std::round(uniform(lo, hi) * 4) / 4; };
    std::vector<Case> cases;
    for (int n = 0; n < 120; ++n) {
        Case c;
        c.sx = quarter(100, 140);
        c.sy = quarter(100, 140);
        c.dx = quarter(-40, 40);
        c.dy = quarter(-40, 40);
        c.iterations = pick(1, 8);
        // About one case in three has a slide vector, and each limit is set in about one case in
        // four.
        const bool slide = pick(0, 2) == 0;
        c.xs = slide ? quarter(-2, 2) : 0;
        c.ys = slide ? quarter(-2, 2) : 0;
        c.maxX = pick(0, 3) == 0 ? quarter(0, 20) : -1;
        c.maxY = pick(0, 3) == 0 ? quarter(0, 20) : -1;
        // One wall across the way, the others anywhere about.
        const double t = uniform(0.4, 1.0);
        // The first wall sits a fraction t (0.4 to 1) along the move, shifted by 4 so it is
        // centred on the mover's path, and rounded to quarter pixels.
        c.walls.push_back({pick(0, 3), std::round((c.sx + c.dx * t - 4) * 4) / 4,
                           std::round((c.sy + c.dy * t - 4) * 4) / 4});
        const int walls = pick(0, 3);
        for (int w = 0; w < walls; ++w)
            c.walls.push_back({pick(0, 3), quarter(60, 180), quarter(60, 180)});
        cases.push_back(c);
    }
    std::ostringstream input;
    input.precision(17);
    for (const Case& c : cases) {
        input << c.sx << ' ' << c.sy << ' ' << c.dx << ' ' << c.dy << ' ' << c.iterations << ' ' << c.xs << ' '
              << c.ys << ' ' << c.maxX << ' ' << c.maxY;
        for (const Wall& w : c.walls)
            input << ' ' << w.kind << ' ' << w.x << ' ' << w.y;
        input << '\n';
    }
    // The model runs before the game is built; its output has three lines per case in case order,
    // the same as the game's.
    const auto model = python_reference::Run(kModel, input.str());
    ASSERT_TRUE(model.ok) << model.error;

    Build(MoveAndCollideModelGame(cases), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // The game's output is read three lines per case in the same order.
    std::istringstream got(Stdout()), want(model.output);
    std::string g, w;
    int moved = 0, metSome = 0;
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(std::getline(want, w));
            ASSERT_TRUE(std::getline(got, g)) << Stderr();
            // A "?" count marks two walls met at one place, where the reported wall depends on
            // search order, so only that line is left unchecked.
            if (w != "?") {
                EXPECT_EQ(g, w) << (k == 0 ? "x" : k == 1 ? "y" : "count met");
            }
            // moved counts coordinates, not cases, so one case can add 2; it compares the model's
            // end position with the start.
            if (k < 2 && std::stod(w) != (k == 0 ? cases[n].sx : cases[n].sy))
                ++moved;
            if (k == 2 && w != "0" && w != "?")
                ++metSome;
        }
    }
    // The cases must exercise both free moves and slides along walls.
    EXPECT_GT(moved, 120);
    // metSome counts cases whose model met at least one wall, proving walls were actually reached.
    EXPECT_GT(metSome, 50);
}

} // namespace

// The single-precision shape tests against two outside references: a numpy
// float32 model of the same arithmetic (exact agreement everywhere), and
// shapely's geometry for shapes whose boundaries are kept apart by a margin
// (where rounding cannot decide).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PythonReference.h"
#include "foundation/Support_Geometry.h"

namespace {

bool HaveModules()
{
    // Exits with status 0 only when both modules import; all output is discarded.
    return std::system("python3 -c 'import numpy, shapely' >/dev/null 2>&1") == 0;
}

// One random case per line: kind, then the floats (printed exactly).
struct Case {
    char kind;  // t point-in-triangle, r rect-in-rect, T rect-in-triangle, c rect-in-circle
    std::vector<float> f;
};

// Nine significant digits bring a float back as the same float, so the script's float32 conversion
// sees exactly the values used here.
std::string Line(const Case& c)
{
    std::ostringstream out;
    out.precision(9);
    out << c.kind;
    for (float v : c.f)
        out << ' ' << v;
    return out.str();
}

// Dispatches one case to the library function for its kind. The point test's bool becomes 1 or 0;
// the rectangle tests return 0, 1 or 2 directly, as the Python model does (0 apart, 1 inside, 2
// overlapping).
int Ours(const Case& c)
{
    const std::vector<float>& a = c.f;
    switch (c.kind) {
    case 't': return PointInTriangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]) ? 1 : 0;
    case 'r': return RectangleInRectangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case 'T': return RectangleInTriangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    // Only 'c' reaches this branch, because cases are built with the four kinds alone.
    default: return RectangleInCircle(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    }
}

// numpy float32 arithmetic of the same rules, then shapely's answer with the
// shapes grown and shrunk by a margin ("-" when the margin decides nothing).
const char* const kReference = R"PY(
import sys
import numpy as np
from shapely.geometry import Polygon, Point, box
f32 = np.float32
np.seterr(all='ignore')
def pit(px, py, x1, y1, x2, y2, x3, y3):
    v0x, v0y, v1x, v1y, v2x, v2y = x3 - x1, y3 - y1, x2 - x1, y2 - y1, px - x1, py - y1
    d00 = v0x * v0x + v0y * v0y; d01 = v0x * v1x + v0y * v1y; d02 = v0x * v2x + v0y * v2y
    d11 = v1x * v1x + v1y * v1y; d12 = v1x * v2x + v1y * v2y
    den = d00 * d11 - d01 * d01
    if den == 0: return 0
    u = (d11 * d02 - d01 * d12) / den; v = (d00 * d12 - d01 * d02) / den
    return 1 if u >= 0 and v >= 0 and u + v < 1 else 0
def rir(a):
    sl, sr, st, sb = min(a[0], a[2]), max(a[0], a[2]), min(a[1], a[3]), max(a[1], a[3])
    dl, dr, dt, db = min(a[4], a[6]), max(a[4], a[6]), min(a[5], a[7]), max(a[5], a[7])
    if sl >= dl and sr <= dr and st >= dt and sb <= db: return 1
    if sl <= dr and sr >= dl and st <= db and sb >= dt: return 2
    return 0
def rit(a):
    sx1, sy1, sx2, sy2, x1, y1, x2, y2, x3, y3 = a
    cs = [(sx1, sy1), (sx2, sy1), (sx1, sy2), (sx2, sy2)]
    n = sum(pit(x, y, x1, y1, x2, y2, x3, y3) for x, y in cs)
    if n == 4: return 1
    if n > 0: return 2
    for ax, ay in ((f32(0), f32(1)), (f32(1), f32(0)), (-(y2 - y1), x2 - x1), (-(y3 - y2), x3 - x2), (-(y1 - y3), x1 - x3)):
        t = [x * ax + y * ay for x, y in ((x1, y1), (x2, y2), (x3, y3))]
        r = [x * ax + y * ay for x, y in cs]
        if max(t) <= min(r) or min(t) >= max(r): return 0
    return 2
def ric(a):
    sx1, sy1, sx2, sy2, cx, cy, rad = a
    r2 = rad * rad
    nx = min(sx2, max(sx1, cx)) - cx; ny = min(sy2, max(sy1, cy)) - cy
    if nx * nx + ny * ny > r2: return 0
    for x in (sx1 - cx, sx2 - cx):
        for y in (sy1 - cy, sy2 - cy):
            if x * x + y * y > r2: return 2
    return 1
M = 0.01
def verdict(inner, outer, shape, other):
    # 1: other within shape shrunk; 2: meets the shrunk shape but not within
    # the grown one; 0: misses the grown shape.
    if other.within(shape.buffer(-M)) if inner else False: return '1'
    if not other.intersects(shape.buffer(M)): return '0'
    if other.intersects(shape.buffer(-M)) and not other.within(shape.buffer(M)): return '2'
    return '-'
for line in sys.stdin:
    p = line.split()
    k, a = p[0], [f32(float(x)) for x in p[1:]]
    if k == 't':
        ours = pit(*a)
        tri = Polygon([(a[2], a[3]), (a[4], a[5]), (a[6], a[7])])
        pt = Point(a[0], a[1])
        ref = '1' if tri.area > 1 and pt.within(tri.buffer(-M)) else ('0' if not pt.intersects(tri.buffer(M)) else '-')
    elif k == 'r':
        ours = rir(a)
        s = box(min(a[0], a[2]), min(a[1], a[3]), max(a[0], a[2]), max(a[1], a[3]))
        d = box(min(a[4], a[6]), min(a[5], a[7]), max(a[4], a[6]), max(a[5], a[7]))
        ref = verdict(True, True, d, s)
    elif k == 'T':
        ours = rit(a)
        s = box(min(a[0], a[2]), min(a[1], a[3]), max(a[0], a[2]), max(a[1], a[3]))
        tri = Polygon([(a[4], a[5]), (a[6], a[7]), (a[8], a[9])])
        ref = verdict(True, True, tri, s) if tri.area > 1 and a[0] <= a[2] and a[1] <= a[3] else '-'
    else:
        ours = ric(a)
        s = box(a[0], a[1], a[2], a[3])
        ref = verdict(True, True, Point(a[4], a[5]).buffer(a[6], 256), s) if a[0] <= a[2] and a[1] <= a[3] else '-'
    print(ours, ref)
)PY";

TEST(SupportGeometryTest, AgreesWithAFloat32ModelAndWithShapelyAwayFromEdges)
{
    if (!HaveModules())
        GTEST_SKIP() << "python3-numpy and python3-shapely are not installed (scripts/setup installs them)";
    // A fixed seed gives the same 2000 cases on every run, so a failure can be reproduced from its
    // printed line.
    std::mt19937 rng(1213);
    auto coord = [&] { return std::uniform_real_distribution<float>(-50.0f, 50.0f)(rng); };
    std::vector<Case> cases;
    const char kinds[] = {'t', 'r', 'T', 'c'};
    for (int i = 0; i < 2000; ++i) {
        Case c{kinds[i % 4], {}};
        // The value counts match the functions' arity: 8 for the point and rectangle tests, 10 for
        // the triangle and 7 for the circle.
        const int count = c.kind == 't' || c.kind == 'r' ? 8 : c.kind == 'T' ? 10 : 7;
        for (int j = 0; j < count; ++j)
            c.f.push_back(coord());
        if (c.kind == 'c')
            c.f[6] = std::abs(c.f[6]);
        if (c.kind == 'T' || c.kind == 'c') {
            // Mostly well-ordered rectangles, so shapely has a shape to compare.
            if (c.f[0] > c.f[2] && i % 8 != 3)
                std::swap(c.f[0], c.f[2]);
            if (c.f[1] > c.f[3] && i % 8 != 3)
                std::swap(c.f[1], c.f[3]);
        }
        cases.push_back(c);
    }
    std::string input;
    for (const Case& c : cases)
        input += Line(c) + "\n";
    // The script answers each input line with its float32 answer, then shapely's verdict or '-'.
    const auto result = python_reference::Run(kReference, input);
    ASSERT_TRUE(result.ok) << result.error;
    std::istringstream back(result.output);
    int compared = 0;
    for (const Case& c : cases) {
        int model = -1;
        std::string shapely;
        // The extraction fails if the script printed fewer lines than there are cases.
        ASSERT_TRUE(back >> model >> shapely);
        const int ours = Ours(c);
        // The float32 model mirrors the same arithmetic, so an exact match is required for every
        // case, edge cases included.
        EXPECT_EQ(ours, model) << Line(c);
        // '-' means the margin could not decide, so only the cases shapely settles are compared.
        if (shapely != "-") {
            ++compared;
            EXPECT_EQ(std::to_string(ours), shapely) << Line(c);
        }
    }
    // More than half of the cases must be settled, so the shapely comparison cannot pass by
    // skipping nearly everything.
    EXPECT_GT(compared, 1000);
}

} // namespace

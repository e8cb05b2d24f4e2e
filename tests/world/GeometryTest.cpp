// Instance boxes in both rounding modes, the edge rules of the shape tests,
// the sprite-mask step of precise sprites, and random boxes, rotated boxes,
// lines, ellipses and instance pairs against Shapely.
#include <cmath>
#include <random>

#include "WorldGeometrySupport.h"

namespace {

using world_test::GeometryTest;

void ExpectBox(const CInstance* i, float l, float t, float r, float b)
{
    EXPECT_FLOAT_EQ(i->i_bbox[0], l);
    EXPECT_FLOAT_EQ(i->i_bbox[1], t);
    EXPECT_FLOAT_EQ(i->i_bbox[2], r);
    EXPECT_FLOAT_EQ(i->i_bbox[3], b);
}

TEST_F(GeometryTest, BoxesInBothRoundingModes)
{
    const int32_t s16 = Sprite(16, 16);
    CInstance* i = At(10, 10, s16);
    SetRounding(true);
    i->Compute_BoundingBox(true);
    ExpectBox(i, 10, 10, 25, 25);
    EXPECT_FALSE(i->m_instFlags & IF_BBOX_DIRTY);
    SetRounding(false);
    i->Compute_BoundingBox(false);
    ExpectBox(i, 10, 10, 26, 26);

    // A negative scale swaps the edges back into order.
    i->SetImageXscale(-1);
    i->Compute_BoundingBox(false);
    ExpectBox(i, -6, 10, 10, 26);

    // Angle 90: the width is the sprite's height.
    const int32_t tall = Sprite(8, 20);
    CInstance* r = At(50, 50, tall);
    r->SetImageAngle(90);
    r->Compute_BoundingBox(false);
    EXPECT_NEAR(r->i_bbox[2] - r->i_bbox[0], 20, 1e-4);
    EXPECT_NEAR(r->i_bbox[3] - r->i_bbox[1], 8, 1e-4);

    // No sprite and no mask: the position, and no rectangle ever hits.
    CInstance* none = At(7, 9);
    none->Compute_BoundingBox(true);
    ExpectBox(none, 7, 9, 7, 9);
    EXPECT_FALSE(none->Collision_Rectangle(false, 0, 0, 100, 100));
    EXPECT_FALSE(none->Collision_Point(false, 7, 9));
    // A precise sprite sets flag 0x200 with the box.
    CInstance* p = At(0, 0, Sprite(4, 4, 0, 0, true));
    p->Compute_BoundingBox(false);
    EXPECT_TRUE(p->m_instFlags & IF_PRECISE);
}

TEST_F(GeometryTest, EdgeRulesInBothModes)
{
    const int32_t s16 = Sprite(16, 16);
    struct Case {
        const char* name;
        bool rounding;
        char shape;  // p point, r rectangle, e ellipse
        float a, b, c, d;
        bool hit;
    };
    // The box at (10, 10): 10..26 exact, 10..25 inclusive with rounding.
    const Case cases[] = {
        {"point on the left edge", false, 'p', 10, 12, 0, 0, true},
        {"point on the left edge, rounding", true, 'p', 10, 12, 0, 0, true},
        {"point on the right edge", false, 'p', 26, 12, 0, 0, false},
        {"point in the last pixel, rounding", true, 'p', 25.5f, 12, 0, 0, true},
        {"point past the last pixel, rounding", true, 'p', 26, 12, 0, 0, false},
        {"point left of the box", false, 'p', 9.99f, 12, 0, 0, false},
        {"0.3-pixel rectangle overlap", false, 'r', 25.7f, 12, 40, 20, false},
        {"0.3-pixel overlap reaching the last pixel, rounding", true, 'r', 25.7f, 12, 40, 20, true},
        {"rectangle overlapping two pixels", false, 'r', 24, 12, 40, 20, true},
        {"rectangle touching the right edge", false, 'r', 26, 12, 40, 20, false},
        {"ellipse with coinciding rounded x is a rectangle", false, 'e', 25.6f, 0, 26.4f, 40, false},
        {"thin ellipse inside, taken as a rectangle, rounding", true, 'e', 15.6f, 0, 16.4f, 40, true},
        {"thin ellipse inside fails the rectangle's rounding test", false, 'e', 15.6f, 0, 16.4f, 40, false},
        {"ellipse whose arc misses the box's corner", false, 'e', 24, 24, 44, 44, false},
        {"ellipse covering the corner", false, 'e', 20, 20, 40, 40, true},
    };
    CInstance* i = At(10, 10, s16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRounding(c.rounding);
        i->MarkDirty();
        bool hit = false;
        if (c.shape == 'p')
            hit = i->Collision_Point(false, c.a, c.b);
        else if (c.shape == 'r')
            hit = i->Collision_Rectangle(false, c.a, c.b, c.c, c.d);
        else
            hit = i->Collision_Ellipse(false, c.a, c.b, c.c, c.d);
        EXPECT_EQ(hit, c.hit);
    }
}

TEST_F(GeometryTest, PreciseSpritesAskTheirMask)
{
    // An 8 × 8 sprite with only its left column set.
    const int32_t s = Sprite(8, 8, 0, 0, true);
    for (int y = 0; y < 8; ++y)
        SpriteAt(s)->SetPixel(0, 0, y, true);
    CInstance* i = At(100, 100, s);
    EXPECT_TRUE(i->Collision_Point(true, 100, 103));
    EXPECT_FALSE(i->Collision_Point(true, 104, 103));
    EXPECT_TRUE(i->Collision_Point(false, 104, 103));  // not precise: the box answers
    EXPECT_FALSE(i->Collision_Rectangle(true, 102, 100, 107, 107));
    EXPECT_TRUE(i->Collision_Rectangle(true, 99, 100, 100, 101));
    EXPECT_TRUE(i->Collision_Line(true, 90, 104, 110, 104));
    EXPECT_FALSE(i->Collision_Line(true, 103, 90, 103, 120));
    // Instance against instance: a second sprite with only its right column.
    const int32_t t = Sprite(8, 8, 0, 0, true);
    for (int y = 0; y < 8; ++y)
        SpriteAt(t)->SetPixel(0, 7, y, true);
    CInstance* j = At(96, 100, t);
    EXPECT_FALSE(i->Collision_Instance(j, true));  // j's column is at 103
    j->SetPosition(93, 100);                       // now at 100, over i's column
    EXPECT_TRUE(i->Collision_Instance(j, true));
    EXPECT_FALSE(i->Collision_Instance(i, true));
    j->m_instFlags |= IF_MARKED;
    EXPECT_FALSE(i->Collision_Instance(j, true));
}

TEST_F(GeometryTest, OrientedBoxPrimitivesCountTouchingAsApart)
{
    const OrientedBox a{{0, 10, 10, 0}, {0, 0, 10, 10}};
    const OrientedBox touching{{10, 20, 20, 10}, {0, 0, 10, 10}};
    const OrientedBox diamond{{15, 20, 15, 9.5f}, {0, 5, 10, 5}};
    EXPECT_FALSE(OrientedBox_Overlaps(a, touching));
    EXPECT_TRUE(OrientedBox_Overlaps(a, diamond));
    EXPECT_TRUE(OrientedBox_ContainsPoint(a, 5, 5));
    EXPECT_FALSE(OrientedBox_ContainsPoint(a, 10, 5));
    EXPECT_TRUE(OrientedBox_OverlapsEllipse(a, 12, 5, 4, 2));
    EXPECT_FALSE(OrientedBox_OverlapsEllipse(a, 14, 5, 4, 2));
    EXPECT_TRUE(OrientedBox_OverlapsLine(a, -5, 5, 15, 6));
    EXPECT_FALSE(OrientedBox_OverlapsLine(a, -5, 12, 15, 20));
}

// Shapely's verdict with a margin: 1 when the query meets the shape shrunk by
// the margin, 0 when it misses the shape grown by it, else "skip" (near
// contact, where pixel rounding decides).
const char* const kShapely = R"PY(
import sys, math
from shapely.geometry import Polygon, Point, LineString, box
from shapely import affinity
M = 1.5
def poly(sx, sy, w, h, ox, oy, x, y, a):
    c, s = math.cos(math.radians(a)), math.sin(math.radians(a))
    x1, x2, y1, y2 = -ox * sx, (w - ox) * sx, -oy * sy, (h - oy) * sy
    return Polygon([(x + u * c + v * s, y - u * s + v * c) for u, v in ((x1, y1), (x2, y1), (x2, y2), (x1, y2))])
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    sx, sy, w, h, ox, oy, x, y, a = map(float, f[0:9])
    g = poly(sx, sy, w, h, ox, oy, x, y, a)
    kind = f[9]
    q1, q2, q3, q4 = map(float, f[10:14])
    if kind == 'p':
        q = Point(q1, q2)
    elif kind == 'r':
        q = box(min(q1, q3), min(q2, q4), max(q1, q3), max(q2, q4))
    elif kind == 'l':
        q = LineString([(q1, q2), (q3, q4)])
    elif kind == 'e':
        e = Point((q1 + q3) / 2, (q2 + q4) / 2).buffer(1, 128)
        q = affinity.scale(e, abs(q3 - q1) / 2, abs(q4 - q2) / 2)
    else:
        q = box(q1, q2, q1 + q3, q2 + q4)
    inner = g.buffer(-M)
    if not inner.is_empty and inner.intersects(q):
        print(1)
    elif not g.buffer(M).intersects(q):
        print(0)
    else:
        print("skip")
)PY";

TEST_F(GeometryTest, RandomShapesAgreeWithShapely)
{
    if (!HavePython("shapely"))
        GTEST_SKIP() << "python3-shapely is not installed (scripts/setup installs it)";
    std::mt19937 rng(20261212);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Query {
        bool rounding, rotated;
        int32_t w, h, ox, oy;
        float sx, sy, x, y, angle;
        char kind;
        float q[4];
    };
    std::vector<Query> queries;
    std::ostringstream input;
    input.precision(9);
    const char kinds[] = {'p', 'r', 'l', 'e', 'i'};
    for (int n = 0; n < 1500; ++n) {
        Query c{};
        c.rounding = n % 2 == 1;
        c.w = whole(2, 40);
        c.h = whole(2, 40);
        c.ox = whole(0, c.w);
        c.oy = whole(0, c.h);
        c.sx = uni(0.5f, 2.5f) * (whole(0, 3) == 0 ? -1.0f : 1.0f);
        c.sy = uni(0.5f, 2.5f) * (whole(0, 3) == 0 ? -1.0f : 1.0f);
        c.x = uni(-50, 50);
        c.y = uni(-50, 50);
        c.kind = kinds[n % 5];
        // Ellipses and instance pairs against axis-aligned boxes; the other
        // shapes also against rotated ones.
        c.rotated = c.kind != 'e' && c.kind != 'i' && whole(0, 1) == 1;
        c.angle = c.rotated ? uni(-180, 180) : 0;
        c.q[0] = uni(-70, 70);
        c.q[1] = uni(-70, 70);
        if (c.kind == 'r' || c.kind == 'e') {
            c.q[2] = c.q[0] + uni(2, 60) * (whole(0, 1) ? 1 : -1);
            c.q[3] = c.q[1] + uni(2, 60) * (whole(0, 1) ? 1 : -1);
        } else if (c.kind == 'l') {
            c.q[2] = uni(-120, 120);
            c.q[3] = uni(-120, 120);
        } else if (c.kind == 'i') {
            c.q[2] = static_cast<float>(whole(2, 60));
            c.q[3] = static_cast<float>(whole(2, 60));
        }
        queries.push_back(c);
        input << c.sx << ' ' << c.sy << ' ' << c.w << ' ' << c.h << ' ' << c.ox << ' ' << c.oy << ' ' << c.x << ' '
              << c.y << ' ' << c.angle << ' ' << c.kind << ' ' << c.q[0] << ' ' << c.q[1] << ' ' << c.q[2] << ' '
              << c.q[3] << '\n';
    }
    // Stream the floats exactly as the instances hold them.
    std::vector<std::string> verdicts;
    ASSERT_TRUE(Python(kShapely, input.str(), verdicts));
    ASSERT_EQ(verdicts.size(), queries.size());

    const int32_t s = Sprite(1, 1);
    const int32_t other = Sprite(1, 1);
    CInstance* i = At(0, 0, s);
    CInstance* j = At(0, 0, other);
    int compared = 0, hits = 0;
    for (size_t n = 0; n < queries.size(); ++n) {
        const Query& c = queries[n];
        if (verdicts[n] == "skip")
            continue;
        WorldMaskSprite* sprite = SpriteAt(s);
        sprite->width = c.w;
        sprite->height = c.h;
        sprite->bboxRight = static_cast<float>(c.w - 1);
        sprite->bboxBottom = static_cast<float>(c.h - 1);
        sprite->originX = c.ox;
        sprite->originY = c.oy;
        sprite->rotatedBounds = c.rotated;
        SetRounding(c.rounding);
        i->SetImageXscale(c.sx);
        i->SetImageYscale(c.sy);
        i->SetImageAngle(c.angle);
        i->SetPosition(c.x, c.y);
        i->MarkDirty();
        bool hit = false;
        switch (c.kind) {
        case 'p': hit = i->Collision_Point(false, c.q[0], c.q[1]); break;
        case 'r': hit = i->Collision_Rectangle(false, c.q[0], c.q[1], c.q[2], c.q[3]); break;
        case 'l': hit = i->Collision_Line(false, c.q[0], c.q[1], c.q[2], c.q[3]); break;
        case 'e': hit = i->Collision_Ellipse(false, c.q[0], c.q[1], c.q[2], c.q[3]); break;
        default: {
            WorldMaskSprite* second = SpriteAt(other);
            second->width = static_cast<int32_t>(c.q[2]);
            second->height = static_cast<int32_t>(c.q[3]);
            second->bboxRight = c.q[2] - 1;
            second->bboxBottom = c.q[3] - 1;
            j->SetPosition(c.q[0], c.q[1]);
            j->MarkDirty();
            hit = i->Collision_Instance(j, true);
        }
        }
        ++compared;
        hits += hit ? 1 : 0;
        EXPECT_EQ(hit ? "1" : "0", verdicts[n])
            << "case " << n << " kind " << c.kind << (c.rounding ? " rounding" : "") << " box at " << c.x << ","
            << c.y << " angle " << c.angle;
    }
    // Enough cases on each side of the question.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(hits, 150);
    EXPECT_GT(compared - hits, 150);
}

} // namespace

// The precise instance test ends on overlaps no pixel walk could cover:
// scales of 1e30 (where a float pixel counter stops advancing), a saved box
// far larger than the sprite, and NaN in the image index and scale.
TEST_F(GeometryTest, PreciseInstanceTestEndsOnHugeAndDamagedInputs)
{
    const int32_t s = Sprite(8, 8, 0, 0, true), t = Sprite(8, 8, 0, 0, true);
    for (int y = 0; y < 8; ++y) {
        SpriteAt(s)->SetPixel(0, 0, y, true);  // left column
        SpriteAt(t)->SetPixel(0, 7, y, true);  // right column
    }
    CInstance* i = At(100, 100, s);
    CInstance* j = At(100, 100, t);
    for (CInstance* k : {i, j}) {
        k->SetImageXscale(1e30f);
        k->SetImageYscale(1e30f);
    }
    EXPECT_FALSE(i->Collision_Instance(j, true));  // the columns lie 6e30 apart
    j->SetImageXscale(1);
    j->SetPosition(93, 100);  // j's column now lies at 100, inside i's
    EXPECT_TRUE(i->Collision_Instance(j, true));

    // Ordinary scales, boxes damaged as a save could bring them: only the
    // sprites' own pixels are walked, and the answer is the mask's.
    i->SetImageXscale(1);
    i->SetImageYscale(1);
    j->SetImageYscale(1);
    j->SetPosition(96, 100);
    i->Compute_BoundingBox(true);
    j->Compute_BoundingBox(true);
    for (CInstance* k : {i, j}) {
        k->i_bbox[0] = k->i_bbox[1] = -1e30f;
        k->i_bbox[2] = k->i_bbox[3] = 1e30f;
        k->m_instFlags &= ~IF_BBOX_DIRTY;
    }
    EXPECT_FALSE(i->Collision_Instance(j, true));  // j's column is at 103
    j->i_x = 93;
    EXPECT_TRUE(i->Collision_Instance(j, true));

    i->i_imageindex = NAN;  // read as frame 0
    EXPECT_TRUE(i->Collision_Instance(j, true));
    i->i_imagescalex = NAN;  // no pixel anywhere
    EXPECT_FALSE(i->Collision_Instance(j, true));
}

// Paths: the computed polylines of both kinds, positions along them, the
// transforms, the table, drawing through the vertex recorder, and the PATH
// chunk from the game builder through the runner's loader passes.
#include <cmath>

#include "WorldGeometrySupport.h"
#include "world/Path_Class.h"

namespace {

using world_test::GeometryTest;

// Adds a table slot and sets kind, closed and precision before adding the points.
CPath* NewPath(int32_t kind, bool closed, std::initializer_list<PathPoint> points, int32_t precision = 4)
{
    CPath* path = Path_Find(Path_Add());
    path->SetKind(kind);
    path->SetClosed(closed);
    path->SetPrecision(precision);
    for (const PathPoint& p : points)
        path->AddPoint(p.x, p.y, p.speed);
    return path;
}

TEST_F(GeometryTest, ComputedPointsByKind)
{
    struct Case {
        const char* name;
        int32_t kind;
        bool closed;
        int32_t precision;
        std::vector<PathPoint> points;
        int32_t computed;
    };
    const Case cases[] = {
        {"open smooth, two points", 1, false, 4, {{0, 0, 100}, {50, 0, 100}}, 2},
        {"open straight, one point", 0, false, 4, {{3, 4, 100}}, 1},
        {"closed straight, three points", 0, true, 4, {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}}, 4},
        {"closed smooth, one point", 1, true, 4, {{7, 7, 100}}, 2},
        {"open smooth at precision 0", 1, false, 0, {{0, 0, 100}, {50, 0, 100}, {50, 50, 100}}, 2},
        {"kind 5 is straight", 5, false, 4, {{0, 0, 100}, {50, 0, 100}, {50, 50, 100}}, 3},
        {"no points", 1, true, 4, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPath* path = Path_Find(Path_Add());
        path->SetKind(c.kind);
        path->SetClosed(c.closed);
        path->SetPrecision(c.precision);
        for (const PathPoint& p : c.points)
            path->AddPoint(p.x, p.y, p.speed);
        EXPECT_EQ(path->ComputedCount(), c.computed);
    }
    CPath* p = Path_Find(Path_Add());
    p->SetPrecision(12);
    // Precision is clamped to 0..8, and kind 3 reads back as 0.
    EXPECT_EQ(p->Precision(), 8);
    p->SetPrecision(-3);
    EXPECT_EQ(p->Precision(), 0);
    p->SetKind(3);
    EXPECT_EQ(p->Kind(), 0);
}

TEST_F(GeometryTest, SmoothPointsLieOnTheQuadraticCurves)
{
    const std::vector<PathPoint> points = {{0, 0, 100}, {100, 0, 50}, {100, 80, 100}, {20, 60, 0}};
    CPath* path = Path_Find(Path_Add());
    path->SetKind(1);
    path->SetClosed(true);
    path->SetPrecision(8);
    for (const PathPoint& p : points)
        path->AddPoint(p.x, p.y, p.speed);
    // Each computed point must lie within 0.05 of some quadratic piece, and the pieces are sampled
    // at 4097 steps of t.
    ASSERT_GT(path->ComputedCount(), 20);
    // Piece i runs from the midpoint of points i, i+1 over point i+1 to the
    // midpoint of points i+1, i+2.
    const size_t n = points.size();
    float previousLength = -1;
    for (int32_t k = 0; k < path->ComputedCount(); ++k) {
        const PathComputedPoint& c = path->Computed()[k];
        EXPECT_GT(c.length, previousLength);  // in order along the curve
        previousLength = c.length;
        float best = 1e9f;
        for (size_t i = 0; i < n; ++i) {
            const PathPoint& a = points[i];
            const PathPoint& b = points[(i + 1) % n];
            const PathPoint& d = points[(i + 2) % n];
            const float sx = (a.x + b.x) / 2, sy = (a.y + b.y) / 2, ex = (b.x + d.x) / 2, ey = (b.y + d.y) / 2;
            for (int j = 0; j <= 4096; ++j) {
                const float t = static_cast<float>(j) / 4096.0f, u = 1 - t;
                const float x = u * u * sx + 2 * t * u * b.x + t * t * ex;
                const float y = u * u * sy + 2 * t * u * b.y + t * t * ey;
                best = std::min(best, std::hypot(c.x - x, c.y - y));
            }
        }
        // This holds for every computed point, with the lengths strictly increasing along the
        // curve.
        EXPECT_LT(best, 0.05f) << "computed point " << k;
    }
    // Closed: the polyline returns to its first point.
    const PathComputedPoint& first = path->Computed()[0];
    const PathComputedPoint& last = path->Computed()[path->ComputedCount() - 1];
    EXPECT_EQ(first.x, last.x);
    EXPECT_EQ(first.y, last.y);
}

TEST_F(GeometryTest, PositionsAndTransforms)
{
    CPath* line = NewPath(0, false, {{0, 0, 100}, {100, 0, 50}});
    const PathPoint half = line->GetPosition(0.5f);
    EXPECT_EQ(half.x, 50.0f);
    EXPECT_EQ(half.y, 0.0f);
    // Speed is interpolated as well: halfway between 100 and 50 gives 75.
    EXPECT_EQ(half.speed, 75.0f);
    EXPECT_EQ(line->GetPosition(7).x, 100.0f);  // clamped
    EXPECT_EQ(line->Length(), 100.0f);
    const PathPoint none = Path_Find(Path_Add())->GetPosition(0.5f);
    // A path with no points reports speed 100, and an index past the end gives speed 1.
    EXPECT_EQ(none.speed, 100.0f);
    EXPECT_EQ(line->GetPoint(9).speed, 1.0f);

    CPath* r = NewPath(0, false, {{0, 0, 100}, {10, 0, 100}});
    // The rotation turns about the centre (5, 0), so (0, 0) goes to (5, 5) and (10, 0) to (5, -5).
    r->Rotate(90);
    EXPECT_NEAR(r->GetPoint(0).x, 5, 1e-5);
    EXPECT_NEAR(r->GetPoint(0).y, 5, 1e-5);
    EXPECT_NEAR(r->GetPoint(1).x, 5, 1e-5);
    EXPECT_NEAR(r->GetPoint(1).y, -5, 1e-5);
    r->Mirror();
    r->Flip();
    r->Rescale(2, 3);
    r->Shift(1, 1);
    // Flip gives (5, -5) and (5, 5), rescaling y by 3 about the centre gives -15 and 15, and the
    // shift gives -14 and 16; mirroring about x = 5 leaves both x values at 5.
    EXPECT_NEAR(r->GetPoint(0).y, -14, 1e-4);
    r->Reverse();
    // Reverse swaps the two points, so the -14 point is now second.
    EXPECT_NEAR(r->GetPoint(1).y, -14, 1e-4);
    r->InsertPoint(1, 0, 0, 100);
    r->DeletePoint(0);
    r->ChangePoint(9, 1, 1, 1);  // out of range: nothing
    // Insert then delete leaves two points, the inserted (0, 0) now first.
    EXPECT_EQ(r->Count(), 2);
    EXPECT_EQ(r->GetPoint(0).x, 0.0f);
}

TEST_F(GeometryTest, TheTable)
{
    const int32_t a = Path_Add();
    // New paths are named __newpath plus their index.
    EXPECT_STREQ(Path_GetName(a), ("__newpath" + std::to_string(a)).c_str());
    Path_Find(a)->AddPoint(1, 2, 100);
    EXPECT_EQ(Raised([&] { Path_Assign(a, a); }), "ERROR: Can not assign a path to itself!");
    // Assigning into an empty slot makes a copy there.
    for (int i = 0; i < 8; ++i)
        Path_Add();
    // The eighth of the paths just added.
    const int32_t hole = a + 7;
    ASSERT_TRUE(Path_Delete(hole));
    EXPECT_FALSE(Path_Exists(hole));
    EXPECT_FALSE(Path_Delete(hole));
    EXPECT_TRUE(Path_Assign(hole, a));
    ASSERT_TRUE(Path_Exists(hole));
    EXPECT_EQ(Path_Find(hole)->GetPoint(0).y, 2.0f);
    EXPECT_NE(Path_Find(hole), Path_Find(a));
    // Assigning to Path_Count() is past the table and fails.
    EXPECT_FALSE(Path_Assign(Path_Count(), a));
    const int32_t copy = Path_Duplicate(a);
    // A duplicate is appended at the end of the table.
    EXPECT_EQ(copy, Path_Count() - 1);
    EXPECT_EQ(Path_Find(copy)->Count(), 1);
    EXPECT_EQ(Path_Duplicate(-1), -1);
    EXPECT_EQ(Path_FindByName(Path_GetName(copy)), copy);
    EXPECT_STREQ(Path_GetName(-4), "<undefined>");
}

TEST_F(GeometryTest, DrawingCoversTheWholePath)
{
    DrawRecorder.colour = 0x0000FF;
    DrawRecorder.alpha = 0.5f;
    DrawRecorder.depth = 3;
    // 8 units long, open: two pieces, three vertices, the last at the end.
    CPath* open = NewPath(0, false, {{0, 0, 100}, {8, 0, 100}});
    Path_Draw(open, false, 100, 50);
    ASSERT_EQ(DrawRecorder.strips.size(), 1u);
    // The 8-unit line becomes two 4-unit pieces, and the offset (100, 50) is added to each vertex.
    const auto& v = DrawRecorder.strips[0].vertices;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].x, 100.0f);
    EXPECT_EQ(v[1].x, 104.0f);
    EXPECT_EQ(v[2].x, 108.0f);
    EXPECT_EQ(v[2].y, 50.0f);
    EXPECT_EQ(v[0].z, 3.0f);
    // Alpha 0.5 becomes 0x80 in the top byte, above the 0x0000FF colour.
    EXPECT_EQ(v[0].colour, 0x800000FFu);
    // Closed: back to the start; absolute: the offset is the position.
    CPath* square = NewPath(0, true, {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}});
    Path_Draw(square, true, 0, 0);
    const auto& s = DrawRecorder.strips[1].vertices;
    // The 40-unit square gives ten 4-unit pieces and 11 vertices, the last repeating the first.
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s.front().x, s.back().x);
    EXPECT_EQ(s.front().y, s.back().y);
    // Too long for one strip: the largest strip the batch takes.
    Path_Draw(NewPath(0, false, {{0, 0, 100}, {1e30f, 0, 100}}), true, 0, 0);
    EXPECT_EQ(DrawRecorder.strips[2].vertices.size(), (1u << 20) + 1);
    // Drops the oversized strip so the count check below sees only the first two.
    DrawRecorder.strips.pop_back();
    // Too short to draw.
    Path_Draw(NewPath(0, false, {{0, 0, 100}, {1, 0, 100}}), true, 0, 0);
    // A 1-unit line is shorter than one piece, so no strip is added.
    EXPECT_EQ(DrawRecorder.strips.size(), 2u);
}

// path-empty keeps slot 1 empty, so ring loads at index 2.
const char* const kPaths = "path route\n kind 1\n closed 0\n precision 3\n point 0 0 100\n point 40 0 50\n"
                           " point 40 40 100\nend\n"
                           "path-empty\n"
                           "path ring\n closed 1\n point 0 0 100\n point 10 0 100\n point 10 10 100\nend\n";

TEST_F(GeometryTest, ThePathChunkLoadsAndDumpsBack)
{
    ASSERT_TRUE(Load(std::string(kPaths) + "object plain\nend\n")) << log_;
    EXPECT_EQ(Path_Count(), 3);
    // Path_Count counts slots, the empty one included; only two paths are loaded.
    EXPECT_EQ(Path_CountLoaded(), 2);
    EXPECT_STREQ(Path_GetName(0), "route");
    EXPECT_FALSE(Path_Exists(1));
    EXPECT_EQ(Path_FindByName("ring"), 2);
    EXPECT_EQ(Path_Find(0)->Kind(), 1);
    EXPECT_EQ(Path_Find(0)->Precision(), 3);
    EXPECT_FALSE(Path_Find(0)->Closed());
    // ring is closed and straight, so its three points compute to 4 and its length includes the
    // closing diagonal.
    EXPECT_EQ(Path_Find(2)->ComputedCount(), 4);
    EXPECT_EQ(Path_Find(2)->Length(), 10.0f + 10.0f + std::sqrt(200.0f));
    // A path added at run time goes after the loaded ones.
    EXPECT_EQ(Path_Add(), 3);

    std::string text, error;
    ASSERT_TRUE(GameBuilder_Dump(file_.data(), file_.size(), text, error)) << error;
    // The dump writes each field on its own line with four spaces of indent, and it keeps the
    // empty slot as path-empty.
    EXPECT_NE(text.find("path route\n    kind 1\n    closed 0\n    precision 3\n    point 0 0 100\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path-empty\n"), std::string::npos);

    // A second load starts from an empty table.
    World_End();
    ASSERT_TRUE(Load("object plain\nend\n")) << log_;
    // The second load has no PATH chunk and must not keep the earlier paths.
    EXPECT_EQ(Path_Count(), 0);
}

TEST_F(GeometryTest, DamagedPathChunksAreLoadErrors)
{
    struct Case {
        const char* name;
        // Word 0 of the payload holds the path count and word 4 the first entry's file offset.
        size_t at;       // from the PATH payload
        uint32_t value;  // written over the word there
        bool fromEntry;  // at counts from the first entry instead
    } cases[] = {
        {"path count beyond the chunk", 0, 0x10000000, false},
        {"entry offset outside the file", 4, 0xFFFFFFF0, false},
        {"name outside the file", 0, 0xFFFFFF00, true},
        {"point count beyond the file", 16, 0x20000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(std::string("header\n version 17\nend\n") + kPaths, file_, errors));
        const size_t chunk = ChunkAt("PATH");
        ASSERT_NE(chunk, 0u);
        const size_t at = c.fromEntry ? Get32(chunk + 4) + c.at : chunk + c.at;
        Put32(at, c.value);
        ExitStatus() = -1;
        EXPECT_FALSE(LoadFile());
        EXPECT_EQ(ExitStatus(), 1);
        World_End();
    }
}

} // namespace

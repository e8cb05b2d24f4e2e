// Motion-planning grids (creation limits, cells, rectangles, instances, the
// breadth-first search against networkx with 4 and 8 neighbours, the shared
// queue) and the linear and potential planners over the in-tree obstacle set.
#include <cmath>
#include <random>

#include "WorldGeometrySupport.h"
#include "foundation/MemoryManager.h"
#include "world/Motion_Grid.h"
#include "world/Motion_Plan.h"
#include "world/Path_Class.h"

namespace {

using world_test::GeometryTest;

class GridTest : public GeometryTest {
protected:
    void SetUp() override
    {
        GeometryTest::SetUp();
        // The planners' free tests go to the in-tree obstacle set here.
        MotionFreeHooks = MotionFreeHooksT{};
    }
    void TearDown() override
    {
        Motion_GridFreeAll();
        MotionFreeHooks = MotionFreeHooksT{};
        PotentialSettings = PotentialSettingsT{};
        GeometryTest::TearDown();
    }
    // The cells a path's points stand in, from its point 1 to its last but one.
    static std::vector<std::pair<int32_t, int32_t>> Cells(const CGrid* g, const CPath* path)
    {
        std::vector<std::pair<int32_t, int32_t>> cells;
        for (int32_t k = 0; k < path->Count(); ++k) {
            const PathPoint p = path->GetPoint(k);
            cells.emplace_back(g->ColumnOf(p.x), g->RowOf(p.y));
        }
        return cells;
    }
    static bool OnlyFreeAndForbidden(int32_t grid)
    {
        const CGrid* g = Motion_GridGet(grid);
        for (int32_t i = 0; i < g->cellCount; ++i)
            if (g->cells[i] != 0 && g->cells[i] != -1)
                return false;
        return true;
    }
};

TEST_F(GridTest, CreationCellsAndRectangles)
{
    struct Bad {
        const char* name;
        int32_t h, v, w, ch;
    } bad[] = {
        {"cell width 0", 4, 4, 0, 8}, {"cell height -2", 4, 4, 8, -2}, {"negative columns", -1, 4, 8, 8},
        {"negative rows", 4, -3, 8, 8}, {"more cells than 32 bits hold", 70000, 70000, 1, 1},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(Motion_GridCreate(0, 0, b.h, b.v, b.w, b.ch), -1) << b.name;

    const int32_t a = Motion_GridCreate(0, 0, 4, 3, 10, 10);
    const int32_t b = Motion_GridCreate(5, 5, 2, 2, 8, 8);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    Motion_GridDestroy(a);
    EXPECT_EQ(Motion_GridCreate(0, 0, 4, 3, 10, 10), 0);  // the free entry is taken again
    int32_t highest = 0, size = 0;
    EXPECT_EQ(Motion_GridStats(&highest, &size), 2);
    EXPECT_EQ(highest, 1);
    EXPECT_EQ(size, 2);

    Motion_GridAddCell(a, 3, 2);
    Motion_GridAddCell(a, 4, 0);  // outside: nothing
    EXPECT_EQ(Motion_GridGetCell(a, 3, 2), -1);
    EXPECT_EQ(Motion_GridGetCell(a, 4, 0), -1);
    EXPECT_EQ(Motion_GridGetCell(9, 0, 0), -1);
    Motion_GridClearCell(a, 3, 2);
    EXPECT_EQ(Motion_GridGetCell(a, 3, 2), 0);
    // Pixels 5..25 cover columns 0..2; rows from y 15 to 99 clamp to 1..2.
    Motion_GridAddRectangle(a, 25, 99, 5, 15);
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t r = 0; r < 3; ++r)
            EXPECT_EQ(Motion_GridGetCell(a, c, r), (c <= 2 && r >= 1) ? -1 : 0) << c << "," << r;
    // Left of the grid is outside it: floor division, not truncation.
    Motion_GridClearAll(a);
    Motion_GridAddRectangle(a, -9, 0, -1, 29);
    EXPECT_EQ(Motion_GridGetCell(a, 0, 0), 0);
    Motion_GridClearRectangle(a, 0, 0, 39, 29);

    // Drawing: one filled rectangle per cell, red for forbidden cells.
    Motion_GridAddCell(b, 1, 0);
    Motion_GridDraw(b);
    ASSERT_EQ(DrawRecorder.rectangles.size(), 4u);
    EXPECT_EQ(DrawRecorder.rectangles[0].colour[0], 0x008000u);
    EXPECT_EQ(DrawRecorder.rectangles[2].colour[3], 0x0000FFu);
    EXPECT_EQ(DrawRecorder.rectangles[2].x1, 13.0f);
    EXPECT_EQ(DrawRecorder.rectangles[3].y2, 21.0f);
    EXPECT_FALSE(DrawRecorder.rectangles[0].outline);

    // Without the containers' grids no handle names a grid.
    EXPECT_EQ(Raised([&] { Motion_GridToDsGrid(b, 0); }), "Invalid source or destination grid");
}

TEST_F(GridTest, InstancesMarkTheirCells)
{
    const int32_t g = Motion_GridCreate(0, 0, 10, 10, 10, 10);
    // A 20 × 20 box at (15, 15): columns and rows 1..3.
    CInstance* i = At(15, 15, Sprite(20, 20));
    Motion_GridGet(g)->AddInstance(i, false);
    int32_t marked = 0;
    for (int32_t c = 0; c < 10; ++c)
        for (int32_t r = 0; r < 10; ++r)
            marked += Motion_GridGetCell(g, c, r) == -1 ? 1 : 0;
    EXPECT_EQ(marked, 9);
    EXPECT_EQ(Motion_GridGetCell(g, 3, 3), -1);
    // Precise: only the cells the mask reaches (a single pixel at (0, 0)).
    Motion_GridClearAll(g);
    const int32_t dot = Sprite(20, 20, 0, 0, true);
    SpriteAt(dot)->SetPixel(0, 0, 0, true);
    CInstance* p = At(15, 15, dot);
    Motion_GridGet(g)->AddInstance(p, true);
    EXPECT_EQ(Motion_GridGetCell(g, 1, 1), -1);
    EXPECT_EQ(Motion_GridGetCell(g, 2, 2), 0);
}

TEST_F(GridTest, SearchBasics)
{
    const int32_t g = Motion_GridCreate(0, 0, 3, 3, 10, 10);
    const int32_t p = Path_Add();
    CPath* path = Path_Find(p);
    CGrid* grid = Motion_GridGet(g);
    // Start and goal in one cell: the two points.
    ASSERT_TRUE(grid->FindPath(p, 2, 3, 7, 8, false));
    ASSERT_EQ(path->Count(), 2);
    EXPECT_EQ(path->GetPoint(0).x, 2.0f);
    EXPECT_EQ(path->GetPoint(1).y, 8.0f);
    EXPECT_FALSE(path->Closed());
    // A diagonal step needs both straight neighbours free.
    ASSERT_TRUE(grid->FindPath(p, 5, 5, 15, 15, true));
    EXPECT_EQ(path->Count(), 2);
    Motion_GridAddCell(g, 1, 0);
    ASSERT_TRUE(grid->FindPath(p, 5, 5, 15, 15, true));
    ASSERT_EQ(path->Count(), 3);
    EXPECT_EQ(path->GetPoint(1).x, 5.0f);  // through the centre of (0, 1)
    EXPECT_EQ(path->GetPoint(1).y, 15.0f);
    EXPECT_TRUE(OnlyFreeAndForbidden(g));
    // Outside the grid (left of it too), forbidden ends, no path: false,
    // and the path is left alone.
    EXPECT_FALSE(grid->FindPath(p, -5, 5, 25, 25, false));
    EXPECT_FALSE(grid->FindPath(p, 5, 5, 15, 5, false));
    EXPECT_FALSE(grid->FindPath(p + 1, 5, 5, 25, 25, false));
    EXPECT_FALSE(grid->FindPath(p, NAN, 5, 25, 25, false));
    EXPECT_FALSE(grid->FindPath(p, 5, 5, 1e30f, 25, false));
    Motion_GridAddCell(g, 1, 1);
    Motion_GridAddCell(g, 0, 1);
    EXPECT_FALSE(grid->FindPath(p, 5, 5, 25, 25, true));
    EXPECT_EQ(path->Count(), 3);
    EXPECT_TRUE(OnlyFreeAndForbidden(g));
}

const char* const kNetworkx = R"PY(
import sys
import networkx as nx
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    h, v = int(f[0]), int(f[1])
    sc, sr, gc, gr = map(int, f[2:6])
    cells = f[6]
    free = lambda c, r: 0 <= c < h and 0 <= r < v and cells[c * v + r] == '.'
    G = nx.Graph()
    for c in range(h):
        for r in range(v):
            if not free(c, r):
                continue
            G.add_node((c, r))
            if free(c + 1, r):
                G.add_edge((c, r), (c + 1, r))
            if free(c, r + 1):
                G.add_edge((c, r), (c, r + 1))
    # Diagonal steps only where both cells beside the corner are free.
    D = G.copy()
    for c in range(h):
        for r in range(v):
            for dr in (-1, 1):
                if free(c, r) and free(c + 1, r + dr) and free(c + 1, r) and free(c, r + dr):
                    D.add_edge((c, r), (c + 1, r + dr))
    out = []
    for graph in (G, D):
        try:
            out.append(nx.shortest_path_length(graph, (sc, sr), (gc, gr)))
        except (nx.NetworkXNoPath, nx.NodeNotFound):
            out.append(-1)
    print(out[0], out[1])
)PY";

TEST_F(GridTest, SearchLengthsAgreeWithNetworkx)
{
    if (!HavePython("networkx"))
        GTEST_SKIP() << "python3-networkx is not installed (scripts/setup installs it)";
    std::mt19937 rng(42);
    struct Case {
        int32_t h, v, sc, sr, gc, gr;
        std::string cells;
    };
    std::vector<Case> cases;
    std::ostringstream input;
    for (int n = 0; n < 200; ++n) {
        Case c;
        c.h = std::uniform_int_distribution<int>(2, 24)(rng);
        c.v = std::uniform_int_distribution<int>(2, 24)(rng);
        const double density = std::uniform_real_distribution<double>(0.0, 0.45)(rng);
        for (int i = 0; i < c.h * c.v; ++i)
            c.cells += std::bernoulli_distribution(density)(rng) ? '#' : '.';
        c.sc = std::uniform_int_distribution<int>(0, c.h - 1)(rng);
        c.sr = std::uniform_int_distribution<int>(0, c.v - 1)(rng);
        c.gc = std::uniform_int_distribution<int>(0, c.h - 1)(rng);
        c.gr = std::uniform_int_distribution<int>(0, c.v - 1)(rng);
        c.cells[static_cast<size_t>(c.sc * c.v + c.sr)] = '.';
        input << c.h << ' ' << c.v << ' ' << c.sc << ' ' << c.sr << ' ' << c.gc << ' ' << c.gr << ' ' << c.cells
              << '\n';
        cases.push_back(c);
    }
    std::vector<std::string> lengths;
    ASSERT_TRUE(Python(kNetworkx, input.str(), lengths));
    ASSERT_EQ(lengths.size(), cases.size());
    const int32_t p = Path_Add();
    CPath* path = Path_Find(p);
    int reached = 0;
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE("case " + std::to_string(n));
        const int32_t g = Motion_GridCreate(-40, 30, c.h, c.v, 8, 6);
        CGrid* grid = Motion_GridGet(g);
        for (int i = 0; i < c.h * c.v; ++i)
            grid->cells[i] = c.cells[static_cast<size_t>(i)] == '#' ? -1 : 0;
        const float xs = -40 + c.sc * 8 + 1, ys = 30 + c.sr * 6 + 2;
        const float xg = -40 + c.gc * 8 + 7, yg = 30 + c.gr * 6 + 5;
        const int expected = std::stoi(lengths[n]);
        const int expected8 = std::stoi(lengths[n].substr(lengths[n].find(' ') + 1));
        const bool found4 = grid->FindPath(p, xs, ys, xg, yg, false);
        EXPECT_EQ(found4, expected >= 0);
        EXPECT_TRUE(OnlyFreeAndForbidden(g));
        if (!found4) {
            Motion_GridDestroy(g);
            continue;
        }
        ++reached;
        const int32_t moves4 = expected == 0 ? 0 : path->Count() - 1;
        EXPECT_EQ(moves4, expected);
        EXPECT_EQ(path->GetPoint(0).x, xs);
        EXPECT_EQ(path->GetPoint(path->Count() - 1).y, yg);

        ASSERT_TRUE(grid->FindPath(p, xs, ys, xg, yg, true));
        const auto cells = Cells(grid, path);
        const int32_t moves8 = expected == 0 ? 0 : path->Count() - 1;
        EXPECT_EQ(moves8, expected8);
        for (size_t k = 1; k < cells.size(); ++k) {
            const int32_t dc = cells[k].first - cells[k - 1].first, dr = cells[k].second - cells[k - 1].second;
            EXPECT_TRUE(std::abs(dc) <= 1 && std::abs(dr) <= 1) << "step " << k;
            EXPECT_EQ(grid->cells[cells[k].first * c.v + cells[k].second], 0);
            if (dc != 0 && dr != 0) {
                EXPECT_EQ(grid->cells[(cells[k - 1].first + dc) * c.v + cells[k - 1].second], 0);
                EXPECT_EQ(grid->cells[cells[k - 1].first * c.v + cells[k - 1].second + dr], 0);
            }
        }
        Motion_GridDestroy(g);
    }
    EXPECT_GT(reached, 60);
}

TEST_F(GridTest, RepeatedSearchesAllocateNothing)
{
    const int32_t g = Motion_GridCreate(0, 0, 300, 300, 1, 1);
    // The goal is walled in: every search floods the rest and fails.
    for (int32_t c = 289; c < 300; ++c)
        Motion_GridAddCell(g, c, 289);
    for (int32_t r = 289; r < 300; ++r)
        Motion_GridAddCell(g, 289, r);
    const int32_t p = Path_Add();
    CGrid* grid = Motion_GridGet(g);
    EXPECT_FALSE(grid->FindPath(p, 0, 0, 295, 295, true));
    const int32_t capacity = Motion_GridQueueCapacity();
    EXPECT_GE(capacity, 4096);
    EXPECT_EQ(capacity & (capacity - 1), 0);
    const MemoryStatsT before = MemoryManager_GetStats();
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(grid->FindPath(p, 0, 0, 295, 295, k % 2 == 0));
    const MemoryStatsT after = MemoryManager_GetStats();
    EXPECT_EQ(after.blockCount, before.blockCount);
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(Motion_GridQueueCapacity(), capacity);
}

// ---- the planners ------------------------------------------------------------------------

TEST_F(GridTest, LinearPlanner)
{
    CInstance* i = At(0, 0);
    // Within reach but blocked: true, no move.
    MotionObstacles.push_back({9, -1, 11, 1, 5, true});
    EXPECT_TRUE(Motion_LinearStep(i, -3, false, 10, 0, 20));
    EXPECT_EQ(i->i_x, 0.0f);
    // Out of reach: one step toward the goal, and the direction with it.
    EXPECT_FALSE(Motion_LinearStep(i, -3, false, 0, -30, 4));
    EXPECT_EQ(i->i_y, -4.0f);
    EXPECT_EQ(i->i_direction, 90.0f);
    EXPECT_FALSE(Motion_LinearStep(i, -3, false, 0, 30, 4));
    EXPECT_EQ(i->i_direction, 270.0f);
    // The object choice: object 5's rectangle, not solid obstacles only.
    MotionObstacles = {{-1, 3, 1, 5, 5, false}};
    EXPECT_FALSE(Motion_LinearStep(i, -3, false, 0, 30, 4));  // not solid: free
    EXPECT_EQ(i->i_y, 4.0f);
    i->SetPosition(0, 0);
    EXPECT_FALSE(Motion_LinearStep(i, 5, true, 0, 30, 4));
    EXPECT_EQ(i->i_y, 0.0f);
    EXPECT_FALSE(Motion_LinearStep(i, -3, true, 0, 30, 4));  // check-all: every instance

    // The path form records the steps and puts the instance back.
    const int32_t p = Path_Add();
    MotionObstacles.clear();
    i->SetDirection(45);
    EXPECT_TRUE(Motion_LinearPath(i, p, -3, false, 10, 0, 4));
    const CPath* path = Path_Find(p);
    ASSERT_EQ(path->Count(), 4);  // 0, 4, 8, then the goal
    EXPECT_EQ(path->GetPoint(2).x, 8.0f);
    EXPECT_EQ(i->i_x, 0.0f);
    EXPECT_EQ(i->i_direction, 45.0f);
    MotionObstacles.push_back({3, -1, 7, 1, 0, true});
    EXPECT_FALSE(Motion_LinearPath(i, p, -3, false, 10, 0, 4));
    EXPECT_EQ(i->i_x, 0.0f);
    EXPECT_EQ(i->i_direction, 45.0f);
    EXPECT_FALSE(Motion_LinearPath(i, p, -3, false, 10, 0, 0));
    EXPECT_FALSE(Motion_LinearPath(i, p + 1, -3, false, 10, 0, 4));
}

TEST_F(GridTest, PotentialPlanner)
{
    Motion_PotentialSettings(true, 30, 0, 0);
    EXPECT_EQ(PotentialSettings.rotationStep, 1.0f);
    EXPECT_EQ(PotentialSettings.lookAhead, 1.0f);
    Motion_PotentialSettings(true, 30, 10, 3);

    CInstance* i = At(0, 0);
    // Within reach but blocked: true without moving.
    MotionObstacles.push_back({9, -1, 11, 1, 0, true});
    EXPECT_TRUE(Motion_PotentialStep(i, -3, false, 10, 0, 20));
    EXPECT_EQ(i->i_x, 0.0f);

    // Everything blocked: the first two tries both look in the goal
    // direction; then the instance turns on the spot.
    static std::vector<std::pair<float, float>> probes;
    probes.clear();
    MotionFreeHooks.placeFree = [](CInstance*, float x, float y) {
        probes.emplace_back(x, y);
        return false;
    };
    EXPECT_FALSE(Motion_PotentialStep(i, -3, false, 100, 0, 4));
    ASSERT_GE(probes.size(), 2u);
    EXPECT_EQ(probes[0], probes[1]);
    EXPECT_NEAR(probes[0].first, 12, 1e-4);  // look-ahead 3 × step 4
    EXPECT_NEAR(probes[0].second, 0, 1e-4);
    // Turns within the maximum rotation only: 0 twice, ±10, ±20, ±30.
    EXPECT_EQ(probes.size(), 8u);
    EXPECT_EQ(i->i_direction, 30.0f);
    EXPECT_EQ(i->i_x, 0.0f);

    // A path that never grows fails on the 101st unchanged step and puts
    // the instance back.
    Motion_PotentialSettings(false, 30, 10, 3);
    i->SetDirection(0);
    const int32_t p = Path_Add();
    EXPECT_FALSE(Motion_PotentialPath(i, p, -3, false, 100, 0, 4, 4));
    EXPECT_EQ(Path_Find(p)->Count(), 1 + 101);
    EXPECT_EQ(i->i_direction, 0.0f);

    // Free space: the steps reach the goal.
    MotionFreeHooks.placeFree = nullptr;
    MotionObstacles.clear();
    i->SetPosition(0, 0);
    EXPECT_TRUE(Motion_PotentialPath(i, p, -3, false, 20, 0, 4, 2));
    EXPECT_EQ(Path_Find(p)->GetPoint(Path_Find(p)->Count() - 1).x, 20.0f);
    EXPECT_EQ(i->i_x, 0.0f);
    // Around an obstacle: the path goes past it and stays within the limit.
    Motion_PotentialSettings(true, 30, 10, 3);
    MotionObstacles.push_back({18, -3, 22, 3, 0, true});
    EXPECT_TRUE(Motion_PotentialPath(i, p, -3, false, 60, 0, 2, 3));
    EXPECT_LE(Path_Find(p)->Length(), 3 * 60.0f);
    EXPECT_EQ(i->i_x, 0.0f);
    EXPECT_EQ(i->i_y, 0.0f);
    EXPECT_FALSE(Motion_PotentialPath(i, p, -3, false, 60, 0, 2, 0.5f));
    EXPECT_EQ(Motion_PointDirection(0, 0, 0, -5), 90.0f);
    EXPECT_EQ(Motion_PointDirection(0, 0, 0, 5), 270.0f);
    EXPECT_EQ(Motion_AngleDifference(350, 10), 20.0f);
}

} // namespace

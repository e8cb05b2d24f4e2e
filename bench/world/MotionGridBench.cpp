// mp_grid_path on a 1000 × 1000 grid with a fifth of its cells forbidden,
// corner to corner, against a plain breadth-first search over the same cells
// (a std::vector queue and distance array, the walk back and the reset) in
// the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "world/Motion_Grid.h"
#include "world/Path_Class.h"

namespace {

// Grid side in cells; both searches cover kSide × kSide = 1,000,000 cells.
constexpr int kSide = 1000;

// Free cells are 0 and forbidden ones -1, each forbidden with probability 0.2; the fixed seed
// gives the same pattern on every run.
std::vector<int32_t> Cells()
{
    std::vector<int32_t> cells(size_t(kSide) * kSide, 0);
    std::mt19937 rng(9);
    std::bernoulli_distribution blocked(0.2);
    for (int32_t& c : cells)
        c = blocked(rng) ? -1 : 0;
    // Start (index 0) and goal (last index) are forced free; the walls may still cut them apart.
    cells.front() = cells.back() = 0;
    return cells;
}

struct GridWorld {
    int32_t grid;
    int32_t path;
    std::vector<int32_t> cells = Cells();
    GridWorld()
    {
        Path_Init();
        path = Path_Add();
        // With 4-unit cells, the runner's endpoints (1,1) and (3998,3998) fall in cell 0 and cell
        // 3998/4 = 999, the same corners the reference uses.
        grid = Motion_GridCreate(0, 0, kSide, kSide, 4, 4);
        CGrid* g = Motion_GridGet(grid);
        std::copy(cells.begin(), cells.end(), g->cells);
    }
};

GridWorld& World()
{
    // Built on first use and shared, so both benchmarks search identical cells and setup stays
    // outside the timed loops.
    static GridWorld world;
    return world;
}

void KilnGridPath(benchmark::State& state)
{
    GridWorld& w = World();
    CGrid* g = Motion_GridGet(w.grid);
    const bool diagonal = state.range(0) != 0;
    for (auto _ : state) {
        const bool found = g->FindPath(w.path, 1, 1, kSide * 4 - 2, kSide * 4 - 2, diagonal);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// The same search without the runner: 4- or 8-connected breadth first.
void RefBfs(benchmark::State& state)
{
    GridWorld& w = World();
    const bool diagonal = state.range(0) != 0;
    // dist starts as the cells: -1 never passes dist[n] == 0, so walls are never entered; visited
    // cells hold step counts from 1, and marking before queueing keeps tail within the cell count.
    std::vector<int32_t> dist(w.cells.begin(), w.cells.end());
    std::vector<int32_t> queue(dist.size());
    std::vector<int32_t> route;
    const int32_t start = 0, goal = kSide * kSide - 1;
    for (auto _ : state) {
        size_t head = 0, tail = 0;
        dist[start] = 1;
        queue[tail++] = start;
        bool found = false;
        while (head < tail) {
            const int32_t h = queue[head++];
            if (h == goal) {
                found = true;
                break;
            }
            // Indices are row-major; the bounds given to visit stop wrapping, e.g. h = 999 (r =
            // 999) gets no h + 1, which starts the next c.
            const int32_t c = h / kSide, r = h % kSide, next = dist[h] + 1;
            auto visit = [&](bool inside, int32_t n) {
                if (inside && dist[n] == 0) {
                    dist[n] = next;
                    queue[tail++] = n;
                }
            };
            visit(c > 0, h - kSide);
            visit(c < kSide - 1, h + kSide);
            visit(r > 0, h - 1);
            visit(r < kSide - 1, h + 1);
            if (diagonal) {
                visit(c > 0 && r < kSide - 1, h - kSide + 1);
                visit(c > 0 && r > 0, h - kSide - 1);
                visit(c < kSide - 1 && r < kSide - 1, h + kSide + 1);
                visit(c < kSide - 1 && r > 0, h + kSide - 1);
            }
        }
        route.clear();
        if (found) {
            // Follows straight neighbours one step lower back from the goal, goal first and start
            // excluded; on open ground the goal has distance 1999 and the route 1998 cells.
            for (int32_t at = goal; at != start;) {
                route.push_back(at);
                const int32_t c = at / kSide, r = at % kSide, want = dist[at] - 1;
                if (c > 0 && dist[at - kSide] == want)
                    at -= kSide;
                else if (c < kSide - 1 && dist[at + kSide] == want)
                    at += kSide;
                else if (r > 0 && dist[at - 1] == want)
                    at -= 1;
                else if (r < kSide - 1 && dist[at + 1] == want)
                    at += 1;
                else
                    break;
            }
        }
        // Clearing only positive entries restores the starting cells, walls kept, for the next
        // iteration; this reset is timed too.
        for (int32_t& d : dist)
            if (d > 0)
                d = 0;
        benchmark::DoNotOptimize(route.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(KilnGridPath)->Name("kiln:mp_grid_path 1000x1000, 4 neighbours")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RefBfs)->Name("ref:mp_grid_path 1000x1000, 4 neighbours")->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

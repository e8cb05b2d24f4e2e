/*
 * Keeps pathfinding grids whose cells are stored column by column (index column * vcells + row),
 * with 0 for free and -1 for blocked, in a table whose handles are slot numbers reused after
 * destroy. Cells are set one at a time, by rectangles in room coordinates, or from an instance's
 * box with an optional collision test per cell. FindPath runs a breadth-first search that writes
 * step counts into the free cells, walks back from goal to start into a shared point buffer,
 * writes those points into a path and then resets the counts to 0. The search queue and point
 * buffer are shared by all grids and released only by Motion_GridFreeAll.
 */
#include "world/Motion_Grid.h"

#include <algorithm>
#include <cmath>

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "world/Instance_Class.h"
#include "world/Instance_Geometry.h"
#include "world/Motion_Seams.h"
#include "world/Path_Class.h"

namespace {

// Null slots left by destroyed grids are reused before the table grows.
CGrid** g_grids = nullptr;
int32_t g_gridCount = 0;

// The shared ring of cell indexes; holds at most capacity - 1 entries.
struct SearchQueue {
    int32_t* items = nullptr;
    int32_t capacity = -1;
    int32_t head = 0, tail = 0, count = 0;

    void Clear() { head = tail = count = 0; }
    void Push(int32_t cell)
    {
        if (capacity < 0) {
            capacity = 4096;
            items = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * 4096, false));
            head = tail = count = 0;
        } else if (((tail + 1) & (capacity - 1)) == head) {
            Grow();
        }
        items[tail] = cell;
        tail = (tail + 1) & (capacity - 1);
        ++count;
    }
    // Does not check for empty; callers test count first.
    int32_t Pop()
    {
        const int32_t cell = items[head];
        head = (head + 1) & (capacity - 1);
        --count;
        return cell;
    }
    // Unwraps the ring into the new block in queue order: with capacity 4096 and head 4000,
    // entries 4000 to 4095 go to 0 to 95 and the wrapped rest follows, leaving head 0 and tail
    // equal to count.
    void Grow()
    {
        const int32_t newCapacity = capacity * 2;
        int32_t* next = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * static_cast<size_t>(newCapacity), false));
        for (int32_t i = 0; i < count; ++i)
            next[i] = items[(head + i) & (capacity - 1)];
        KILN_FREE(items);
        items = next;
        capacity = newCapacity;
        head = 0;
        tail = count;
    }
    void Free()
    {
        KILN_FREE(items);
        items = nullptr;
        capacity = -1;
        head = tail = count = 0;
    }
};
SearchQueue g_queue;

// The points of a found path, gathered goal first and handed to the path
// in one go; kept between searches like the queue.
struct Route {
    PathPoint* points = nullptr;
    int32_t count = 0, capacity = 0;
    void push_back(const PathPoint& p)
    {
        if (count == capacity) {
            // Starts at 256 points and then doubles; reallocating from null makes the first block.
            capacity = capacity < 256 ? 256 : capacity * 2;
            points = static_cast<PathPoint*>(KILN_REALLOC(points, sizeof(PathPoint) * static_cast<size_t>(capacity)));
        }
        points[count++] = p;
    }
    void clear() { count = 0; }
    void Free()
    {
        KILN_FREE(points);
        points = nullptr;
        count = capacity = 0;
    }
} g_route;

// Floor division of a 64-bit difference by a positive size, clamped to int32.
int32_t FloorDiv(int64_t a, int32_t b)
{
    // Integer division truncates toward zero, so a negative remainder steps the quotient down
    // once: -33 / 32 gives -1, then -2, the floor; the clamp keeps huge quotients inside int32.
    int64_t q = a / b;
    if ((a % b != 0) && (a < 0))
        --q;
    return static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

void Range(const CGrid* g, int32_t a1, int32_t a2, int32_t origin, int32_t size, int32_t cells, int32_t* first,
           int32_t* last)
{
    *first = std::max(0, FloorDiv(int64_t(std::min(a1, a2)) - origin, size));
    *last = std::min(cells - 1, FloorDiv(int64_t(std::max(a1, a2)) - origin, size));
    (void)g;
}

void FillRectangle(int32_t handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value)
{
    CGrid* g = Motion_GridGet(handle);
    if (g == nullptr)
        return;
    int32_t c1, c2, r1, r2;
    Range(g, x1, x2, g->left, g->cellWidth, g->hcells, &c1, &c2);
    Range(g, y1, y2, g->top, g->cellHeight, g->vcells, &r1, &r2);
    if (c2 < c1 || r2 < r1)
        return;
    // Column-major storage makes the rows of one column contiguous, so each column needs only one
    // fill.
    for (int32_t c = c1; c <= c2; ++c)
        std::fill(g->cells + int64_t(c) * g->vcells + r1, g->cells + int64_t(c) * g->vcells + r2 + 1, value);
}

} // namespace

// ---- the table ------------------------------------------------------------------------------

CGrid::~CGrid()
{
    KILN_FREE(cells);
}

int32_t Motion_GridCreate(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth,
                          int32_t cellHeight)
{
    // Zero columns or rows are allowed and leave cells null; cell sizes under 1 pixel are refused.
    if (cellWidth < 1 || cellHeight < 1 || hcells < 0 || vcells < 0)
        return -1;
    const int64_t count = int64_t(hcells) * int64_t(vcells);
    if (count > INT32_MAX)
        return -1;
    CGrid* g = new CGrid();
    g->left = left;
    g->top = top;
    g->hcells = hcells;
    g->vcells = vcells;
    g->cellWidth = cellWidth;
    g->cellHeight = cellHeight;
    g->cellCount = static_cast<int32_t>(count);
    if (count > 0)
        g->cells = static_cast<int32_t*>(KILN_ALLOC(sizeof(int32_t) * static_cast<size_t>(count), true));
    // The lowest free slot is taken first, so a destroyed handle is handed out again.
    for (int32_t i = 0; i < g_gridCount; ++i)
        if (g_grids[i] == nullptr) {
            g_grids[i] = g;
            return i;
        }
    g_grids = static_cast<CGrid**>(KILN_REALLOC(g_grids, sizeof(CGrid*) * static_cast<size_t>(g_gridCount + 1)));
    g_grids[g_gridCount] = g;
    return g_gridCount++;
}

CGrid* Motion_GridGet(int32_t handle)
{
    if (handle < 0 || handle >= g_gridCount)
        return nullptr;
    return g_grids[handle];
}

void Motion_GridDestroy(int32_t handle)
{
    CGrid* g = Motion_GridGet(handle);
    if (g == nullptr)
        return;
    delete g;
    g_grids[handle] = nullptr;
}

void Motion_GridFreeAll()
{
    for (int32_t i = 0; i < g_gridCount; ++i)
        delete g_grids[i];
    KILN_FREE(g_grids);
    g_grids = nullptr;
    g_gridCount = 0;
    // The shared queue and route are released too; the next search allocates them again.
    g_queue.Free();
    g_route.Free();
}

int32_t Motion_GridStats(int32_t* highestHandle, int32_t* tableSize)
{
    int32_t live = 0, highest = -1;
    for (int32_t i = 0; i < g_gridCount; ++i)
        if (g_grids[i] != nullptr) {
            ++live;
            highest = i;
        }
    if (highestHandle != nullptr)
        *highestHandle = highest;
    if (tableSize != nullptr)
        *tableSize = g_gridCount;
    return live;
}

int32_t Motion_GridQueueCapacity()
{
    // -1 until the first search, and again after Motion_GridFreeAll.
    return g_queue.capacity;
}

// ---- cells ----------------------------------------------------------------------------------

void Motion_GridClearAll(int32_t handle)
{
    CGrid* g = Motion_GridGet(handle);
    if (g != nullptr)
        std::fill(g->cells, g->cells + g->cellCount, 0);
}

void Motion_GridClearCell(int32_t handle, int32_t column, int32_t row)
{
    CGrid* g = Motion_GridGet(handle);
    if (g != nullptr && column >= 0 && column < g->hcells && row >= 0 && row < g->vcells)
        g->cells[int64_t(column) * g->vcells + row] = 0;
}

void Motion_GridAddCell(int32_t handle, int32_t column, int32_t row)
{
    CGrid* g = Motion_GridGet(handle);
    if (g != nullptr && column >= 0 && column < g->hcells && row >= 0 && row < g->vcells)
        g->cells[int64_t(column) * g->vcells + row] = -1;
}

int32_t Motion_GridGetCell(int32_t handle, int32_t column, int32_t row)
{
    CGrid* g = Motion_GridGet(handle);
    // A bad handle or cell also reads -1, the same value as a blocked cell.
    if (g == nullptr || column < 0 || column >= g->hcells || row < 0 || row >= g->vcells)
        return -1;
    return g->cells[int64_t(column) * g->vcells + row];
}

void Motion_GridClearRectangle(int32_t handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    FillRectangle(handle, x1, y1, x2, y2, 0);
}

void Motion_GridAddRectangle(int32_t handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    FillRectangle(handle, x1, y1, x2, y2, -1);
}

namespace {

// A coordinate as a whole number; far or not a number: far outside any grid.
int64_t Whole(float v)
{
    // NaN fails both comparisons and goes negative; 2^50 lies far beyond any int32 cell yet leaves
    // room to subtract left without overflow.
    if (!(v > -1e15f && v < 1e15f))
        return v > 0 ? INT64_C(1) << 50 : -(INT64_C(1) << 50);
    return static_cast<int64_t>(std::floor(v));
}

} // namespace

int32_t CGrid::ColumnOf(float x) const
{
    // Floors rather than truncates: left 16, width 32, x -0.5 gives whole -1, then -17 / 32
    // floored to column -1, outside the grid.
    return FloorDiv(Whole(x) - left, cellWidth);
}

int32_t CGrid::RowOf(float y) const
{
    return FloorDiv(Whole(y) - top, cellHeight);
}

void CGrid::AddInstance(CInstance* instance, bool precise)
{
    if (instance == nullptr)
        return;
    // Without rounding, box edges are exact and are pulled in by 0.0001 so a box ending on a cell
    // line stays out of the next cell: right 64, left 0, width 32 gives 1.999, column 1, not 2.
    const float e = Geometry_Rounding() ? 0.0f : 0.0001f;
    if (instance->m_instFlags & IF_BBOX_DIRTY)
        instance->Compute_BoundingBox(true);
    const float* b = instance->i_bbox;
    const float w = static_cast<float>(cellWidth), h = static_cast<float>(cellHeight);
    // Truncates toward zero and clamps to ±2e9 before the cast so the value fits int32; NaN maps
    // far negative.
    auto cell = [](float v) {
        return std::isnan(v) ? -2000000000 : static_cast<int32_t>(std::clamp(std::trunc(v), -2e9f, 2e9f));
    };
    const int32_t c1 = std::max(0, cell((b[0] + e - static_cast<float>(left)) / w));
    const int32_t c2 = std::min(hcells - 1, cell((b[2] - e - static_cast<float>(left)) / w));
    const int32_t r1 = std::max(0, cell((b[1] + e - static_cast<float>(top)) / h));
    const int32_t r2 = std::min(vcells - 1, cell((b[3] - e - static_cast<float>(top)) / h));
    // Precise mode tests every cell against the instance; otherwise only an instance with no mask
    // whose sprite has rotated bounds is tested, and any other blocks every cell its box spans.
    bool test = precise;
    if (!precise) {
        const WorldSprite* sprite = WorldSprites_Find(instance->i_spriteindex);
        test = instance->i_maskindex < 0 && sprite != nullptr && sprite->rotatedBounds;
    }
    for (int32_t c = c1; c <= c2; ++c)
        for (int32_t r = r1; r <= r2; ++r) {
            int32_t& value = cells[int64_t(c) * vcells + r];
            if (!test) {
                value = -1;
                continue;
            }
            if (value == -1)
                continue;
            const float x1 = static_cast<float>(left) + static_cast<float>(c) * w;
            const float y1 = static_cast<float>(top) + static_cast<float>(r) * h;
            // Each cell's rectangle ends at its inclusive last pixel, x1 + w - 1, so neighbouring
            // cells share no edge.
            if (instance->Collision_Rectangle(true, x1, y1, x1 + w - 1, y1 + h - 1))
                value = -1;
        }
}

// ---- the search -----------------------------------------------------------------------------

bool CGrid::FindPath(int32_t pathIndex, float xs, float ys, float xg, float yg, bool diagonal)
{
    CPath* path = Path_Find(pathIndex);
    if (path == nullptr)
        return false;
    // Either end outside the grid gives no path and leaves the path untouched.
    const int32_t sc = ColumnOf(xs), sr = RowOf(ys), gc = ColumnOf(xg), gr = RowOf(yg);
    if (sc < 0 || sc >= hcells || sr < 0 || sr >= vcells || gc < 0 || gc >= hcells || gr < 0 || gr >= vcells)
        return false;
    const int32_t start = sc * vcells + sr, goal = gc * vcells + gr;
    // A blocked start or goal fails before any cell is marked.
    if (cells[start] == -1 || cells[goal] == -1)
        return false;
    int32_t* const v = cells;
    const int32_t vc = vcells;
    // Search marks live in the cells: the start gets 1 and each reached cell its parent's mark
    // plus 1, so a mark minus 1 is its step count; as free cells are 0, a mark above 0 also means
    // visited.
    v[start] = 1;
    g_queue.Clear();
    g_queue.Push(start);
    bool found = false;
    while (g_queue.count > 0) {
        const int32_t hcell = g_queue.Pop();
        if (hcell == goal) {
            found = true;
            break;
        }
        const int32_t col = hcell / vc, row = hcell % vc;
        const int32_t next = v[hcell] + 1;
        // Neighbours in the same column sit at ±1 and those in the next columns at ±vcells; the
        // row and column checks stop an index wrapping into another column or leaving the block.
        const bool up = row >= 1 && v[hcell - 1] == 0;
        const bool down = row < vc - 1 && v[hcell + 1] == 0;
        const bool leftFree = col >= 1 && v[hcell - vc] == 0;
        const bool rightFree = col < hcells - 1 && v[hcell + vc] == 0;
        bool dl = false, ul = false, dr = false, ur = false;
        // A diagonal is taken only when both orthogonal cells beside it are still 0, so a path
        // never cuts the corner of a blocked cell.
        if (diagonal) {
            dl = down && leftFree && v[hcell - vc + 1] == 0;
            ul = up && leftFree && v[hcell - vc - 1] == 0;
            dr = down && rightFree && v[hcell + vc + 1] == 0;
            ur = up && rightFree && v[hcell + vc - 1] == 0;
        }
        auto visit = [&](bool free, int32_t cell) {
            if (free) {
                // Marked before it is queued, so each cell enters the queue once and the queue
                // never holds more than cellCount entries.
                v[cell] = next;
                g_queue.Push(cell);
            }
        };
        visit(leftFree, hcell - vc);
        visit(rightFree, hcell + vc);
        visit(up, hcell - 1);
        visit(down, hcell + 1);
        visit(dl, hcell - vc + 1);
        visit(ul, hcell - vc - 1);
        visit(dr, hcell + vc + 1);
        visit(ur, hcell + vc - 1);
    }
    if (found) {
        g_route.clear();
        // The route is gathered goal first; its ends are the exact requested points, not cell
        // centres, and each point's speed of 100 makes UpdatePath's per-point factor 1.
        g_route.push_back({xg, yg, 100});
        int32_t cell = goal;
        const float w = static_cast<float>(cellWidth), h = static_cast<float>(cellHeight);
        while (cell != start) {
            const int32_t col = cell / vc, row = cell % vc;
            // Walks back to a neighbour whose mark is one less, trying left, right, up and down
            // first, then diagonals whose two orthogonal cells are not blocked.
            const int32_t want = v[cell] - 1;
            auto is = [&](bool inside, int32_t c) { return inside && v[c] == want; };
            auto open = [&](int32_t c) { return v[c] != -1; };
            const bool hasL = col >= 1, hasR = col < hcells - 1, hasU = row >= 1, hasD = row < vc - 1;
            int32_t to = -1;
            if (is(hasL, cell - vc))
                to = cell - vc;
            else if (is(hasR, cell + vc))
                to = cell + vc;
            else if (is(hasU, cell - 1))
                to = cell - 1;
            else if (is(hasD, cell + 1))
                to = cell + 1;
            else if (diagonal && is(hasD && hasL, cell - vc + 1) && open(cell + 1) && open(cell - vc))
                to = cell - vc + 1;
            else if (diagonal && is(hasD && hasR, cell + vc + 1) && open(cell + 1) && open(cell + vc))
                to = cell + vc + 1;
            else if (diagonal && is(hasU && hasL, cell - vc - 1) && open(cell - 1) && open(cell - vc))
                to = cell - vc - 1;
            else if (diagonal && is(hasU && hasR, cell + vc - 1) && open(cell - 1) && open(cell + vc))
                to = cell + vc - 1;
            if (to < 0)
                break;  // cannot happen with distances from one search; never loop
            cell = to;
            // The start cell adds no centre; the exact start point is appended after the loop.
            if (cell == start)
                break;
            const int32_t c = cell / vc, r = cell % vc;
            // Cells in between add their centres: left 0, width 32, column 2 gives x 80.
            g_route.push_back({static_cast<float>(left) + static_cast<float>(c) * w + w * 0.5f,
                               static_cast<float>(top) + static_cast<float>(r) * h + h * 0.5f, 100});
        }
        g_route.push_back({xs, ys, 100});
        std::reverse(g_route.points, g_route.points + g_route.count);
        // The path is replaced, not extended, and left open with kind 0.
        path->Clear();
        path->SetKind(0);
        path->SetClosed(false);
        path->SetPoints(g_route.points, g_route.count);
    }
    // Runs whether or not a path was found: marks return to 0 and blocked cells stay -1, since the
    // next search needs 0 to mean free and unvisited.
    for (int32_t i = 0; i < cellCount; ++i)
        if (v[i] > 0)
            v[i] = 0;
    return found;
}

// ---- drawing and copies ---------------------------------------------------------------------

void Motion_GridDraw(int32_t handle)
{
    CGrid* g = Motion_GridGet(handle);
    if (g == nullptr)
        return;
    for (int32_t c = 0; c < g->hcells; ++c)
        for (int32_t r = 0; r < g->vcells; ++r) {
            const uint32_t colour = g->cells[int64_t(c) * g->vcells + r] == -1 ? 0x0000FFu : 0x008000u;
            const float x1 = static_cast<float>(g->left + c * g->cellWidth);
            const float y1 = static_cast<float>(g->top + r * g->cellHeight);
            Draw_RectangleColour(colour, colour, colour, colour, false, x1, y1, x1 + static_cast<float>(g->cellWidth),
                                 y1 + static_cast<float>(g->cellHeight));
        }
}

void Motion_GridToDsGrid(int32_t handle, int32_t dsGrid)
{
    CGrid* g = Motion_GridGet(handle);
    int32_t width = 0, height = 0;
    if (g == nullptr || dsGrid < 0 || !DsGrid_Size(dsGrid, &width, &height)) {
        RaiseRuntimeError("Invalid source or destination grid");
        return;
    }
    if (width != g->hcells || height != g->vcells) {
        RaiseRuntimeError("Error, grid sizes do not match (mp_grid_to_ds_grid) ");
        return;
    }
    for (int32_t r = 0; r < g->vcells; ++r)
        for (int32_t c = 0; c < g->hcells; ++c)
            DsGrid_SetCell(dsGrid, c, r, static_cast<double>(g->cells[int64_t(c) * g->vcells + r]));
}

/*
 * Implements grids of script values stored column by column, plus free functions that clip regions
 * and disks to a grid and create, look up and fill grids by handle. Construction allocates zeroed
 * cells through Allocate. Stores of arbitrary values go through SetCell, which attaches a GC proxy
 * on the first collectable value and copies the value before releasing the old one. Apply does
 * set, add or multiply on one cell; ApplyRange and ApplyGridRegion walk ranges and feed it.
 * Resize, Clear and CopyFrom rebuild contents through SetCell, while Sort and Shuffle move values
 * bitwise without touching reference counts.
 */
#include "containers/DS_Grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "containers/DS_Compare.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Random.h"
#include "foundation/Support_Various.h"
#include "script/Code_GC.h"

CDS_Grid::CDS_Grid(int32_t width, int32_t height) : m_width(width), m_height(height)
{
    Allocate();
}

CDS_Grid::~CDS_Grid()
{
    ReleaseCells();
    DsProxy_Detach(&m_proxy);
}

void CDS_Grid::Allocate()
{
    const int64_t n = CellCount();
    // Dimensions below 1, or more than DS_GRID_MAX_CELLS cells, leave the grid with no storage
    // while m_width and m_height keep the given values, so walks must test m_cells or HasCells.
    if (n <= 0 || n > DS_GRID_MAX_CELLS) {
        m_cells = nullptr;
        return;
    }
    // Every cell the real 0: all-zero bytes.
    m_cells = static_cast<RValue*>(KILN_ALLOC(sizeof(RValue) * static_cast<size_t>(n), true));
    memset(static_cast<void*>(m_cells), 0, sizeof(RValue) * static_cast<size_t>(n));
}

void CDS_Grid::ReleaseCells()
{
    if (m_cells == nullptr)
        return;
    const int64_t n = CellCount();
    // Each cell is released before the block is freed so that strings, arrays and objects held in
    // cells drop their references.
    for (int64_t i = 0; i < n; ++i)
        ReleaseValue(&m_cells[i]);
    KILN_FREE(m_cells);
    m_cells = nullptr;
}

void CDS_Grid::PrepareStore(const RValue* value)
{
    // The proxy is attached once, on the first stored value that IsCollectableValue accepts, and
    // then stays; a grid that never stores such a value has none.
    if (m_proxy == nullptr && IsCollectableValue(*value))
        m_proxy = DsProxy_Attach(DS_KIND_GRID, this);
}

void CDS_Grid::SetCell(int32_t x, int32_t y, const RValue* value)
{
    PrepareStore(value);
    DsContextScope scope(m_proxy);
    // The copy comes first: the value may be the cell's own.
    RValue copy;
    CopyValue(&copy, value);
    RValue* cell = Cell(x, y);
    // Releasing after the copy matters for SetCell(x, y, Cell(x, y)): the copy has already taken
    // its own reference before the cell's old value goes.
    ReleaseValue(cell);
    *cell = copy;
}

void CDS_Grid::Apply(int32_t op, int32_t x, int32_t y, const RValue* value)
{
    RValue* cell = Cell(x, y);
    // Set is the only operation that stores any kind as it is.
    if (op == DS_GRID_SET) {
        SetCell(x, y, value);
        return;
    }
    const bool cellString = (cell->kind & KIND_MASK) == VALUE_STRING;
    const bool valueString = (value->kind & KIND_MASK) == VALUE_STRING;
    // A string on either side leaves the cell unchanged; otherwise both sides convert to reals,
    // e.g. cell 3 and value 4 give 12.
    if (op == DS_GRID_MULTIPLY) {
        if (cellString || valueString)
            return;
        const double product = ValueToRealFast(*cell) * ValueToRealFast(*value);
        ReleaseValue(cell);
        SetReal(cell, product);
        return;
    }
    // Concatenation needs both kinds to be exactly VALUE_STRING: "ab" onto "cd" gives "cdab"; the
    // cell's old string is released and the joined one takes its place.
    if (cell->kind == VALUE_STRING && value->kind == VALUE_STRING) {
        RefString* joined = RefString_Concat(cell->pRefString, value->pRefString);
        RefString_Release(cell->pRefString);
        cell->pRefString = joined;
        return;
    }
    // Numeric addition only when neither side is a string or an object, e.g. cell 2 plus value 5
    // gives 7.
    if (!cellString && !valueString && (value->kind & KIND_MASK) != VALUE_OBJECT &&
        (cell->kind & KIND_MASK) != VALUE_OBJECT) {
        const double sum = ValueToRealFast(*cell) + ValueToRealFast(*value);
        ReleaseValue(cell);
        SetReal(cell, sum);
        return;
    }
    // Any other pair, such as a number added onto a string or anything involving an object,
    // overwrites the cell with the value, as set would.
    SetCell(x, y, value);
}

void CDS_Grid::ApplyRange(int32_t op, const DsGridRange& r, const RValue* value)
{
    // An empty range or a grid without cells does nothing.
    if (r.Empty() || m_cells == nullptr)
        return;
    // Reals onto reals (and a plain value set over plain cells) need neither
    // the proxy nor the reference counts: the common case runs flat.
    const bool realValue = value->kind == VALUE_REAL;
    for (int32_t x = r.x0; x <= r.x1; ++x) {
        RValue* column = Column(x);
        for (int32_t y = r.y0; y <= r.y1; ++y) {
            RValue* cell = &column[y];
            // Only when both kinds are exactly VALUE_REAL is val written in place; reals hold no
            // references, so nothing is released. Any op other than set or add multiplies here.
            if (realValue && cell->kind == VALUE_REAL) {
                if (op == DS_GRID_SET)
                    cell->val = value->val;
                else if (op == DS_GRID_ADD)
                    cell->val += value->val;
                else
                    cell->val *= value->val;
                continue;
            }
            Apply(op, x, y, value);
        }
    }
}

void CDS_Grid::Resize(int32_t width, int32_t height)
{
    RValue* old = m_cells;
    const int32_t oldWidth = m_width, oldHeight = m_height;
    const int64_t oldCount = CellCount();
    // The pointer is cleared before Allocate, so a size that makes no cells leaves m_cells null
    // rather than pointing at the old block.
    m_cells = nullptr;
    m_width = width;
    m_height = height;
    Allocate();
    if (old == nullptr)
        return;
    // Only the overlap survives: 3×2 resized to 2×4 keeps columns 0..1 and rows 0..1, reading the
    // old block with the old height; a new size without cells copies nothing.
    const int32_t w = std::min(oldWidth, HasCells() ? width : 0);
    const int32_t h = std::min(oldHeight, HasCells() ? height : 0);
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y = 0; y < h; ++y)
            SetCell(x, y, &old[int64_t(x) * oldHeight + y]);
    // The old cells are released only after the copy, because SetCell took its own references.
    for (int64_t i = 0; i < oldCount; ++i)
        ReleaseValue(&old[i]);
    KILN_FREE(old);
}

void CDS_Grid::Clear(const RValue* value)
{
    if (m_cells == nullptr)
        return;
    // The value may be one of the cells: cleared from a copy.
    RValue copy;
    CopyValue(&copy, value);
    for (int32_t x = 0; x < m_width; ++x)
        for (int32_t y = 0; y < m_height; ++y)
            SetCell(x, y, &copy);
    ReleaseValue(&copy);
}

void CDS_Grid::CopyFrom(CDS_Grid* source)
{
    // A copy onto itself would zero the grid before reading it: nothing to do.
    if (source == this)
        return;
    // Resize keeps the overlapping old cells, but every cell is overwritten below.
    Resize(source->m_width, source->m_height);
    // Copied values may be collectable, so a source with a proxy gives this grid one too.
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_GRID, this);
    if (m_cells == nullptr || source->m_cells == nullptr)
        return;
    for (int32_t x = 0; x < m_width; ++x)
        for (int32_t y = 0; y < m_height; ++y)
            SetCell(x, y, source->Cell(x, y));
}

void CDS_Grid::ApplyGridRegion(int32_t op, CDS_Grid* source, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                               int32_t x, int32_t y)
{
    if (m_proxy == nullptr && source->m_proxy != nullptr)
        m_proxy = DsProxy_Attach(DS_KIND_GRID, this);
    if (m_cells == nullptr || source->m_cells == nullptr)
        return;
    // 64-bit arithmetic: the script's coordinates may lie anywhere.
    int64_t sx0 = std::max<int64_t>(0, std::min(x1, x2)) - std::min<int64_t>(x, 0);
    int64_t sx1 = std::min<int64_t>(std::max(x1, x2), int64_t(source->m_width) - 1);
    int64_t sy0 = std::max<int64_t>(0, std::min(y1, y2)) - std::min<int64_t>(y, 0);
    int64_t sy1 = std::min<int64_t>(std::max(y1, y2), int64_t(source->m_height) - 1);
    const int64_t dx0 = std::max<int64_t>(x, 0), dy0 = std::max<int64_t>(y, 0);
    const int64_t ox = dx0 - sx0, oy = dy0 - sy0;
    // The source end is pulled in so that its destination stays inside this grid.
    if (sx1 + ox >= m_width)
        sx1 = m_width - 1 - ox;
    if (sy1 + oy >= m_height)
        sy1 = m_height - 1 - oy;
    if (sx0 > sx1 || sy0 > sy1)
        return;
    // A copy within one grid reads every source cell before it is written.
    const bool columnsDown = dx0 > sx0, rowsDown = dy0 > sy0;
    for (int64_t i = 0; i <= sx1 - sx0; ++i) {
        const int64_t xs = columnsDown ? sx1 - i : sx0 + i;
        for (int64_t j = 0; j <= sy1 - sy0; ++j) {
            const int64_t ys = rowsDown ? sy1 - j : sy0 + j;
            const int64_t xd = xs + ox, yd = ys + oy;
            // Any pair still outside either grid is skipped.
            if (xs < 0 || ys < 0 || xs >= source->m_width || ys >= source->m_height || xd < 0 || yd < 0 ||
                xd >= m_width || yd >= m_height)
                continue;
            // A bitwise read of the cell; CopyValue then takes a real reference, which is released
            // after Apply.
            const RValue value = *source->Cell(int32_t(xs), int32_t(ys));
            // The source cell may be written by this very operation (one
            // grid): the operation reads a copy.
            RValue copy;
            CopyValue(&copy, &value);
            Apply(op, int32_t(xd), int32_t(yd), &copy);
            ReleaseValue(&copy);
        }
    }
}

void CDS_Grid::Shuffle()
{
    if (m_cells == nullptr)
        return;
    // Eight random swaps per cell; std::swap moves the values' bits, so no reference count
    // changes, and a cell picked twice is left alone.
    for (int64_t n = 0; n < CellCount() * 8; ++n) {
        const int32_t x1 = static_cast<int32_t>(Random_Int(m_width));
        const int32_t x2 = static_cast<int32_t>(Random_Int(m_width));
        const int32_t y1 = static_cast<int32_t>(Random_Int(m_height));
        const int32_t y2 = static_cast<int32_t>(Random_Int(m_height));
        if (x1 == x2 && y1 == y2)
            continue;
        std::swap(*Cell(x1, y1), *Cell(x2, y2));
    }
}

void CDS_Grid::Sort(int32_t column, bool ascending)
{
    // A column outside the grid, or a grid without cells, sorts nothing.
    if (m_cells == nullptr || column < 0 || column >= m_width)
        return;
    std::vector<int32_t> order(static_cast<size_t>(m_height));
    const RValue* keys = Column(column);
    bool allReals = true;
    // The fast path needs every key to be a real and none to be NaN, since NaN has no place in a <
    // order.
    for (int32_t i = 0; i < m_height && allReals; ++i)
        allReals = keys[i].kind == VALUE_REAL && !std::isnan(keys[i].val);
    if (allReals) {
        // The total order of plain numbers is their order: sort the keys
        // themselves beside the rows.
        std::vector<std::pair<double, int32_t>> pairs(static_cast<size_t>(m_height));
        for (int32_t i = 0; i < m_height; ++i)
            pairs[size_t(i)] = {keys[i].val, i};
        if (ascending)
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        else
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (int32_t i = 0; i < m_height; ++i)
            order[size_t(i)] = pairs[size_t(i)].second;
    } else {
        for (int32_t i = 0; i < m_height; ++i)
            order[static_cast<size_t>(i)] = i;
        // The lists' stable total order: the values' own comparison is no
        // strict weak order, which a general sort may not be given.
        const int32_t sign = ascending ? 1 : -1;
        // DsTotalOrder is negative when a goes first; the sign flips it for descending, and
        // stability keeps equal keys in row order, e.g. keys 2, 1, 2 ascending give rows 1, 0, 2.
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return DsTotalOrder(&keys[a], &keys[b]) * sign < 0; });
    }
    // Whole rows move: each column is gathered in the new row order.
    std::vector<RValue> moved(static_cast<size_t>(m_height));
    for (int32_t x = 0; x < m_width; ++x) {
        RValue* cells = Column(x);
        for (int32_t i = 0; i < m_height; ++i)
            moved[size_t(i)] = cells[order[size_t(i)]];
        // Each value lands in exactly one row, so a bitwise move needs no reference-count changes.
        memcpy(static_cast<void*>(cells), moved.data(), sizeof(RValue) * moved.size());
    }
}

void CDS_Grid::GreyValues() const
{
    const int64_t n = CellCount();
    if (m_cells == nullptr)
        return;
    for (int64_t i = 0; i < n; ++i)
        GC_GreyValue(&m_cells[i]);
}

namespace {

// A coordinate truncated to an integer, kept just outside 0..limit-1 when
// it lies beyond (so far-off values neither wrap nor overflow).
int32_t ClampCoordinate(double v, int32_t limit)
{
    // Truncation toward zero, clamped to -1..limit: with limit 10, 1e12 gives 10 and -5.7 gives
    // -1.
    return static_cast<int32_t>(std::clamp(std::trunc(v), -1.0, double(limit)));
}

DsGridRange Clipped(const CDS_Grid* grid, double lowX, double lowY, double highX, double highY)
{
    DsGridRange r;
    // Low ends are raised to 0 and high ends lowered to the last index; a range lying wholly
    // outside comes out with first > last.
    r.x0 = std::max(0, ClampCoordinate(lowX, grid->m_width));
    r.x1 = std::min(grid->m_width - 1, ClampCoordinate(highX, grid->m_width));
    r.y0 = std::max(0, ClampCoordinate(lowY, grid->m_height));
    r.y1 = std::min(grid->m_height - 1, ClampCoordinate(highY, grid->m_height));
    return r;
}

} // namespace

DsGridRange DsGrid_Region(const CDS_Grid* grid, double x1, double y1, double x2, double y2)
{
    if (!grid->HasCells() || std::isnan(x1) || std::isnan(y1) || std::isnan(x2) || std::isnan(y2))
        return DsGridRange{0, -1, 0, -1};
    // On a 5×5 grid, corners (2.5, 9) and (-3, 1.9) give x 0..2 and y 1..4.
    return Clipped(grid, std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2));
}

DsGridRange DsGrid_DiskBounds(const CDS_Grid* grid, double cx, double cy, double radius)
{
    if (!grid->HasCells() || std::isnan(cx) || std::isnan(cy) || std::isnan(radius))
        return DsGridRange{0, -1, 0, -1};
    // A negative radius gives an empty range (no swap, unlike regions).
    return Clipped(grid, std::floor(cx - radius), std::floor(cy - radius), std::ceil(cx + radius),
                   std::ceil(cy + radius));
}

int32_t DsGridCreate(int32_t width, int32_t height)
{
    // Sizes within the bound, and sizes with a dimension below 1, get a handle; the latter grid
    // has no cells.
    if (int64_t(width) * height > DS_GRID_MAX_CELLS && width > 0 && height > 0)
        return -1;
    DsSlotTable& t = DsTable(DS_KIND_GRID);
    const int32_t handle = t.Alloc();
    t.slots[handle] = new CDS_Grid(width, height);
    return handle;
}

CDS_Grid* DsGridGet(int32_t handle)
{
    return static_cast<CDS_Grid*>(DsTable(DS_KIND_GRID).Get(handle));
}

bool DsGrid_SizeOf(int32_t handle, int32_t* width, int32_t* height)
{
    const CDS_Grid* grid = DsGridGet(handle);
    if (grid == nullptr)
        return false;
    *width = grid->m_width;
    *height = grid->m_height;
    return true;
}

void DsGrid_SetReal(int32_t handle, int32_t x, int32_t y, double value)
{
    CDS_Grid* grid = DsGridGet(handle);
    // SetCell does no bounds check, so cells outside the grid are refused here.
    if (grid == nullptr || !grid->Inside(x, y))
        return;
    RValue v;
    SetReal(&v, value);
    grid->SetCell(x, y, &v);
}

namespace {

int CsvCreate(int width, int height) { return DsGridCreate(width, height); }

bool CsvSetCell(int handle, int column, int row, const char* text)
{
    CDS_Grid* grid = DsGridGet(handle);
    if (grid == nullptr || !grid->Inside(column, row))
        return false;
    RValue v;
    // A null text stores an empty string.
    MakeStringValue(&v, text != nullptr ? text : "");
    grid->SetCell(column, row, &v);
    // SetCell stored its own copy, so the local string is released.
    ReleaseValue(&v);
    return true;
}

void CsvDestroy(int handle)
{
    DsDestroyHandle(DS_KIND_GRID, handle);
}

// The sink's entries, in order: create, set a cell, destroy.
const CsvGridSink kCsvSink = {CsvCreate, CsvSetCell, CsvDestroy};

} // namespace

void DsGrid_InstallCsvSink()
{
    CSV_SetGridSink(&kCsvSink);
}

// Built-ins of grids (script thread, no lock).
#include <cmath>

#include "containers/DS_BuiltinSupport.h"
#include "containers/DS_Compare.h"
#include "containers/DS_Grid.h"
#include "foundation/Support_Console.h"
#include "vm/Code_Function.h"

namespace {

// Whether ds_grid_set and ds_grid_get are the checked forms (ksl_release_mode
// below 0.5). Both forms check handle and bounds; release mode silences
// only the mixed-kinds warning of the extreme-value searches.
bool g_gridChecked = true;

// Unlike the list and map lookups in the other built-ins, a missing grid raises the
// no-such-structure error here, so callers simply return on null.
CDS_Grid* GridArg(RValue* args, int index)
{
    CDS_Grid* grid = DsGridGet(GetArgInt32(args, index));
    if (grid == nullptr)
        RaiseRuntimeError("%s", kDsNoSuchStructure);
    return grid;
}

// A size past the grid bound is refused before anything is made.
bool SizeAllowed(int32_t width, int32_t height)
{
    // Both sides are checked only when positive, and they are multiplied in 64 bits. For example,
    // 50000 x 50000 gives 2500000000 with no wrap before the compare with DS_GRID_MAX_CELLS. Zero
    // or negative sizes pass on to create and resize.
    if (width > 0 && height > 0 && int64_t(width) * height > DS_GRID_MAX_CELLS) {
        RaiseRuntimeError("Grid size %d x %d is too large", width, height);
        return false;
    }
    return true;
}

// The cell a single-cell built-in names; null (after its console line) when
// it lies outside.
RValue* CellArg(RValue* args, CDS_Grid** gridOut, int32_t* xOut, int32_t* yOut, bool writing)
{
    // A bad handle has already raised an error in GridArg. An out-of-bounds cell instead prints a
    // console line and returns null without raising an error.
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return nullptr;
    const int32_t x = GetArgCount32(args, 1);
    const int32_t y = GetArgCount32(args, 2);
    if (!grid->Inside(x, y)) {
        // The line says "writing" or "reading" as the caller asked and gives the grid's size. For
        // example, x = 5 on a grid 5 wide is outside and is reported this way.
        g_pConsole->Output("Grid %d, index out of bounds %s [%d,%d] - size is [%d,%d]\n", GetArgInt32(args, 0),
                           writing ? "writing" : "reading", x, y, grid->m_width, grid->m_height);
        return nullptr;
    }
    *gridOut = grid;
    *xOut = x;
    *yOut = y;
    // The out parameters are written only on this path, so callers may read grid, x and y only
    // when the returned cell is non-null.
    return grid->Cell(x, y);
}

DsGridRange RegionArgs(const CDS_Grid* grid, RValue* args, int first)
{
    // Turns the four real arguments starting at first into the index range that DsGrid_Region
    // gives for this grid.
    return DsGrid_Region(grid, GetArgReal(args, first), GetArgReal(args, first + 1), GetArgReal(args, first + 2),
                         GetArgReal(args, first + 3));
}

// The centre and radius stay as reals, and DsGrid_DiskBounds and DsGrid_InDisk work on them
// unrounded.
struct Disk {
    double cx, cy, r;
};

Disk DiskArgs(RValue* args, int first)
{
    return Disk{GetArgReal(args, first), GetArgReal(args, first + 1), GetArgReal(args, first + 2)};
}

// Every cell of a region (disk: those inside it), x outer and y inner; the
// visitor returns false to stop.
template <typename F>
void ForRegion(CDS_Grid* grid, const DsGridRange& r, F&& visit)
{
    // Bounds are inclusive, so x 0..1 and y 0..1 visits (0,0), (0,1), (1,0), (1,1) in that order.
    // A range with x0 above x1, or y0 above y1, visits nothing.
    for (int32_t x = r.x0; x <= r.x1; ++x)
        for (int32_t y = r.y0; y <= r.y1; ++y)
            if (!visit(x, y))
                return;
}

template <typename F>
void ForDisk(CDS_Grid* grid, const Disk& d, F&& visit)
{
    // Walks the disk's bounding range and skips cells outside the disk by returning true for them.
    // visit therefore sees only inside cells, and a false from visit still ends the whole walk.
    ForRegion(grid, DsGrid_DiskBounds(grid, d.cx, d.cy, d.r), [&](int32_t x, int32_t y) {
        return !DsGrid_InDisk(x, y, d.cx, d.cy, d.r) || visit(x, y);
    });
}

// ---- whole grids ----------------------------------------------------------------------------

void ds_grid_create(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t width = GetArgCount32(args, 0), height = GetArgCount32(args, 1);
    // A refused size leaves the result untouched and creates no grid.
    if (SizeAllowed(width, height))
        SetResultReal(result, DsGridCreate(width, height));
}

void ds_grid_destroy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // A false from DsDestroyHandle means the handle named no grid.
    if (!DsDestroyHandle(DS_KIND_GRID, GetArgInt32(args, 0)))
        RaiseRuntimeError("%s", kDsNoSuchStructure);
}

void ds_grid_copy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* dest = GridArg(args, 0);
    if (dest == nullptr)
        return;
    // Both grids must exist. A missing source raises the error even after the destination was
    // found.
    if (CDS_Grid* source = GridArg(args, 1))
        dest->CopyFrom(source);
}

void ds_grid_resize(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    const int32_t width = GetArgCount32(args, 1), height = GetArgCount32(args, 2);
    // Resize runs only when the new size passes the same cell bound as create.
    if (SizeAllowed(width, height))
        grid->Resize(width, height);
}

void ds_grid_width(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Grid* grid = GridArg(args, 0))
        SetResultReal(result, grid->m_width);
}

void ds_grid_height(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Grid* grid = GridArg(args, 0))
        SetResultReal(result, grid->m_height);
}

void ds_grid_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Grid* grid = GridArg(args, 0))
        grid->Clear(&args[1]);
}

// ---- single cells ---------------------------------------------------------------------------

void ds_grid_set(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid;
    int32_t x, y;
    // grid, x and y start unset and are read only when CellArg found the cell.
    if (CellArg(args, &grid, &x, &y, true) != nullptr)
        grid->SetCell(x, y, &args[3]);
}

void ds_grid_set_pre(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid;
    int32_t x, y;
    if (CellArg(args, &grid, &x, &y, true) == nullptr)
        return;
    grid->SetCell(x, y, &args[3]);
    // The result is the value given, not the cell's former content.
    DsResultUnmarked(result, args[3]);
}

void ds_grid_set_post(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid;
    int32_t x, y;
    if (RValue* cell = CellArg(args, &grid, &x, &y, true)) {
        // The cell is copied into the result before SetCell overwrites it, so the script gets the
        // old value. Reversing the two steps would hand back the new value instead.
        DsResultUnmarked(result, *cell);
        grid->SetCell(x, y, &args[3]);
    }
}

void ds_grid_get(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid;
    int32_t x, y;
    // An out-of-bounds cell gives null here, so the script gets undefined after the console line.
    DsResultOrUndefined(result, CellArg(args, &grid, &x, &y, false));
}

void CellOp(RValue* args, int32_t op)
{
    CDS_Grid* grid;
    int32_t x, y;
    // Out-of-bounds cells are reported as "writing", the same as for set.
    if (CellArg(args, &grid, &x, &y, true) != nullptr)
        grid->Apply(op, x, y, &args[3]);
}

void ds_grid_add(RValue&, CInstance*, CInstance*, int, RValue* args) { CellOp(args, DS_GRID_ADD); }
void ds_grid_multiply(RValue&, CInstance*, CInstance*, int, RValue* args) { CellOp(args, DS_GRID_MULTIPLY); }

// ---- regions, disks and grid regions ------------------------------------------------------------

template <int32_t Op>
void RegionOp(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // The four region arguments sit at positions 1 to 4, and the value is at position 5.
    grid->ApplyRange(Op, RegionArgs(grid, args, 1), &args[5]);
}

template <int32_t Op>
void DiskOp(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // The value sits at position 4, after the centre and radius. Apply is called once for each
    // cell inside the disk.
    ForDisk(grid, DiskArgs(args, 1), [&](int32_t x, int32_t y) {
        grid->Apply(Op, x, y, &args[4]);
        return true;
    });
}

template <int32_t Op>
void GridRegionOp(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* dest = GridArg(args, 0);
    if (dest == nullptr)
        return;
    CDS_Grid* source = GridArg(args, 1);
    if (source == nullptr)
        return;
    // The six integer arguments from position 2 onward go to ApplyGridRegion in argument order.
    dest->ApplyGridRegion(Op, source, GetArgCount32(args, 2), GetArgCount32(args, 3), GetArgCount32(args, 4),
                          GetArgCount32(args, 5), GetArgCount32(args, 6), GetArgCount32(args, 7));
}

// ---- sums, means, extremes and searches ---------------------------------------------------------

void ds_grid_get_sum(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // An empty region sums to 0.
    double sum = 0;
    // Each cell converts as a number argument does, with that error.
    ForRegion(grid, RegionArgs(grid, args, 1), [&](int32_t x, int32_t y) {
        RValue* cell = grid->Cell(x, y);
        sum += cell->kind == VALUE_REAL ? cell->val : GetArgReal(cell, 0);
        return true;
    });
    SetResultReal(result, sum);
}

// The mean of the real cells (kind word exactly 0); 0 when there is none.
template <typename Walk>
double RealMean(Walk&& walk, double* sumOut)
{
    // Only cells whose kind word is exactly VALUE_REAL count, so marked reals, strings and other
    // kinds are left out of both sum and count. For example, cells 2, 4 and a string give sum 6,
    // count 2 and mean 3.
    double sum = 0;
    int64_t count = 0;
    walk([&](const RValue* cell) {
        if (cell->kind == VALUE_REAL) {
            sum += cell->val;
            ++count;
        }
    });
    *sumOut = sum;
    return count > 0 ? sum / double(count) : 0.0;
}

void ds_grid_get_mean(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // Unlike ds_grid_get_sum, non-real cells are skipped rather than converted, so a string cell
    // never raises an error here.
    const DsGridRange r = RegionArgs(grid, args, 1);
    double sum;
    SetResultReal(result, RealMean([&](auto take) { ForRegion(grid, r, [&](int32_t x, int32_t y) {
                                        take(grid->Cell(x, y));
                                        return true;
                                    }); },
                                   &sum));
}

template <bool Mean>
void DiskSumOrMean(RValue& result, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    const Disk d = DiskArgs(args, 1);
    double sum;
    // The disk sum also comes from RealMean, so unlike the region sum it counts only real cells.
    const double mean = RealMean([&](auto take) { ForDisk(grid, d, [&](int32_t x, int32_t y) {
                                     take(grid->Cell(x, y));
                                     return true;
                                 }); },
                                 &sum);
    SetResultReal(result, Mean ? mean : sum);
}

void ds_grid_get_disk_sum(RValue& result, CInstance*, CInstance*, int, RValue* args) { DiskSumOrMean<false>(result, args); }
void ds_grid_get_disk_mean(RValue& result, CInstance*, CInstance*, int, RValue* args) { DiskSumOrMean<true>(result, args); }

// The greatest (or least) cell visited; among equals the first. A mix of
// strings and other kinds prints the warning of the named built-in when
// the checked accessors are in place.
template <bool Max, bool IsDisk>
void Extreme(RValue& result, RValue* args, const char* name)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // candidate points into the grid. No cell is written during the walk, so the pointer stays
    // valid until the result is made.
    const RValue* candidate = nullptr;
    bool mixed = false;
    auto visit = [&](int32_t x, int32_t y) {
        const RValue* q = grid->Cell(x, y);
        // The first visited cell becomes the candidate without a compare.
        if (candidate == nullptr) {
            candidate = q;
            return true;
        }
        // Only a string set against a non-string sets the flag, and only when the checked
        // accessors are in place. The warning prints once after the walk, however many mixes were
        // seen.
        if (g_gridChecked &&
            ((candidate->kind & KIND_MASK) == VALUE_STRING) != ((q->kind & KIND_MASK) == VALUE_STRING))
            mixed = true;
        const int c = CompareValues(candidate, q, false, g_DsPrecision);
        // Max replaces only when the candidate compares below, and Min only on a compare of
        // exactly 1, so an equal cell never takes the place of the first one found.
        if (Max ? c < 0 : c == 1)
            candidate = q;
        return true;
    };
    if (IsDisk)
        ForDisk(grid, DiskArgs(args, 1), visit);
    else
        ForRegion(grid, RegionArgs(grid, args, 1), visit);
    if (mixed)
        g_pConsole->Output("Warning:: %s called on grid with mix of strings and numerical values\n", name);
    // An empty region or disk leaves candidate null, so the result is undefined.
    DsResultOrUndefined(result, candidate);
}

void ds_grid_get_max(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    Extreme<true, false>(result, args, "ds_grid_get_max");
}
void ds_grid_get_min(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    Extreme<false, false>(result, args, "ds_grid_get_min");
}
void ds_grid_get_disk_max(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    Extreme<true, true>(result, args, "ds_grid_get_disk_max");
}
void ds_grid_get_disk_min(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    Extreme<false, true>(result, args, "ds_grid_get_disk_min");
}

// Searches: 0 exists, 1 x, 2 y.
template <int What, bool IsDisk>
void ValueSearch(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Grid* grid = GridArg(args, 0);
    if (grid == nullptr)
        return;
    // The searched value follows the region's four arguments or the disk's three.
    const RValue* value = &args[IsDisk ? 4 : 5];
    int32_t fx = -1, fy = -1;
    // The first equal cell in x-outer, y-inner order wins. With matches at (1,3) and (2,0), the
    // search stops at (1,3).
    auto visit = [&](int32_t x, int32_t y) {
        if (CompareValues(grid->Cell(x, y), value, false, g_DsPrecision) != 0)
            return true;
        fx = x;
        fy = y;
        return false;
    };
    if (IsDisk)
        ForDisk(grid, DiskArgs(args, 1), visit);
    else
        ForRegion(grid, RegionArgs(grid, args, 1), visit);
    // With no match, fx and fy stay -1, so the exists form gives 0 and the x and y forms give -1.
    if (What == 0)
        SetResultReal(result, fx >= 0 ? 1.0 : 0.0);
    else
        SetResultReal(result, What == 1 ? fx : fy);
}

// ---- shuffle, sort, text form ---------------------------------------------------------------

void ds_grid_shuffle(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Grid* grid = GridArg(args, 0))
        grid->Shuffle();
}

void ds_grid_sort(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The second argument is read as a count and the third as a bool, and both are handed to Sort
    // unchanged.
    if (CDS_Grid* grid = GridArg(args, 0))
        grid->Sort(GetArgCount32(args, 1), GetArgBool(args, 2));
}

void ds_grid_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Grid* grid = GridArg(args, 0))
        grid->Write(&result);
}

void ds_grid_read(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // As for lists, an optional third argument becomes the legacy flag.
    if (CDS_Grid* grid = GridArg(args, 0))
        grid->Read(GetArgString(args, 1), DsLegacyFlag(argc, args, 2));
}

// The region, disk and grid-region rows share three templates, with the operation fixed per row.
// The value searches share ValueSearch, with What picked per row.
const BuiltinEntry kGridRows[] = {
    {"ds_grid_create", Checked<ds_grid_create, 2>, 2},
    {"ds_grid_destroy", Checked<ds_grid_destroy, 1>, 1},
    {"ds_grid_copy", Checked<ds_grid_copy, 2>, 2},
    {"ds_grid_resize", Checked<ds_grid_resize, 3>, 3},
    {"ds_grid_width", Checked<ds_grid_width, 1>, 1},
    {"ds_grid_height", Checked<ds_grid_height, 1>, 1},
    {"ds_grid_clear", Checked<ds_grid_clear, 2>, 2},
    {"ds_grid_set", Checked<ds_grid_set, 4>, 4},
    {"ds_grid_set_pre", Checked<ds_grid_set_pre, 4>, 4},
    {"ds_grid_set_post", Checked<ds_grid_set_post, 4>, 4},
    {"ds_grid_get", Checked<ds_grid_get, 3>, 3},
    {"ds_grid_add", Checked<ds_grid_add, 4>, 4},
    {"ds_grid_multiply", Checked<ds_grid_multiply, 4>, 4},
    {"ds_grid_set_region", Checked<RegionOp<DS_GRID_SET>, 6>, 6},
    {"ds_grid_add_region", Checked<RegionOp<DS_GRID_ADD>, 6>, 6},
    {"ds_grid_multiply_region", Checked<RegionOp<DS_GRID_MULTIPLY>, 6>, 6},
    {"ds_grid_set_disk", Checked<DiskOp<DS_GRID_SET>, 5>, 5},
    {"ds_grid_add_disk", Checked<DiskOp<DS_GRID_ADD>, 5>, 5},
    {"ds_grid_multiply_disk", Checked<DiskOp<DS_GRID_MULTIPLY>, 5>, 5},
    {"ds_grid_set_grid_region", Checked<GridRegionOp<DS_GRID_SET>, 8>, 8},
    {"ds_grid_add_grid_region", Checked<GridRegionOp<DS_GRID_ADD>, 8>, 8},
    {"ds_grid_multiply_grid_region", Checked<GridRegionOp<DS_GRID_MULTIPLY>, 8>, 8},
    {"ds_grid_get_sum", Checked<ds_grid_get_sum, 5>, 5},
    {"ds_grid_get_mean", Checked<ds_grid_get_mean, 5>, 5},
    {"ds_grid_get_max", Checked<ds_grid_get_max, 5>, 5},
    {"ds_grid_get_min", Checked<ds_grid_get_min, 5>, 5},
    {"ds_grid_get_disk_sum", Checked<ds_grid_get_disk_sum, 4>, 4},
    {"ds_grid_get_disk_mean", Checked<ds_grid_get_disk_mean, 4>, 4},
    {"ds_grid_get_disk_max", Checked<ds_grid_get_disk_max, 4>, 4},
    {"ds_grid_get_disk_min", Checked<ds_grid_get_disk_min, 4>, 4},
    {"ds_grid_value_exists", Checked<ValueSearch<0, false>, 6>, 6},
    {"ds_grid_value_x", Checked<ValueSearch<1, false>, 6>, 6},
    {"ds_grid_value_y", Checked<ValueSearch<2, false>, 6>, 6},
    {"ds_grid_value_disk_exists", Checked<ValueSearch<0, true>, 5>, 5},
    {"ds_grid_value_disk_x", Checked<ValueSearch<1, true>, 5>, 5},
    {"ds_grid_value_disk_y", Checked<ValueSearch<2, true>, 5>, 5},
    {"ds_grid_write", Checked<ds_grid_write, 1>, 1},
    {"ds_grid_read", Checked<ds_grid_read, 2>, -1},
    {"ds_grid_shuffle", Checked<ds_grid_shuffle, 1>, 1},
    {"ds_grid_sort", Checked<ds_grid_sort, 3>, 3},
};

} // namespace

// DsFamilies returns these rows as the grid family, the last family it lists.
DsBuiltinRows DsGridBuiltinRows() { return DsRows(kGridRows); }

void RegisterGridAccessors(bool checked)
{
    // One pair of accessors serves both modes (both keep their checks); the
    // mode decides the mixed-kinds warning.
    g_gridChecked = checked;
    // Extreme reads the flag at each call, so a change takes effect from the next max or min
    // search.
    ReplaceBuiltin("ds_grid_set", Checked<ds_grid_set, 4>);
    ReplaceBuiltin("ds_grid_get", Checked<ds_grid_get, 3>);
}

// Reports the flag last set by RegisterGridAccessors; it is true until that function is first
// called.
bool DsGrid_Checked() { return g_gridChecked; }

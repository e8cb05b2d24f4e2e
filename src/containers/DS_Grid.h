// Grids: fixed-size two-dimensional tables of script values (ds_grid).
// Cells are stored column by column, cell (x, y) at x * height + y: every
// walk the built-ins make (regions, disks, sums, the text form) visits
// columns in turn, so it reads the cells in storage order. Besides single cells, scripts work on
// rectangles and disks of cells, copy rectangles between grids, search,
// sum, shuffle and sort rows. Script thread only.
//
// Invariants:
// - a grid with a width or height below 1 keeps the dimensions as given and
//   has no cells; every walk over cells visits none;
// - new and resized grids hold the real 0 in every cell;
// - cells number at most DS_GRID_MAX_CELLS (the list storage bound).
#pragma once

#include <cstdint>

#include "containers/DS_Slots.h"

// The most cells a grid may hold: 2 GiB of values.
constexpr int64_t DS_GRID_MAX_CELLS = int64_t(0x08000000);

// The cell operations of the region, disk and grid-region built-ins.
enum DsGridOp : int32_t { DS_GRID_SET = 1, DS_GRID_ADD = 2, DS_GRID_MULTIPLY = 3 };

// The x and y ranges of a region or a disk clipped to a grid (empty when
// first > last). Visits go x outer, y inner.
struct DsGridRange {
    int32_t x0, x1, y0, y1;
    bool Empty() const { return x0 > x1 || y0 > y1; }
};
class CDS_Grid {
public:
    // Sizes past DS_GRID_MAX_CELLS make no cells (callers refuse them first).
    CDS_Grid(int32_t width, int32_t height);
    ~CDS_Grid();
    CDS_Grid(const CDS_Grid&) = delete;
    CDS_Grid& operator=(const CDS_Grid&) = delete;

    int64_t CellCount() const { return HasCells() ? int64_t(m_width) * m_height : 0; }
    bool HasCells() const { return m_width > 0 && m_height > 0; }
    bool Inside(int32_t x, int32_t y) const { return x >= 0 && x < m_width && y >= 0 && y < m_height; }
    RValue* Cell(int32_t x, int32_t y) { return &m_cells[int64_t(x) * m_height + y]; }
    const RValue* Cell(int32_t x, int32_t y) const { return &m_cells[int64_t(x) * m_height + y]; }
    // The cells of column x, rows 0..height-1.
    RValue* Column(int32_t x) { return &m_cells[int64_t(x) * m_height]; }

    // Stores a copy in (x, y), releasing the old value; no bounds check.
    void SetCell(int32_t x, int32_t y, const RValue* value);
    // Operation 1, 2 or 3 of the value onto a cell inside the grid.
    void Apply(int32_t op, int32_t x, int32_t y, const RValue* value);
    // The operation on every cell of a range (each column's rows in turn).
    void ApplyRange(int32_t op, const DsGridRange& range, const RValue* value);
    // Every cell 0 at the new size, keeping the cells both sizes share.
    void Resize(int32_t width, int32_t height);
    void Clear(const RValue* value);
    // Copies size and cells; copying onto itself leaves every cell 0.
    void CopyFrom(CDS_Grid* source);
    // Operation of every source cell of the region onto this grid at (x, y).
    void ApplyGridRegion(int32_t op, CDS_Grid* source, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x,
                         int32_t y);
    void Shuffle();
    // Reorders whole rows by the cells of a column (a stable sort).
    void Sort(int32_t column, bool ascending);
    // The text form (DS_TextForm.h): written as a new string value into
    // result; read replaces the contents, false (unchanged) on a bad text.
    void Write(RValue* result) const;
    bool Read(const char* text, bool legacy);
    void GreyValues() const;

    RValue* m_cells = nullptr;
    int32_t m_width = 0;
    int32_t m_height = 0;
    DS_GCProxy* m_proxy = nullptr;

private:
    void Allocate();
    void ReleaseCells();
    void PrepareStore(const RValue* value);
};

DsGridRange DsGrid_Region(const CDS_Grid* grid, double x1, double y1, double x2, double y2);
DsGridRange DsGrid_DiskBounds(const CDS_Grid* grid, double cx, double cy, double r);
inline bool DsGrid_InDisk(int32_t x, int32_t y, double cx, double cy, double r)
{
    const double dx = x - cx, dy = y - cy;
    return r * r >= dx * dx + dy * dy;
}

// A new grid's handle; -1 when the size is past DS_GRID_MAX_CELLS.
int32_t DsGridCreate(int32_t width, int32_t height);
CDS_Grid* DsGridGet(int32_t handle);  // null when none (never raises)
// For the layers that reach grids through hooks (the motion planner's
// export, the CSV loader): the size (false when no grid), a real stored in a
// cell inside the grid (nothing outside).
bool DsGrid_SizeOf(int32_t handle, int32_t* width, int32_t* height);
void DsGrid_SetReal(int32_t handle, int32_t x, int32_t y, double value);
// The CSV loader's sink: grids of string cells.
void DsGrid_InstallCsvSink();
// Registers the checked (true) or unchecked ds_grid_set and ds_grid_get.
void RegisterGridAccessors(bool checked);
// Whether the checked accessors are in place (the mixed-kinds warning of the
// extreme-value searches follows it).
bool DsGrid_Checked();

// Motion-planning grids: a rectangle of the room cut into equal cells, each
// free (0) or forbidden (-1), searched breadth first for the shortest path
// between two points through free cells. Cells are stored column-major
// (column c, row r at c × vcells + r). Values above 0 are distances and live
// only while a search runs: after every search only 0 and -1 remain.
//
// The search queue is shared by all grids, grows by doubling and is never
// shrunk, so repeated searches allocate nothing once it is large enough.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;

class CGrid {
public:
    virtual ~CGrid();

    void AddInstance(CInstance* instance, bool precise);
    bool FindPath(int32_t path, float xs, float ys, float xg, float yg, bool diagonal);
    // Floor division: points left of or above the grid lie outside it.
    int32_t ColumnOf(float x) const;
    int32_t RowOf(float y) const;

    int32_t left = 0, top = 0;
    int32_t cellWidth = 1, cellHeight = 1;
    int32_t hcells = 0, vcells = 0;
    int32_t* cells = nullptr;
    int32_t cellCount = 0;
};

// Refuses cell sizes below 1, negative counts and grids whose cell count
// does not fit: -1.
int32_t Motion_GridCreate(int32_t left, int32_t top, int32_t hcells, int32_t vcells, int32_t cellWidth,
                          int32_t cellHeight);
void Motion_GridDestroy(int32_t handle);
CGrid* Motion_GridGet(int32_t handle);
void Motion_GridClearAll(int32_t handle);
void Motion_GridClearCell(int32_t handle, int32_t column, int32_t row);
void Motion_GridAddCell(int32_t handle, int32_t column, int32_t row);
int32_t Motion_GridGetCell(int32_t handle, int32_t column, int32_t row);
void Motion_GridClearRectangle(int32_t handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void Motion_GridAddRectangle(int32_t handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void Motion_GridDraw(int32_t handle);
// Raises "Invalid source or destination grid" or the size mismatch error.
void Motion_GridToDsGrid(int32_t handle, int32_t dsGrid);
void Motion_GridFreeAll();
int32_t Motion_GridStats(int32_t* highestHandle, int32_t* tableSize);

// The shared queue's capacity (-1 before the first push).
int32_t Motion_GridQueueCapacity();

// Grids through their built-ins.
#include "ContainersTestSupport.h"
#include "containers/DS_Grid.h"
#include "foundation/Support_Random.h"
#include "script/Code_Array.h"
#include "support/CaptureStdout.h"

namespace {

using namespace containers_test;

class DsGridTest : public ContainersTest {
protected:
    // Cells row by row: "a b c / d e f".
    std::string Cells(double g)
    {
        // Width and height are read back through the built-ins. A grid with zero or negative size
        // therefore yields an empty string, because neither loop runs.
        const int w = static_cast<int>(Real("ds_grid_width", {Number(g)}));
        const int h = static_cast<int>(Real("ds_grid_height", {Number(g)}));
        std::string out;
        for (int y = 0; y < h; ++y) {
            if (y > 0)
                out += " / ";
            for (int x = 0; x < w; ++x) {
                // Cells are fetched with x as the column and y as the row. The returned value
                // belongs to this helper and is released after it is shown, so string cells are
                // not leaked.
                RValue v = Call("ds_grid_get", {Number(g), Number(x), Number(y)});
                // Undefined cells print as u. This tells them apart from the 0 that a freshly
                // created grid holds.
                out += (x > 0 ? " " : "") + (ValueKind(v) == VALUE_UNDEFINED ? std::string("u") : Show(v));
                ReleaseValue(&v);
            }
        }
        return out;
    }
    // A grid filled from row-major reals.
    double Grid(int w, int h, std::vector<double> values)
    {
        // Values are laid out row-major: index i goes to column i % w and row i / w. For w = 3, i
        // = 4 lands at (1, 1). values must hold at least w * h entries.
        const double g = Real("ds_grid_create", {Number(w), Number(h)});
        for (int i = 0; i < w * h; ++i)
            Call("ds_grid_set", {Number(g), Number(i % w), Number(i / w), Number(values[size_t(i)])});
        return g;
    }
};

TEST_F(DsGridTest, SingleCellsAndTheirBoundsLines)
{
    // A fresh 3 x 2 grid reads 0 in every cell, including the far corner (2, 1).
    const double g = Real("ds_grid_create", {Number(3), Number(2)});
    EXPECT_EQ(Real("ds_grid_get", {Number(g), Number(2), Number(1)}), 0);
    // Out-of-bounds reads and writes raise no error; each prints one line, which the capture
    // collects. The read at x = 3 (width 3) returns undefined.
    CaptureStdout out;
    RValue v = Call("ds_grid_get", {Number(g), Number(3), Number(0)});
    EXPECT_EQ(ValueKind(v), VALUE_UNDEFINED);
    Call("ds_grid_set", {Number(g), Number(-1), Number(0), Number(5)});
    EXPECT_EQ(out.Finish(), "Grid 0, index out of bounds reading [3,0] - size is [3,2]\n"
                            "Grid 0, index out of bounds writing [-1,0] - size is [3,2]\n");

    // On a string, add concatenates ("ab" then "cd" gives "abcd"). Adding a string to the real 2
    // leaves "cd". 3 + 4 = 7, and multiplying by 2 gives 14. Multiply leaves the string cell as it
    // was.
    Call("ds_grid_set", {Number(g), Number(0), Number(0), Text("ab")});
    Call("ds_grid_add", {Number(g), Number(0), Number(0), Text("cd")});
    Call("ds_grid_set", {Number(g), Number(1), Number(0), Number(2)});
    Call("ds_grid_add", {Number(g), Number(1), Number(0), Text("cd")});
    Call("ds_grid_set", {Number(g), Number(2), Number(0), Number(3)});
    Call("ds_grid_add", {Number(g), Number(2), Number(0), Number(4)});
    Call("ds_grid_multiply", {Number(g), Number(2), Number(0), Number(2)});
    Call("ds_grid_multiply", {Number(g), Number(0), Number(0), Number(2)});  // a string: nothing
    EXPECT_EQ(Cells(g), "abcd cd 14 / 0 0 0");
    // set_post returns the cell's old value (14 at (2, 0)). set_pre returns the new one (8 at (0,
    // 1)).
    RValue post = Call("ds_grid_set_post", {Number(g), Number(2), Number(0), Number(1)});
    RValue pre = Call("ds_grid_set_pre", {Number(g), Number(0), Number(1), Number(8)});
    EXPECT_EQ(Show(post) + "," + Show(pre), "14,8");
    ReleaseValue(&post);
    ReleaseValue(&pre);

    // No length limit on joined strings.
    const std::string kilo(1500, 'x');
    // Two 1500-character strings joined by add must give exactly 3000 characters, so nothing is
    // cut off.
    Call("ds_grid_set", {Number(g), Number(1), Number(1), Text(kilo.c_str())});
    Call("ds_grid_add", {Number(g), Number(1), Number(1), Text(kilo.c_str())});
    RValue joined = Call("ds_grid_get", {Number(g), Number(1), Number(1)});
    EXPECT_EQ(Show(joined).size(), 3000u);
    ReleaseValue(&joined);

    // An unknown handle raises an error instead of printing a line. An oversized request is
    // refused with the requested width and height in the message.
    EXPECT_EQ(Error("ds_grid_get", {Number(9), Number(0), Number(0)}), "Data structure with index does not exist.");
    EXPECT_EQ(Error("ds_grid_create", {Number(100000), Number(100000)}), "Grid size 100000 x 100000 is too large");
}

TEST_F(DsGridTest, RegionsDisksAndGridRegions)
{
    // The corners of set_region may come in either order: (2, 2) to (1, 1) fills the lower-right 2
    // x 2 block. The second call's x range, -5 to -1, lies wholly left of the grid and changes no
    // cell.
    const double g = Real("ds_grid_create", {Number(3), Number(3)});
    Call("ds_grid_set_region", {Number(g), Number(2), Number(2), Number(1), Number(1), Number(7)});
    Call("ds_grid_set_region", {Number(g), Number(-5), Number(0), Number(-1), Number(2), Number(9)});  // left of it
    EXPECT_EQ(Cells(g), "0 0 0 / 0 7 7 / 0 7 7");
    // clear writes the given value into every cell.
    Call("ds_grid_clear", {Number(g), Number(0)});
    // A disk of radius 1 at (0, 0) covers (0, 0), (1, 0) and (0, 1). It leaves (1, 1), whose
    // distance is about 1.41, and it is clipped to the grid.
    Call("ds_grid_set_disk", {Number(g), Number(0), Number(0), Number(1), Number(1)});
    EXPECT_EQ(Cells(g), "1 1 0 / 1 0 0 / 0 0 0");
    // A negative radius touches no cell. Multiplying the whole 3 x 3 region by 3 turns the three
    // 1s into 3s.
    Call("ds_grid_add_disk", {Number(g), Number(0), Number(0), Number(-1), Number(5)});  // negative radius
    Call("ds_grid_multiply_region", {Number(g), Number(0), Number(0), Number(2), Number(2), Number(3)});
    EXPECT_EQ(Cells(g), "3 3 0 / 3 0 0 / 0 0 0");

    // One grid onto itself, one column to the right: right to left.
    const double s = Grid(3, 1, {1, 2, 3});
    // The argument order is target, source, source corners (x1, y1, x2, y2), then the target
    // position. Copying columns 0..1 to column 1 must read column 1 before overwriting it, so 1 2
    // 3 becomes 1 1 2 rather than 1 1 1.
    Call("ds_grid_set_grid_region", {Number(s), Number(s), Number(0), Number(0), Number(1), Number(0), Number(1), Number(0)});
    EXPECT_EQ(Cells(s), "1 1 2");
    // And one to the left: left to right.
    Call("ds_grid_set_grid_region", {Number(s), Number(s), Number(1), Number(0), Number(2), Number(0), Number(0), Number(0)});
    // Copying columns 1..2 of 1 1 2 to column 0 must read each column before overwriting it, which
    // gives 1 2 2.
    EXPECT_EQ(Cells(s), "1 2 2");
    // A target left of the grid clips the source.
    const double d = Grid(3, 1, {0, 0, 0});
    // Columns 0..2 of s (1 2 2) are placed at x = -1. Column 0 falls off the left edge, so the two
    // 2s are added into d's columns 0 and 1, giving 2 2 0.
    Call("ds_grid_add_grid_region", {Number(d), Number(s), Number(0), Number(0), Number(2), Number(0), Number(-1), Number(0)});
    EXPECT_EQ(Cells(d), "2 2 0");
    // An unknown source handle (40) raises the same error as an unknown target grid.
    EXPECT_EQ(Error("ds_grid_set_grid_region", {Number(d), Number(40), Number(0), Number(0), Number(0), Number(0),
                                                 Number(0), Number(0)}),
              "Data structure with index does not exist.");
}

TEST_F(DsGridTest, SumsMeansExtremesAndSearches)
{
    // After cell (0, 0) is set to 1 the row reads 1 5 5, whose sum is 11.
    const double g = Grid(3, 1, {1, 5, 5});
    Call("ds_grid_set_region", {Number(g), Number(0), Number(0), Number(0), Number(0), Number(1)});
    EXPECT_EQ(Real("ds_grid_get_sum", {Number(g), Number(0), Number(0), Number(2), Number(0)}), 11);
    // The mean of 2, 4 and "s" is 3, i.e. (2 + 4) / 2: the string is neither added nor counted.
    // The region sum over the same cells raises an error. The disk sum and disk mean over the same
    // three cells give 6 and 3 without one.
    const double grid2 = Grid(3, 1, {2, 4, 0});
    Call("ds_grid_set", {Number(grid2), Number(2), Number(0), Text("s")});
    EXPECT_EQ(Real("ds_grid_get_mean", {Number(grid2), Number(0), Number(0), Number(2), Number(0)}), 3);
    EXPECT_EQ(Error("ds_grid_get_sum", {Number(grid2), Number(0), Number(0), Number(2), Number(0)}).empty(), false);
    EXPECT_EQ(Real("ds_grid_get_disk_sum", {Number(grid2), Number(1), Number(0), Number(1)}), 6);
    EXPECT_EQ(Real("ds_grid_get_disk_mean", {Number(grid2), Number(1), Number(0), Number(1)}), 3);

    // The first of equal maxima, in column-by-column order.
    const double m = Real("ds_grid_create", {Number(2), Number(2)});
    // Two cells hold 5, at (1, 0) and (0, 1). The reported position is (0, 1), because column 0 is
    // scanned fully before column 1.
    Call("ds_grid_set", {Number(m), Number(1), Number(0), Number(5)});
    Call("ds_grid_set", {Number(m), Number(0), Number(1), Number(5)});
    EXPECT_EQ(Real("ds_grid_value_x", {Number(m), Number(0), Number(0), Number(1), Number(1), Number(5)}), 0);
    EXPECT_EQ(Real("ds_grid_value_y", {Number(m), Number(0), Number(0), Number(1), Number(1), Number(5)}), 1);
    // A value that is absent gives 0 from exists and -1 as its position.
    EXPECT_EQ(Real("ds_grid_value_exists", {Number(m), Number(0), Number(0), Number(1), Number(1), Number(6)}), 0);
    EXPECT_EQ(Real("ds_grid_value_x", {Number(m), Number(0), Number(0), Number(1), Number(1), Number(6)}), -1);
    // A disk of radius 0 at (1, 0) holds only that cell, which is 5.
    EXPECT_EQ(Real("ds_grid_value_disk_exists", {Number(m), Number(1), Number(0), Number(0), Number(5)}), 1);
    EXPECT_EQ(Real("ds_grid_get_max", {Number(m), Number(0), Number(0), Number(1), Number(1)}), 5);
    // A radius of 2 at (0, 0) reaches all four cells, so the minimum is the 0 in the unset cells.
    EXPECT_EQ(Real("ds_grid_get_disk_min", {Number(m), Number(0), Number(0), Number(2)}), 0);
    // A region wholly outside the grid has no cells, so max returns undefined.
    RValue none = Call("ds_grid_get_max", {Number(m), Number(5), Number(5), Number(9), Number(9)});
    EXPECT_EQ(ValueKind(none), VALUE_UNDEFINED);

    // The mixed-kinds warning follows the accessors' mode.
    Call("ds_grid_set", {Number(m), Number(1), Number(1), Text("t")});
    CaptureStdout out;
    // Only two lines are captured for three calls. The call made while the accessors are
    // registered with false prints no warning.
    RValue r1 = Call("ds_grid_get_max", {Number(m), Number(0), Number(0), Number(1), Number(1)});
    RegisterGridAccessors(false);
    RValue r2 = Call("ds_grid_get_min", {Number(m), Number(0), Number(0), Number(1), Number(1)});
    RegisterGridAccessors(true);
    RValue r3 = Call("ds_grid_get_disk_min", {Number(m), Number(0), Number(0), Number(2)});
    EXPECT_EQ(out.Finish(), "Warning:: ds_grid_get_max called on grid with mix of strings and numerical values\n"
                            "Warning:: ds_grid_get_disk_min called on grid with mix of strings and numerical values\n");
    ReleaseValue(&r1);
    ReleaseValue(&r2);
    ReleaseValue(&r3);
}

TEST_F(DsGridTest, ResizeCopyShuffleAndSort)
{
    // Resizing 1 2 / 3 4 to 3 x 1 keeps cells by position. Row 0 keeps 1 2, the new column reads
    // 0, and row 1 is dropped.
    const double g = Grid(2, 2, {1, 2, 3, 4});
    Call("ds_grid_resize", {Number(g), Number(3), Number(1)});
    EXPECT_EQ(Cells(g), "1 2 0");
    const double c = Real("ds_grid_create", {Number(1), Number(1)});
    // Copying gives c the size and contents of g, even though c started as 1 x 1.
    Call("ds_grid_copy", {Number(c), Number(g)});
    Call("ds_grid_copy", {Number(c), Number(c)});  // onto itself: nothing happens
    EXPECT_EQ(Cells(c), "1 2 0");
    // Negative sizes are kept as given, so the width reads -2. The region set and shuffle on this
    // grid are called only to show that they return.
    const double empty = Real("ds_grid_create", {Number(-2), Number(-3)});
    EXPECT_EQ(Real("ds_grid_width", {Number(empty)}), -2);
    Call("ds_grid_set_region", {Number(empty), Number(0), Number(0), Number(5), Number(5), Number(1)});
    Call("ds_grid_shuffle", {Number(empty)});

    // Rows move whole; a column past the width changes nothing.
    const double s = Grid(2, 3, {3, 30, 1, 10, 2, 20});
    // The arguments are the key column and an ascending flag, and whole rows move. Column 2 is
    // past width 2, so the rows stay 3 / 1 / 2.
    Call("ds_grid_sort", {Number(s), Number(2), Number(1)});
    EXPECT_EQ(Cells(s), "3 30 / 1 10 / 2 20");
    Call("ds_grid_sort", {Number(s), Number(0), Number(1)});
    EXPECT_EQ(Cells(s), "1 10 / 2 20 / 3 30");
    // An ascending flag of 0 sorts descending by column 1.
    Call("ds_grid_sort", {Number(s), Number(1), Number(0)});
    EXPECT_EQ(Cells(s), "3 30 / 2 20 / 1 10");

    // Shuffle keeps the cells and draws exactly 4 x 48 numbers on 3 x 2.
    const double h = Grid(3, 2, {1, 2, 3, 4, 5, 6});
    // The same seed is set twice. If the number drawn after the shuffle matches the one drawn
    // after 4 x 48 manual draws, the shuffle used exactly that many draws. The sum 21 = 1 + ... +
    // 6 shows no cell was lost.
    Random_SetSeed(42);
    Call("ds_grid_shuffle", {Number(h)});
    const uint32_t after = Random_Int(1000000);
    Random_SetSeed(42);
    for (int i = 0; i < 4 * 48; ++i)
        Random_Int(3);
    EXPECT_EQ(Random_Int(1000000), after);
    EXPECT_EQ(Real("ds_grid_get_sum", {Number(h), Number(0), Number(0), Number(2), Number(1)}), 21);
}

TEST_F(DsGridTest, ArraysInCellsStayAlive)
{
    // A grid cell must keep an array alive through full collections, and destroying the grid must
    // release it. The raw object pointer is kept only so the collector can be asked whether the
    // object is live.
    const double g = Real("ds_grid_create", {Number(2), Number(1)});
    RValue a;
    CreateArrayFromReals(&a, 1, 1.0);
    VXObjectBase* o = a.pObj;
    Call("ds_grid_set", {Number(g), Number(1), Number(0), a});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_TRUE(IsLive(o));
    // Destroying the grid drops its hold on the array, so the following collections free it.
    Call("ds_grid_destroy", {Number(g)});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_FALSE(IsLive(o));
}

} // namespace

// Path directory, power-of-two rounding and the CSV loader, the latter
// checked against files that Python's csv module writes and reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Various.h"
#include "FileAreaFixture.h"
#include "PythonReference.h"

using file_area::FileAreaTest;

TEST(SupportVariousTest, PathDirectory)
{
    struct Row {
        const char* path;
        const char* without;
        const char* with;
    };
    // Each path is cut at its last '/' or '\\', either separator counting. Without the flag the
    // result ends before the separator; with it the separator is kept. A bare file name or an
    // empty path gives an empty string, and a root-level file gives "" or "/". The last row puts
    // multi-byte UTF-8 text on both sides of the separator.
    const Row rows[] = {
        {"a/b/c.txt", "a/b", "a/b/"},
        {"a\\b\\c.txt", "a\\b", "a\\b\\"},
        {"a/b\\c", "a/b", "a/b\\"},
        {"c.txt", "", ""},
        {"/c.txt", "", "/"},
        {"", "", ""},
        {"\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9/"},
    };
    for (const Row& row : rows) {
        char* without = Path_Directory(row.path, false);
        char* with = Path_Directory(row.path, true);
        EXPECT_STREQ(without, row.without) << row.path;
        EXPECT_STREQ(with, row.with) << row.path;
        // Both results are owned by the caller and are released one at a time.
        KILN_FREE(without);
        KILN_FREE(with);
    }
}

TEST(SupportVariousTest, NextPowerOfTwo)
{
    // Powers of two map to themselves and 0 maps to 0. Any value above 0x80000000 has no 32-bit
    // power of two at or above it, so the expected result is 0: 4097 rounds up to 8192, but
    // 0x80000001 gives 0.
    const uint32_t rows[][2] = {{0, 0},         {1, 1},       {2, 2},          {3, 4},
                                {5, 8},         {4096, 4096}, {4097, 8192},    {0x80000000u, 0x80000000u},
                                {0x80000001u, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& row : rows)
        EXPECT_EQ(NextPowerOfTwo(row[0]), row[1]) << row[0];
    // The vertex byte-swap query is expected to report false on the test host.
    EXPECT_FALSE(Platform_SwapVertexEndian());
}

namespace {

// Stands in for the data-structure grids behind the CSV seam.
struct GridCapture {
    // The captured grid as rows of columns. Create fills it with "<unset>", so cells the loader
    // never sets stay visible when grids are compared.
    static inline std::vector<std::vector<std::string>> cells;
    static inline int width = 0;
    static inline int created = 0;
    static inline int destroyed = 0;
    static inline int failAtCell = -1;  // refuse the n-th cell stored
    // Counts Set calls, including the refused one, so failAtCell = 2 refuses the third cell.
    static inline int stored = 0;

    static void Reset()
    {
        cells.clear();
        width = created = destroyed = stored = 0;
        failAtCell = -1;
    }
    static int Create(int w, int h)
    {
        ++created;
        width = w;
        cells.assign(static_cast<size_t>(h), std::vector<std::string>(static_cast<size_t>(w), "<unset>"));
        // Returns the fixed handle 3, which Set, Destroy and CsvTest::Load all expect back.
        return 3;
    }
    static bool Set(int grid, int column, int row, const char* text)
    {
        EXPECT_EQ(grid, 3);
        // No column at or past the width given to Create may be stored; the loader must drop extra
        // fields itself.
        EXPECT_LT(column, width);
        if (stored++ == failAtCell)
            return false;
        cells.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = text;
        return true;
    }
    static void Destroy(int grid)
    {
        EXPECT_EQ(grid, 3);
        ++destroyed;
    }
};
// Function table in Create, Set, Destroy order, installed for each test by CsvTest::SetUp.
const CsvGridSink kGridCapture = {GridCapture::Create, GridCapture::Set, GridCapture::Destroy};

using Grid = std::vector<std::vector<std::string>>;

class CsvTest : public FileAreaTest {
protected:
    void SetUp() override
    {
        FileAreaTest::SetUp();
        GridCapture::Reset();
        // The sink is installed for each test and removed in TearDown, so the static captures
        // never outlive the test that filled them.
        CSV_SetGridSink(&kGridCapture);
    }
    void TearDown() override
    {
        CSV_SetGridSink(nullptr);
        FileAreaTest::TearDown();
    }
    // Writes the bytes as data.csv in the bundle area, clears the captures that the write left,
    // and loads the file by its relative name, expecting the sink's handle back.
    Grid Load(const std::string& bytes)
    {
        Put(BundlePath("data.csv"), bytes);
        GridCapture::Reset();
        EXPECT_EQ(CSV_Load("data.csv"), 3);
        return GridCapture::cells;
    }
};

TEST_F(CsvTest, RowsFieldsAndQuoting)
{
    struct Row {
        const char* what;
        std::string bytes;
        Grid grid;
    };
    // The first row's field count sets the grid width, so later rows lose extra fields and short
    // rows keep "<unset>". Blank lines, including runs of CR and LF, make no row. A quoted field
    // may hold commas, line breaks and doubled quotes, which collapse to one quote.
    const Row rows[] = {
        {"blank line makes no row", "x,y\n1,2\n\n", {{"x", "y"}, {"1", "2"}}},
        {"extra fields are dropped", "a,b\n1,2,3\n", {{"a", "b"}, {"1", "2"}}},
        {"short rows leave cells", "a,b,c\n1\n", {{"a", "b", "c"}, {"1", "<unset>", "<unset>"}}},
        {"quoted comma, line break, doubled quotes",
         "\"a,b\nc \"\"q\"\"\",z\n",
         {{"a,b\nc \"q\"", "z"}}},
        {"CR, LF and runs of them", "a\r\rb\r\n\r\nc", {{"a"}, {"b"}, {"c"}}},
        {"no final line break", "a,b", {{"a", "b"}}},
        {"empty fields", ",\n,x\n", {{"", ""}, {"", "x"}}},
        {"numbers stay text", "1.5,-2\n", {{"1.5", "-2"}}},
        {"unclosed quote runs to the end", "\"a,\nb", {{"a,\nb"}}},
        {"leading blank lines", "\n\r\na\n", {{"a"}}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Load(row.bytes), row.grid) << row.what;

    // Even an empty file creates a grid; it is one column wide and has no rows.
    EXPECT_EQ(Load(""), Grid{}) << "an empty file gives an empty grid";
    EXPECT_EQ(GridCapture::width, 1);
}

TEST_F(CsvTest, FailuresGiveMinusOne)
{
    // Missing and null names fail without creating a grid, and a name that climbs out of the file
    // area with '..' also fails.
    EXPECT_EQ(CSV_Load("missing.csv"), -1);
    EXPECT_EQ(CSV_Load(nullptr), -1);
    EXPECT_EQ(GridCapture::created, 0);
    EXPECT_EQ(CSV_Load("../outside.csv"), -1);

    Put(BundlePath("data.csv"), "a,b\nc,d\n");
    GridCapture::Reset();
    // Refusing the third Set makes the load fail partway through, and the partly filled grid must
    // then be destroyed.
    GridCapture::failAtCell = 2;
    EXPECT_EQ(CSV_Load("data.csv"), -1);
    EXPECT_EQ(GridCapture::destroyed, 1) << "a grid that cannot be filled is destroyed";

    CSV_SetGridSink(nullptr);
    // With no sink installed, even a readable file gives -1.
    EXPECT_EQ(CSV_Load("data.csv"), -1);
}

// Files written by Python's csv module (minimal quoting, CR LF rows) load
// into the cells csv.reader gives for the same file.
TEST_F(CsvTest, MatchesPythonCsv)
{
    // The script writes the rows with csv.writer, reads them back with csv.reader skipping empty
    // rows, and pads or cuts each row to the first row's width with "<unset>". It prints the cells
    // joined by 0x1F, with backslash, LF and CR escaped; the loop below prints our grid in the
    // same form.
    const std::string script = R"PY(
import csv, sys
path = sys.stdin.read().strip()
rows = [
    ['name', 'note', 'score'],
    ['a,b', 'line1\nline2', '10'],
    ['say "hi"', '', '-3.5'],
    ['cr\r\nlf', '""', ' spaced '],
    ['\u00fcber', '\u20ac,\u20ac', 'x'],
    ['only'],
]
with open(path, 'w', newline='', encoding='utf-8') as f:
    csv.writer(f).writerows(rows)
with open(path, newline='', encoding='utf-8') as f:
    back = [r for r in csv.reader(f) if r]
width = len(back[0])
for r in back:
    cells = (r + ['<unset>'] * width)[:width]
    print('\x1f'.join(c.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r') for c in cells))
)PY";
    GetSaveDirectory();
    python_reference::Result result = python_reference::Run(script, SavePath("scores.csv"));
    ASSERT_TRUE(result.ok) << result.error;

    GridCapture::Reset();
    // The name differs in case from the scores.csv that was written and carries no directory, yet
    // CSV_Load must still find the file in the save area.
    ASSERT_EQ(CSV_Load("Scores.CSV"), 3);
    std::string ours;
    for (const auto& row : GridCapture::cells) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                ours += '\x1f';
            for (char c : row[i]) {
                if (c == '\\')
                    ours += "\\\\";
                else if (c == '\n')
                    ours += "\\n";
                else if (c == '\r')
                    ours += "\\r";
                else
                    ours += c;
            }
        }
        ours += '\n';
    }
    EXPECT_EQ(ours, result.output);
    // Six rows: the header, four data rows, and the one-field row padded with "<unset>".
    EXPECT_EQ(GridCapture::cells.size(), 6u);
}

}  // namespace

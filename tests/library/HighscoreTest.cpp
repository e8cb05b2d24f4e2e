// The high-score table: its places, its file "hiscore.dat" (checked with
// Python's struct), when it is written, and a loader that never reads past
// the bytes it has.
#include <string>
#include <vector>

#include "FileFamilyTestSupport.h"
#include "library/Run_Score.h"

namespace {

using library_test::FileFamilyTest;
using library_test::RunPython;
using library_test::Text;
using script_test::Number;

// Registers the high-score built-ins and resets the table on both sides of each test, so a table
// filled by one test never reaches the next.
class HighscoreTest : public FileFamilyTest {
protected:
    void SetUp() override
    {
        FileFamilyTest::SetUp();
        RegisterHighscoreBuiltins();
        Score_Init();
    }
    void TearDown() override
    {
        // The table is reset before the base fixture removes the save area.
        Score_Init();
        FileFamilyTest::TearDown();
    }
    // Lists every place as "name=value", with the value cut to an int, so whole tables compare as
    // vectors.
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        for (int i = 1; i <= kScorePlaces; ++i)
            out.push_back(Str("highscore_name", {Number(i)}) + "=" +
                          std::to_string(static_cast<int>(Real("highscore_value", {Number(i)}))));
        return out;
    }
    void Add(const char* name, int score) { Call("highscore_add", {Text(name), Number(score)}); }
};

// An empty place reads "<nobody>" and 0, while places 0, 11 and -3 read "" and 0. A score of 0
// changes nothing, so saving writes no file. C's 10 goes below A's older 10. After adding scores 1
// to 11, only ten remain, so p1 is gone and p2 is last.
TEST_F(HighscoreTest, PlacesKeepTheTenBestWithOlderEntriesAboveEqualOnes)
{
    EXPECT_EQ(Real("highscore_value", {Number(1)}), 0);
    EXPECT_EQ(Str("highscore_name", {Number(1)}), "<nobody>");
    for (int outside : {0, 11, -3}) {
        EXPECT_EQ(Real("highscore_value", {Number(outside)}), 0);
        EXPECT_EQ(Str("highscore_name", {Number(outside)}), "");
    }
    Add("none", 0);
    EXPECT_FALSE(Score_Changed());
    Score_Save();
    EXPECT_FALSE(Exists(SavePath("hiscore.dat")));

    Add("A", 10);
    Add("B", 20);
    Add("C", 10);
    const std::vector<std::string> names = Names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"B=20", "A=10", "C=10", "<nobody>=0"}));
    Call("highscore_clear", {});
    for (int i = 1; i <= 11; ++i)
        Add(("p" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(Names().front(), "p11=11");
    EXPECT_EQ(Names().back(), "p2=2");
}

TEST_F(HighscoreTest, TheFileHoldsSizesPaddingAndScoresAsPythonReadsThem)
{
    Add("Al", 5);
    Score_Save();
    const std::string bytes = FileBytes(SavePath("hiscore.dat"));
    // 164 = 8 bytes of magic and total size, Al's entry of 12 (length 2, the name, two 0xF0 pad
    // bytes, score 5) and nine entries of 16, which fits the other places' eight-letter
    // "<nobody>".
    ASSERT_EQ(bytes.size(), 164u);
    const SubprocessResult py = RunPython(
        "import struct, sys\nb = open('" + SavePath("hiscore.dat") + "', 'rb').read()\n"
        "magic, total, l = struct.unpack_from('<4sII', b)\n"
        "name, pad, score = b[12:14], b[14:16], struct.unpack_from('<i', b, 16)[0]\n"
        "print(magic.decode(), total, l, name.decode(), pad.hex(), score)\n",
        {});
    ASSERT_TRUE(py.ok) << py.error;
    EXPECT_EQ(py.output, "HISC 164 2 Al f0f0 5\n");

    // Clearing alone writes nothing; loading reads the table back.
    Call("highscore_clear", {});
    // The file is unchanged, which shows clearing does not mark the table as changed; loading
    // afterwards restores Al and leaves the changed flag off.
    Score_Save();
    EXPECT_EQ(FileBytes(SavePath("hiscore.dat")), bytes);
    Score_Load();
    EXPECT_EQ(Names().front(), "Al=5");
    EXPECT_FALSE(Score_Changed());

    // An empty name is stored as length 0 and comes back as no name.
    Score_Init();
    // A length-0 name round-trips as an empty name, so the line is "=7" rather than "<nobody>=7".
    Add("", 7);
    Score_Save();
    Score_Init();
    Score_Load();
    EXPECT_EQ(Names().front(), "=7");
}

TEST_F(HighscoreTest, DamagedFilesStopAtTheFirstEntryThatDoesNotFit)
{
    Add("Al", 5);
    Add("Bo", 4);
    const std::string good = Score_Bytes();
    // Rewrites bytes 4 to 7 with the buffer's real length, little-endian, so a cut buffer passes
    // the size check and the entry parser meets the damage.
    auto withSize = [](std::string b) {
        const auto n = static_cast<uint32_t>(b.size());
        for (int i = 0; i < 4; ++i)
            b[4 + static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
        return b;
    };
    std::string longName = good;
    longName[21] = '\x01';  // the second entry's length becomes 258
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<std::string> firstTwo;
    } rows[] = {
        {"whole", good, {"Al=5", "Bo=4"}},
        {"wrong magic", "HISX" + good.substr(4), {"<nobody>=0", "<nobody>=0"}},
        {"shorter than its size", good.substr(0, 100), {"<nobody>=0", "<nobody>=0"}},
        {"cut in the second entry", withSize(good.substr(0, 26)), {"Al=5", "<nobody>=0"}},
        {"a name longer than 256", longName, {"Al=5", "<nobody>=0"}},
        {"a length past the end", withSize(good.substr(0, 20) + std::string("\xC8\0\0\0", 4)),
         {"Al=5", "<nobody>=0"}},
        {"only the header", withSize("HISC...."), {"<nobody>=0", "<nobody>=0"}},
    };
    // Worked offsets: Al's entry spans 8 to 19 and Bo's length field 20 to 23. So a cut at 26 ends
    // inside Bo's entry, and 0xC8 at 20 claims 200 bytes of name where none remain. In every row
    // nothing past the bad entry is loaded, and a load never sets the changed flag.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Score_Init();
        // Loads straight from memory, so no file is needed for these rows.
        Score_LoadBytes(reinterpret_cast<const uint8_t*>(row.bytes.data()), static_cast<int64_t>(row.bytes.size()));
        const std::vector<std::string> names = Names();
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), row.firstTwo);
        EXPECT_FALSE(Score_Changed());
    }
}

} // namespace

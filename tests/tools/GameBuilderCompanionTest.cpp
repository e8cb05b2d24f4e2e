// The game builder's debug companion: its layout by hand, line tables from
// ".line" marks, errors with line numbers, round trips through the dump, and
// damaged companions refused by the dump; the command line writes and reads
// the companion beside the game.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

struct Built {
    std::vector<uint8_t> game, companion;
};

Built GameBuilderCompanionBuild(const std::string& text)
{
    Built b;
    std::vector<GameBuilderError> errors;
    bool ok = GameBuilder_Build(text, b.game, errors, &b.companion);
    EXPECT_TRUE(ok) << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return b;
}

std::vector<uint32_t> GameBuilderCompanionWords(const std::vector<uint8_t>& f)
{
    std::vector<uint32_t> out(f.size() / 4);
    memcpy(out.data(), f.data(), out.size() * 4);
    return out;
}

constexpr uint32_t Tag(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

TEST(GameBuilderCompanionTest, LayoutByHand)
{
    Built b = GameBuilderCompanionBuild(
        "code a\n  exit.i\nend\n"
        "code b\n  exit.i\nend\n"
        "source b \"hi\"\n"
        "lines a 0 3\n");
    const std::vector<uint32_t> expected = {
        Tag("FORM"), 68,
        Tag("DBGI"), 32,
        2, 0, 0xFFFFFFFFu,  // code count, record per entry (b: none)
        1, 36,              // record count, record offsets
        2, 0, 3,            // the record: 2 words, offset 0 -> position 3
        Tag("SCPT"), 20,
        2, 0, 68,           // code count, cell per entry (a: none)
        72,                 // b's cell: where its text is
        0x6968,             // "hi", its 0, padding
    };
    EXPECT_EQ(GameBuilderCompanionWords(b.companion), expected);
    EXPECT_EQ(b.companion.size(), 76u);

    // Without debug statements there is no companion, and asking for none
    // builds the same game.
    Built plain = GameBuilderCompanionBuild("code a\n  exit.i\nend\n");
    EXPECT_TRUE(plain.companion.empty());
    std::vector<uint8_t> game;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build("code a\n  exit.i\nend\nsource a \"x\"\n", game, errors));
    EXPECT_EQ(game, GameBuilderCompanionBuild("code a\n  exit.i\nend\nsource a \"x\"\n").game);
}

TEST(GameBuilderCompanionTest, LineMarksGiveOffsetsAndCodePointPositions)
{
    // Line 2 starts after "é = 1\n": 6 code points although 7 bytes. The
    // double's operand puts the third mark at byte 16.
    Built b = GameBuilderCompanionBuild(
        "code main\n"
        "  .line 1\n"
        "  push.i.i 1\n"
        "  .line 2\n"
        "  push.d 2.5\n"
        "  .line 3\n"
        "  .line 3\n"
        "  exit.i\n"
        "end\n"
        "source main\n"
        "\xC3\xA9 = 1\n"
        "f = 2.5\n"
        "\n"
        "end\n");
    const std::vector<uint32_t> words = GameBuilderCompanionWords(b.companion);
    // The record: its word count, then offset/position pairs.
    // FORM, size, DBGI, size, n = 1, record number, m = 1, the record's offset.
    const size_t record = words[7] / 4;
    ASSERT_LT(record + 9, words.size());
    const std::vector<uint32_t> table(words.begin() + static_cast<std::ptrdiff_t>(record),
                                      words.begin() + static_cast<std::ptrdiff_t>(record) + 9);
    EXPECT_EQ(table, (std::vector<uint32_t>{8, 0, 0, 4, 6, 16, 14, 16, 14}));
}

TEST(GameBuilderCompanionTest, ErrorsNameTheirLines)
{
    const struct {
        const char* text;
        int line;
        const char* message;
    } cases[] = {
        {"source nothing \"x\"\n", 1, "no code entry 'nothing'"},
        {"code a\n exit.i\nend\nlines a 0\n", 4, "pairs of bytecode offset"},
        {"code a\n exit.i\nend\nlines a 0 -1\n", 4, "bad source position"},
        {"code a\n exit.i\nend\nsource a \"x\"\nsource a \"y\"\n", 5, "given twice"},
        {"code a\n exit.i\nend\nsource a\nx\n", 4, "source without its 'end'"},
        {"code a\n exit.i\nend\nsource a x\n", 4, "a quoted text or the text's lines"},
        {"code a\n exit.i\nend\nsource a \"x\\0y\"\n", 4, "0 byte"},
        {"code a\n .line 1\n exit.i\nend\n", 2, "needs a source"},
        {"code a\n .line 0\n exit.i\nend\n", 2, "bad source line"},
        {"code a\n .line 3\n exit.i\nend\nsource a \"one\\ntwo\"\n", 2, "has 2 lines, not 3"},
        {"code a\n .line 1\n exit.i\nend\nsource a \"x\"\nlines a 0 0\n", 6, "both 'lines' and '.line'"},
        {"code a\n exit.i\n exit.i\nend\nlines a 4 0 0 1\n", 5, "ascending offset order"},
        {"code a\n exit.i\nend\ncode b in a at 0\n .line 1\nend\n", 5, "no code of its own"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> game, companion;
        std::vector<GameBuilderError> errors;
        EXPECT_FALSE(GameBuilder_Build(c.text, game, errors, &companion)) << c.text;
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_EQ(errors[0].line, c.line) << c.text << errors[0].message;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << c.text << errors[0].message;
        EXPECT_TRUE(game.empty());
        EXPECT_TRUE(companion.empty());
    }
}

const char* const kGameBuilderCompanionRoundTrips[] = {
    // Block sources, one with a trailing newline, one empty, lines split
    // over several statements.
    "code main\n  push.i.i 1\n  popz.i\n  exit.i\nend\n"
    "code other\n  exit.i\nend\n"
    "lines main 0 0 4 2 8 4 8 4 8 4 8 4 8 4 8 4 8 5 8 6\n"
    "source main\nx\ny\nz\n\nend\n"
    "source other\nend\n",
    // A source with a line that reads "end" is dumped quoted; a text that
    // is blank lines and tabs stays as it is.
    "code a\n  exit.i\nend\ncode b\n  exit.i\nend\n"
    "source a \"begin\\n  end  \\nafter\"\n"
    "source b \"\\t\\n \\r\\n\"\n"
    "lines b\n",
    // Older format, a table with no source.
    "header\n  version 14\nend\ncode a\n  exit.i\nend\nlines a 0 100\n",
};

TEST(GameBuilderCompanionTest, RoundTripsThroughTheDump)
{
    for (const char* text : kGameBuilderCompanionRoundTrips) {
        Built b = GameBuilderCompanionBuild(text);
        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_DumpWithCompanion(b.game.data(), b.game.size(), b.companion.data(),
                                                  b.companion.size(), dumped, error))
            << text << "\n" << error;
        Built again = GameBuilderCompanionBuild(dumped);
        EXPECT_EQ(again.game, b.game) << dumped;
        EXPECT_EQ(again.companion, b.companion) << dumped;
    }
}

TEST(GameBuilderCompanionTest, DamagedCompanionsAreRefusedByTheDump)
{
    Built b = GameBuilderCompanionBuild(kGameBuilderCompanionRoundTrips[0]);
    std::string text, error;
    // A chunk the text has no statement for.
    std::vector<uint8_t> extra = b.companion;
    extra.insert(extra.end(), {'I', 'N', 'S', 'T', 4, 0, 0, 0, 0, 0, 0, 0});
    const uint32_t size = static_cast<uint32_t>(extra.size() - 8);
    memcpy(extra.data() + 4, &size, 4);
    EXPECT_FALSE(GameBuilder_DumpWithCompanion(b.game.data(), b.game.size(), extra.data(), extra.size(), text, error));
    EXPECT_NE(error.find("INST"), std::string::npos) << error;
    EXPECT_TRUE(text.empty());
    // Every truncation, and every byte changed three ways: refused or dumped
    // to a text that builds the same bytes, never a read outside.
    for (size_t n = 0; n < b.companion.size(); ++n)
        EXPECT_FALSE(GameBuilder_DumpWithCompanion(b.game.data(), b.game.size(), b.companion.data(), n, text, error))
            << n;
    for (size_t i = 0; i < b.companion.size(); ++i) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(b.companion[i] ^ 0x40)}) {
            std::vector<uint8_t> f = b.companion;
            f[i] = v;
            if (GameBuilder_DumpWithCompanion(b.game.data(), b.game.size(), f.data(), f.size(), text, error)) {
                Built again = GameBuilderCompanionBuild(text);
                EXPECT_EQ(again.companion, f) << i;
            }
        }
    }
}

class GameBuilderCompanionToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kiln-companion-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int Run(const std::string& arguments) const
    {
        std::string command =
            std::string(GAMEBUILDER_PATH) + " " + arguments + " >" + Path("out") + " 2>" + Path("err");
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::filesystem::path dir_;
};

TEST_F(GameBuilderCompanionToolTest, WritesAndDumpsTheCompanionBesideTheGame)
{
    Write(Path("game.txt"), kGameBuilderCompanionRoundTrips[0]);
    ASSERT_EQ(Run("build " + Path("game.txt") + " " + Path("game.unx")), 0) << Read(Path("err"));
    Built b = GameBuilderCompanionBuild(kGameBuilderCompanionRoundTrips[0]);
    std::string companion = Read(Path("game.vxdebug"));
    EXPECT_EQ(std::vector<uint8_t>(companion.begin(), companion.end()), b.companion);

    ASSERT_EQ(Run("dump " + Path("game.unx") + " " + Path("back.txt")), 0) << Read(Path("err"));
    EXPECT_NE(Read(Path("back.txt")).find("source main\nx\ny\nz\n\nend\n"), std::string::npos);

    // A damaged companion makes the dump fail with its reason.
    std::ofstream(Path("game.vxdebug"), std::ios::binary) << "FORM";
    EXPECT_EQ(Run("dump " + Path("game.unx")), 1);
    EXPECT_NE(Read(Path("err")).find("debug companion"), std::string::npos) << Read(Path("err"));

    // A game without debug statements gets no companion.
    Write(Path("plain.txt"), "code a\n  exit.i\nend\n");
    ASSERT_EQ(Run("build " + Path("plain.txt") + " " + Path("plain.unx")), 0) << Read(Path("err"));
    EXPECT_FALSE(std::filesystem::exists(Path("plain.vxdebug")));
}

}  // namespace

// The debug companion: a companion built by the game builder feeds the code
// entries their line tables and sources; damaged companions are refused or
// answer null, never read outside their bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/MemoryManager.h"
#include "shell/Runner_DebugInfo.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_SourceLines.h"

namespace {

// Three code entries give the indices the tests rely on: 0 (main) has .line marks and a two-line
// source, 1 (other) has neither, and 2 (third) has only a quoted one-line source.
const char* kDebugInfoGame =
    "code main\n"
    "  .line 1\n"
    "  push.i.i 7\n"
    "  .line 2\n"
    "  push.i.i 0\n"
    "  div.i.i\n"
    "  ret.i\n"
    "end\n"
    "code other\n"
    "  exit.i\n"
    "end\n"
    "code third\n"
    "  exit.i\n"
    "end\n"
    "source main\n"
    "x = 7\n"
    "y = x div 0\n"
    "end\n"
    "source third \"only a source\"\n";

// Reads a native-order word through memcpy, so the offset need not be aligned; the caller must
// keep at + 4 within the vector.
uint32_t DebugInfoU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
}

void DebugInfoPut(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }

// Payload offset of a chunk (0 when absent).
size_t ChunkAt(const std::vector<uint8_t>& f, const char* tag)
{
    // Chunks start after the 8-byte file header (magic, then the size field at offset 4); each is
    // a 4-byte tag and a 4-byte length before its payload, so the first payload sits at 16 and the
    // walk steps 8 + length. The loop stops once fewer than 8 bytes remain.
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + DebugInfoU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    // No payload can start at 0, so 0 works as the not-found answer.
    return 0;
}

// Each test gets a freshly built game and companion. Loading a companion installs the code debug
// hooks, so the hooks in place before the test are kept and restored afterwards.
class DebugInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<GameBuilderError> errors;
        // The fourth argument asks the builder for the companion image next to the game image.
        ASSERT_TRUE(GameBuilder_Build(kDebugInfoGame, game_, errors, &companion_))
            << (errors.empty() ? "" : errors[0].message);
        ASSERT_FALSE(companion_.empty());
        // Saved before any load in the test replaces the hooks.
        saved_ = g_CodeDebugInfo;
    }
    void TearDown() override
    {
        DebugInfo_Unload();
        g_CodeDebugInfo = saved_;
        // The first test points g_CodeChunk into game_, which dies with the fixture, so it is
        // reset here.
        g_CodeChunk = VMCodeChunk{};
    }

    // Loads without the chunk log on the test's output.
    static bool Quiet(const std::vector<uint8_t>& image)
    {
        // Swallows the "Process Chunk" lines; Finish hands back the captured text.
        CaptureStdout capture;
        bool ok = DebugInfo_Load(image.data(), image.size());
        capture.Finish();
        return ok;
    }

    // Every lookup of every index, reading each answer whole.
    static void TouchEverything()
    {
        // The range -2..5 covers negative indices and indices past the three entries, as well as
        // the real ones.
        for (int32_t i = -2; i < 6; ++i) {
            if (const uint8_t* table = DebugInfo_GetLineTable(i)) {
                uint32_t words;
                // The table's first word counts the words after it.
                memcpy(&words, table, 4);
                // The reads are volatile so they are not dropped, and a sanitizer build sees every
                // byte the table claims to own.
                volatile uint8_t last = 0;
                for (uint32_t w = 0; w < words; ++w)
                    last = table[4 + 4 * size_t(w) + 3];
                (void)last;
            }
            if (const char* text = DebugInfo_GetSourceText(i))
                (void)strlen(text);
        }
    }

    std::vector<uint8_t> game_, companion_;
    VMCodeDebugInfo saved_;
};

TEST_F(DebugInfoTest, BuiltCompanionFeedsTheCodeEntries)
{
    CaptureStdout capture;
    ASSERT_TRUE(DebugInfo_Load(companion_.data(), companion_.size()));
    std::string log = capture.Finish();
    EXPECT_NE(log.find("Process Chunk: DBGI   "), std::string::npos) << log;
    EXPECT_NE(log.find("Process Chunk: SCPT   "), std::string::npos) << log;
    // The loader keeps the whole companion, not only the chunks it uses.
    EXPECT_EQ(DebugInfo_ImageSize(), companion_.size());

    // main: records {0, 0} and {4, 6} (line 2 starts after "x = 7\n").
    const uint8_t* table = DebugInfo_GetLineTable(0);
    ASSERT_NE(table, nullptr);
    // The word count is 4, then two records of two words each; the second pair's 6 is the source
    // offset just past "x = 7\n".
    const uint32_t expected[] = {4, 0, 0, 4, 6};
    for (int k = 0; k < 5; ++k) {
        uint32_t w;
        memcpy(&w, table + 4 * k, 4);
        EXPECT_EQ(w, expected[k]) << k;
    }
    EXPECT_STREQ(DebugInfo_GetSourceText(0), "x = 7\ny = x div 0");
    EXPECT_EQ(DebugInfo_GetLineTable(1), nullptr);
    EXPECT_EQ(DebugInfo_GetSourceText(1), nullptr);
    EXPECT_EQ(DebugInfo_GetLineTable(2), nullptr);
    EXPECT_STREQ(DebugInfo_GetSourceText(2), "only a source");
    for (int32_t i : {-1, 3, 1000}) {
        EXPECT_EQ(DebugInfo_GetLineTable(i), nullptr) << i;
        EXPECT_EQ(DebugInfo_GetSourceText(i), nullptr) << i;
    }

    // Code entries built from the game take them through the hooks.
    size_t code = ChunkAt(game_, "CODE");
    ASSERT_NE(code, 0u);
    g_CodeChunk.file = game_.data();
    g_CodeChunk.fileSize = game_.size();
    // The CODE payload holds the entry count, then the table of entry offsets that CCode reads
    // from.
    g_CodeChunk.offsets = game_.data() + code + 4;
    g_CodeChunk.count = static_cast<int32_t>(DebugInfoU32(game_, code));
    g_CodeChunk.newFormat = true;
    CCode main(0, 0);
    CCode other(1, 0);
    ASSERT_NE(main.m_pLineInfo, nullptr);
    // 16 bytes is the four record words of main's table.
    EXPECT_EQ(main.m_pLineInfo->m_size, 16);
    EXPECT_STREQ(main.GetSourceText(), "x = 7\ny = x div 0");
    EXPECT_EQ(other.m_pLineInfo, nullptr);
    EXPECT_EQ(other.GetSourceText(), nullptr);
    SourceLineInfo where{};
    ASSERT_TRUE(SourceLines_Lookup(main.m_pLineInfo, main.m_pSourceCopy, 8, &where));
    EXPECT_EQ(where.line, 2);
    EXPECT_STREQ(where.text, "y = x div 0");
}

TEST_F(DebugInfoTest, CompanionIsFoundBesideTheGameFile)
{
    // The companion path swaps everything after the path's last '.' for "vxdebug". With no dot
    // there is no companion, and the builder's path must agree with the runner's.
    const struct {
        const char* game;
        const char* companion;  // null: none
    } cases[] = {
        {"assets/game.unx", "assets/game.vxdebug"},
        {"game.win.unx", "game.win.vxdebug"},
        // The last '.' of the whole path, as the runner has it.
        {"dir.v2/game", "dir.vxdebug"},
        {"game", nullptr},
    };
    for (const auto& c : cases) {
        char* path = DebugInfo_CompanionPath(c.game);
        if (c.companion == nullptr) {
            EXPECT_EQ(path, nullptr) << c.game;
        } else {
            ASSERT_NE(path, nullptr) << c.game;
            EXPECT_STREQ(path, c.companion);
            EXPECT_EQ(GameBuilder_CompanionPath(c.game), c.companion) << c.game;
        }
        // The path comes from the runner's allocator, so it goes back through KILN_FREE.
        if (path != nullptr)
            KILN_FREE(path);
    }

    char dir[] = "/tmp/kiln-debuginfo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string gamePath = std::string(dir) + "/game.unx";
    EXPECT_FALSE(DebugInfo_ReadCompanion(gamePath.c_str()));  // no companion yet
    {
        std::ofstream out(std::string(dir) + "/game.vxdebug", std::ios::binary);
        out.write(reinterpret_cast<const char*>(companion_.data()), static_cast<std::streamsize>(companion_.size()));
    }
    CaptureStdout capture;
    EXPECT_TRUE(DebugInfo_ReadCompanion(gamePath.c_str()));
    capture.Finish();
    EXPECT_STREQ(DebugInfo_GetSourceText(0), "x = 7\ny = x div 0");
    // The loaded companion installed the hooks.
    EXPECT_EQ(g_CodeDebugInfo.sourceText(2), DebugInfo_GetSourceText(2));
    DebugInfo_Unload();
    EXPECT_EQ(DebugInfo_GetSourceText(0), nullptr);
    EXPECT_EQ(DebugInfo_Image(), nullptr);
    unlink((std::string(dir) + "/game.vxdebug").c_str());
    rmdir(dir);
}

TEST_F(DebugInfoTest, MalformedCompanionsAreRefused)
{
    const size_t dbgi = ChunkAt(companion_, "DBGI");
    const size_t scpt = ChunkAt(companion_, "SCPT");
    ASSERT_NE(dbgi, 0u);
    ASSERT_NE(scpt, 0u);
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& f, size_t dbgi, size_t scpt);
    };
    // The "size field" case makes the header size disagree with the real length, and the "chunk
    // runs past the end" case rewrites DBGI's own length word just before its payload.
    const Case cases[] = {
        {"size field", [](std::vector<uint8_t>& f, size_t, size_t) { DebugInfoPut(f, 4, DebugInfoU32(f, 4) + 4); }},
        {"magic", [](std::vector<uint8_t>& f, size_t, size_t) { f[0] = 'X'; }},
        {"chunk runs past the end", [](std::vector<uint8_t>& f, size_t d, size_t) { DebugInfoPut(f, d - 4, 0x7FFFFFF0u); }},
        {"DBGI code count", [](std::vector<uint8_t>& f, size_t d, size_t) { DebugInfoPut(f, d, 0x40000000u); }},
        {"DBGI record count", [](std::vector<uint8_t>& f, size_t d, size_t) {
             // DBGI holds a code count, one record number per code, then the record count this
             // case inflates.
             DebugInfoPut(f, d + 4 + 4 * DebugInfoU32(f, d), 0xFFFFFFFFu);
         }},
        {"SCPT count", [](std::vector<uint8_t>& f, size_t, size_t s) { DebugInfoPut(f, s, 0x3FFFFFFFu); }},
        {"half a chunk header at the end", [](std::vector<uint8_t>& f, size_t, size_t) {
             // The header size is made to match again, so only the truncated chunk header is left
             // for the walk to reject.
             f.insert(f.end(), {'I', 'N', 'S', 'T'});
             DebugInfoPut(f, 4, static_cast<uint32_t>(f.size() - 8));
         }},
        {"INST without its count", [](std::vector<uint8_t>& f, size_t, size_t) {
             // The chunk claims 2 payload bytes and has them, which is too few for INST's 4-byte
             // count.
             f.insert(f.end(), {'I', 'N', 'S', 'T', 2, 0, 0, 0, 1, 0});
             DebugInfoPut(f, 4, static_cast<uint32_t>(f.size() - 8));
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = companion_;
        c.damage(f, dbgi, scpt);
        EXPECT_FALSE(Quiet(f)) << c.name;
        // A refused image leaves nothing behind: no kept copy and no lookups.
        EXPECT_EQ(DebugInfo_Image(), nullptr) << c.name;
        EXPECT_EQ(DebugInfo_GetLineTable(0), nullptr) << c.name;
        EXPECT_EQ(DebugInfo_GetSourceText(0), nullptr) << c.name;
    }
    // Too short for a header, and every truncation (with the size field made
    // to match, so the chunk walk itself meets the cut).
    EXPECT_FALSE(DebugInfo_Load(companion_.data(), 7));
    EXPECT_FALSE(DebugInfo_Load(nullptr, 0));
    // Each prefix of at least a header's length gets a matching size field, so the cut is met
    // inside the chunk walk. Any prefix that still loads must answer every lookup within its own
    // bytes.
    for (size_t n = 8; n < companion_.size(); ++n) {
        std::vector<uint8_t> f(companion_.begin(), companion_.begin() + static_cast<std::ptrdiff_t>(n));
        DebugInfoPut(f, 4, static_cast<uint32_t>(n - 8));
        if (Quiet(f))
            TouchEverything();
    }
}

TEST_F(DebugInfoTest, OffsetsOutsideTheImageAnswerNull)
{
    const size_t dbgi = ChunkAt(companion_, "DBGI");
    const size_t scpt = ChunkAt(companion_, "SCPT");
    const uint32_t n = DebugInfoU32(companion_, dbgi);
    // This skips the code count, the n record numbers and the record count to reach the table of
    // record offsets.
    const size_t recordOffsets = dbgi + 4 + 4 * n + 4;
    const uint32_t record = DebugInfoU32(companion_, recordOffsets);
    // SCPT's first cell offset; the cell's first word is the text offset that the text cases
    // overwrite.
    const uint32_t cell = DebugInfoU32(companion_, scpt + 4);
    const uint32_t size = static_cast<uint32_t>(companion_.size());
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        bool lineTable;  // which lookup of code index 0 must answer null
    };
    // With, for example, 40 bytes after the record, 36 bytes follow its count word, which fits 9
    // words. Setting the count to 10 needs 4 bytes past the end.
    const Case cases[] = {
        {"record number negative", dbgi + 4, 0xFFFFFFFEu, true},
        {"record number beyond the table", dbgi + 4, 7, true},
        {"record offset 0", recordOffsets, 0, true},
        {"record offset at the end", recordOffsets, size - 2, true},
        {"record offset far away", recordOffsets, 0xFFFFFFF0u, true},
        {"record word count too large", record, 0x40000000u, true},
        {"record one word too long", record, (size - record - 4) / 4 + 1, true},
        {"cell 0", scpt + 4, 0, false},
        {"cell outside", scpt + 4, size, false},
        {"cell across the end", scpt + 4, size - 3, false},
        {"text offset 0", cell, 0, false},
        {"text offset outside", cell, size, false},
        {"text offset far away", cell, 0x80000000u, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = companion_;
        DebugInfoPut(f, c.at, c.value);
        // These images load; each damage is caught only by the lookup that uses it, and the other
        // lookup of entry 0 keeps working.
        ASSERT_TRUE(Quiet(f)) << c.name;
        if (c.lineTable) {
            EXPECT_EQ(DebugInfo_GetLineTable(0), nullptr) << c.name;
            EXPECT_NE(DebugInfo_GetSourceText(0), nullptr) << c.name;
        } else {
            EXPECT_EQ(DebugInfo_GetSourceText(0), nullptr) << c.name;
            EXPECT_NE(DebugInfo_GetLineTable(0), nullptr) << c.name;
        }
    }
    // A text that runs to the last byte still ends inside the kept copy.
    // (The last text is "only a source", its 0 and two bytes of padding.)
    std::vector<uint8_t> f = companion_;
    // This overwrites the text's terminator and its two padding bytes, so the file holds no 0
    // after the text. The kept copy still ends the string, giving "zzz" at its end.
    for (size_t k = f.size() - 3; k < f.size(); ++k)
        f[k] = 'z';
    ASSERT_TRUE(Quiet(f));
    EXPECT_STREQ(DebugInfo_GetSourceText(2), "only a sourcezzz");

    // Every byte changed three ways: loads or refusals, never a read outside.
    for (size_t i = 0; i < companion_.size(); ++i) {
        // The three values are 0, all ones, and the byte with its top bit flipped.
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(companion_[i] ^ 0x80)}) {
            std::vector<uint8_t> g = companion_;
            g[i] = v;
            if (Quiet(g))
                TouchEverything();
        }
    }
}

}  // namespace

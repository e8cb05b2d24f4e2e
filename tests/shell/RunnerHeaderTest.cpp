// The loader's chunk table and the header by version: where each version
// keeps its fields and its room order, GEN7 as a header only in the header
// pass, KLEN and FEAT kept, chunks of modules not built kept by tag, every
// count and offset checked against the file; "options.ini" keys; the
// project name that may name the save area.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "shell/IO_Main.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/RunnerTestSupport.h"
#include "vm/GameFileTestSupport.h"
#include "world/World.h"

namespace {

using game_test::Put;
using game_test::U32;

void RunnerHeaderShow(RValue&, CInstance*, CInstance*, int, RValue*) {}

// Fixture for tests that load a built game file. Each Load must be matched by an Unload before the
// next Load. TearDown also clears inAWindow, which the version test turns on.
class RunnerHeaderTest : public runner_test::RunnerPassTest {
protected:
    void TearDown() override
    {
        World_End();
        g_KilnSettings.inAWindow = false;
        RunnerPassTest::TearDown();
    }

    // Builds the game file from builder text. A failed build is reported as a non-fatal failure
    // with the first error's message, and whatever bytes were produced are still returned.
    std::vector<uint8_t> Make(const std::string& text)
    {
        std::vector<uint8_t> f;
        std::vector<GameBuilderError> errors;
        EXPECT_TRUE(GameBuilder_Build(text, f, errors)) << (errors.empty() ? "" : errors[0].message);
        return f;
    }
    // Exit status is set to -1 first, so a test can tell whether the load itself set it, for
    // example to 1 on a damaged field. The log of every pass collects in output_.
    bool Load(std::vector<uint8_t>& f)
    {
        ResetErrorState();
        ExitStatus() = -1;
        return LoadPasses(f, "kiln_test_show", RunnerHeaderShow, &output_);
    }
    // Tears the loaded game down in this order: world, scripts, game, variable tables. Global
    // roots are released only when a global object exists.
    void Unload()
    {
        World_End();
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
        if (g_pGlobalObject != nullptr)
            GC_ReleaseGlobalRoots();
    }
    std::string output_;
};

TEST_F(RunnerHeaderTest, EveryVersionKeepsItsFieldsWhereItsLayoutSays)
{
    // Indexed by version. Versions 0 to 7 keep the room count at byte 44 of the header, 8 and 9 at
    // 100, and later versions further on. Entry 15 is not reached by this loop, which stops at 14.
    const uint32_t roomAt[16] = {44, 44, 44, 44, 44, 44, 44, 44, 100, 100, 104, 112, 120, 124, 128, 128};
    g_KilnSettings.inAWindow = true;
    for (int v = 0; v <= 14; ++v) {
        SCOPED_TRACE(v);
        // Fields are added only from the version that carries them, so each older layout is built
        // without them.
        std::string text = "header\n version " + std::to_string(v) + "\n name \"demo\"\n game_id 77\n rooms 5 6\n";
        if (v >= 8)
            text += " major 1\n window 640 360 3\n";
        if (v >= 10)
            text += " display \"Demo\"\n";
        if (v >= 12)
            text += " features 0x0200000000000001\n";
        if (v >= 14)
            text += " port 7000\n";
        text += "end\n";
        std::vector<uint8_t> f = Make(text);
        ASSERT_TRUE(Load(f)) << output_;
        const WadHeader& h = Runner_Header();
        EXPECT_EQ(h.version, v);
        EXPECT_EQ(h.roomCountOffset, roomAt[v]);
        // "rooms 5 6" gives a count of 2. Each entry takes 4 bytes, so bytes 4 to 7 of the list
        // hold the second room, 6.
        ASSERT_EQ(h.roomCount, 2u);
        EXPECT_EQ(U32(std::vector<uint8_t>(h.roomList, h.roomList + 8), 4), 6u);
        EXPECT_EQ(h.projectName, "demo");
        EXPECT_EQ(h.configName, "Default");
        EXPECT_EQ(h.gameId, 77u);
        EXPECT_EQ(h.hasDisplayName, v >= 10);
        // A version without a features word reads as all ones, and one without a port falls back
        // to 6502.
        EXPECT_EQ(h.optionWord, v >= 12 ? 0x0200000000000001ull : ~0ull);
        EXPECT_EQ(h.debuggerPort, v >= 14 ? 7000u : 6502u);
        // "-inawindow" takes full screen (bit 0) away.
        EXPECT_EQ(h.windowFlags, v >= 8 ? 2u : 2u);
        // Versions below 8 have no window line, so the width is 800.
        EXPECT_EQ(h.windowWidth, v >= 8 ? 640u : 800u);
        EXPECT_FALSE(h.layered);
        Unload();
    }
}

TEST_F(RunnerHeaderTest, TheGameSpeedFollowsTheRoomOrderInTheLayeredFormat)
{
    // In versions 14 and 15 the speed is read after the room order, and it also sets the run
    // timer's frame rate.
    for (int v : {14, 15}) {
        std::vector<uint8_t> f = Make("header\n version " + std::to_string(v) + "\n major 2\n rooms 1 2 3\n speed 30\nend\n");
        ASSERT_TRUE(Load(f)) << output_;
        EXPECT_TRUE(Runner_Header().hasGameSpeed);
        EXPECT_FLOAT_EQ(Runner_Header().gameSpeed, 30.0f);
        EXPECT_EQ(g_RunGameSpeed.fps, 30.0);
        Unload();
    }
    // The run timer is global, so it is reset to keep 30 fps out of later tests.
    g_RunGameSpeed = GameSpeedTimer{};
}

TEST_F(RunnerHeaderTest, TheChunkTableReadsKeepsAndLogs)
{
    // GEN7 heads the file. One game-end script is declared. The three features include an empty
    // one in the middle. LANG has four bytes, TMLN has none, and ABCD and NINE are chunks the
    // loader does not handle.
    std::vector<uint8_t> f = Make("header\n tag GEN7\n version 15\nend\n"
                                  "code init\n push.i 1\n popz.i\n exit.i\nend\n"
                                  "gameend init\nfeature \"alpha\"\nfeature-empty\nfeature \"beta\"\n"
                                  "chunk LANG 1 2 3 4\nchunk ABCD 9\nchunk TMLN\nchunk NINE 1\n");
    ASSERT_TRUE(Load(f)) << output_;
    // GEN7 is a header in the header pass and unknown in the chunk pass.
    EXPECT_NE(output_.find("Get Header Information\n"), std::string::npos);
    EXPECT_NE(output_.find("unknown Chunk GEN7:"), std::string::npos) << output_;
    // The number is the tag read as a little-endian word: bytes 0x41 0x42 0x43 0x44 give
    // 0x44434241, which is 1145258561.
    EXPECT_NE(output_.find("unknown Chunk ABCD:1145258561\n"), std::string::npos);
    // NINE gets its own message instead of the unknown-chunk line.
    EXPECT_NE(output_.find("Nine-slice resource type not handled yet\n"), std::string::npos);
    // A zero-size chunk is logged and skipped.
    EXPECT_NE(output_.find("Process Chunk: TMLN   0  (0.00MB)\n"), std::string::npos);
    EXPECT_EQ(output_.find("unknown Chunk TMLN"), std::string::npos);
    const uint8_t* list = nullptr;
    ASSERT_EQ(Runner_GameEndScripts(&list), 1);
    ASSERT_EQ(Runner_FeatureCount(), 3);
    EXPECT_STREQ(Runner_Feature(0), "alpha");
    // The empty feature still counts toward the three but reads back as nullptr.
    EXPECT_EQ(Runner_Feature(1), nullptr);
    EXPECT_TRUE(Runner_FeatureFind("beta"));
    EXPECT_FALSE(Runner_FeatureFind("gamma"));
    uint32_t size = 0;
    // LANG is kept whole under its tag, four bytes ending in 4. A zero-size chunk is not kept at
    // all.
    const uint8_t* kept = Runner_KeptChunk(WadTag("LANG"), &size);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(kept[3], 4);
    EXPECT_EQ(Runner_KeptChunk(WadTag("TMLN"), &size), nullptr);
    Unload();
}

// Each damaged field ends the load with a clear message and status 1.
TEST_F(RunnerHeaderTest, CountsAndOffsetsAreCheckedAgainstTheFile)
{
    const std::string game = "header\n version 15\n name \"demo\"\n display \"D\"\n rooms 1\nend\n"
                             "code init\n push.i 1\n popz.i\n exit.i\nend\ngameend init\nfeature \"alpha\"\n";
    // Walks the chunk list from byte 8. Each chunk is an 8-byte tag-and-size head followed by its
    // body. Returns where the named tag's body starts, or 0 when no chunk has that tag.
    auto at = [](std::vector<uint8_t>& f, const char* tag) {
        for (size_t p = 8; p + 8 <= f.size(); p += 8 + U32(f, p + 4))
            if (memcmp(&f[p], tag, 4) == 0)
                return p + 8;
        return size_t(0);
    };
    struct Case {
        const char* name;
        const char* tag;
        size_t offset;
        uint32_t value;
        const char* message;
    } cases[] = {
        {"room count", "GEN8", 128, 1000, "room order of 1000 rooms does not fit"},
        {"project name", "GEN8", 40, 0xFFFFFF00u, "project name (file offset"},
        {"display name", "GEN8", 100, 0xFFFFFF00u, "display name (file offset"},
        {"KLEN count", "KLEN", 0, 99, "cannot hold 99 code indices"},
        {"FEAT offset", "FEAT", 4, 0x7FFFFFF0u, "Feature name 0 (file offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = Make(game);
        Put(f, at(f, c.tag) + c.offset, c.value);
        EXPECT_FALSE(Load(f));
        EXPECT_EQ(ExitStatus(), 1);
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        Unload();
    }
    // A header too short for the speed after its room order.
    std::vector<uint8_t> f = Make("header\n version 15\n major 2\n rooms 1\nend\n");
    const size_t gen8 = at(f, "GEN8");
    // At 4 bytes per room, ten rooms run 40 bytes past the count, beyond the end of this small
    // header.
    Put(f, gen8 + 128, 10);  // ten rooms: the speed would lie past the chunk
    EXPECT_FALSE(Load(f));
    EXPECT_EQ(ExitStatus(), 1);
    Unload();
}

// The header's project name names the save area only when it is plain.
TEST_F(RunnerHeaderTest, AnUnsafeProjectNameGivesNoSaveArea)
{
    const std::string home = ::testing::TempDir() + "kiln_home_XXXXXX";
    std::string dir = home;
    // mkdtemp replaces the trailing XXXXXX in place, so it is given the string's writable buffer.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const char* saved = getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    // HOME is pointed at the temporary directory, so a save area, if one is made, lands inside it.
    setenv("HOME", dir.c_str(), 1);
    for (const char* name : {"../../escape", ".", "..", " ", ".config", "a/b", "", "demo"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> f = Make(std::string("header\n version 15\n name \"") + name + "\"\nend\n");
        ASSERT_TRUE(Load(f)) << output_;
        const std::string area = GetSaveDirectory();
        // A plain name keeps the root's layout that saved games rely on.
        EXPECT_EQ(area, std::string(name) == "demo" ? dir + "/.config/demo//" : "");
        Unload();
        // The root is reset so the next name is looked up afresh rather than reusing this one.
        SaveArea_ResetRoot();
    }
    // The previous HOME is put back only when there was one.
    if (saved != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(RunnerProjectName, OnlyAPlainNameNamesTheSaveArea)
{
    // These cases reject any ".." even inside a name ("x..y"), a leading dot, separators of either
    // kind, control bytes, and names of only dots and spaces.
    for (const char* bad : {"", "a/b", "a\\b", "..", "x..y", "tab\there", "\x7f", ".", ".config", " ", "   ",
                            ". .", " .", ".hidden game"})
        EXPECT_FALSE(Runner_ProjectNameIsSafe(bad)) << bad;
    // A single inner or trailing dot, a leading space before other text, and UTF-8 letters are all
    // accepted.
    for (const char* good : {"demo", "My Game 2", "caf\xc3\xa9", "a.b", "demo.", " demo", "autostart"})
        EXPECT_TRUE(Runner_ProjectNameIsSafe(good)) << good;
}

TEST(RunnerOptionsIni, KeysAreReadAsThePartsSay)
{
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"True", true}, {"False", false}, {"1", true}, {"0", false}, {"7", true}, {"true", false}};
    for (const BoolCase& c : bools)
        EXPECT_EQ(RunnerOptions_Bool(c.text, !c.value), c.value) << c.text;

    struct IpCase {
        const char* ini;
        int32_t newDebugger;
        const char* host;
        int32_t port;
    } ips[] = {{"[Linux]\nNewDebugger=0\ndebugIP=10.0.0.2\n", 0, "10.0.0.2", 0},
               {"[Linux]\nNewDebugger=0\ndebugIP=10.0.0.2:6510\n", 1, "10.0.0.2", 6510}};
    for (const IpCase& c : ips) {
        IniFile ini;
        ini.Init();
        ASSERT_TRUE(ini.OpenFromString(c.ini));
        RunnerOptions o;
        RunnerOptions_Read(ini, &o);
        ini.Destroy();
        EXPECT_EQ(o.newDebugger, c.newDebugger) << c.ini;
        EXPECT_EQ(o.debugHost, c.host);
        EXPECT_EQ(o.debugPort, c.port);
    }

    IniFile ini;
    ini.Init();
    ASSERT_TRUE(ini.OpenFromString("[Linux]\nDisplayName=Window Title\nDebug=1\nOrientPortrait=False\n"
                                   "[Extra]\nPreGraphicsInitFile=liba.so|libb.so\n"
                                   "[IPAD_OPTIONS]\nCLICK_ON_TAP=True\n"));
    RunnerOptions o;
    RunnerOptions_Read(ini, &o);
    ini.Destroy();
    EXPECT_EQ(o.displayName, "Window Title");
    EXPECT_EQ(o.debug, 1);
    EXPECT_FALSE(o.orient[2]);
    // Only orient[2] is named by the file, and orient[0] keeps its true default.
    EXPECT_TRUE(o.orient[0]);
    EXPECT_EQ(o.preGraphicsFile, "liba.so|libb.so");
    // No argument key is given, so the argument stays empty while the file list keeps its "|"
    // unsplit.
    EXPECT_EQ(o.preGraphicsArg, "");
    EXPECT_TRUE(o.clickOnTap);
}

// The file the start-up loads gives the input module its options before
// the runner's keys are read.
TEST(RunnerOptionsIni, TheFileGivesTheInputOptions)
{
    // The process id in the name keeps parallel test runs from sharing one file.
    const std::string path = ::testing::TempDir() + "options_" + std::to_string(getpid()) + ".ini";
    std::ofstream(path) << "[IPAD_OPTIONS]\nCLICK_ON_TAP=1\n[Linux]\nDebug=0\n";
    // The click-on-tap setting is global, so it is cleared before and after the test.
    g_IOClickOnTap = 0;
    RunnerOptions o;
    EXPECT_TRUE(RunnerOptions_Load(path.c_str(), &o));
    EXPECT_EQ(g_IOClickOnTap, 1);
    EXPECT_TRUE(o.clickOnTap);
    std::filesystem::remove(path);
    g_IOClickOnTap = 0;
}

TEST(RunnerOptionsIni, AMissingFileReadsNothing)
{
    RunnerOptions o;
    // A file that cannot be opened returns false and leaves the options as they were.
    EXPECT_FALSE(RunnerOptions_Load("/nonexistent/dir/options.ini", &o));
    EXPECT_FALSE(o.hasDisplayName);
}

} // namespace

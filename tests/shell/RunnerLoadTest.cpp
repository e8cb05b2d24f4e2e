// The game data file's container and the two loader passes: damaged
// containers are refused with a clear message, zero-size and unknown chunks
// are stepped over, and a game made by the game builder runs its global
// script after both passes, in both code layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assets/Font_Main.h"
#include "GameBuilder.h"
#include "script/Code_GC.h"
#include "script/ScriptTestSupport.h"
#include "shell/Runner_Load.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/GameFileTestSupport.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

using script_test::ScriptTest;

using game_test::Build;
using game_test::Put;
using game_test::U32;


// File offset of the first record with the tag.
size_t RunnerLoadRecordOf(const std::vector<uint8_t>& f, const char* tag)
{
    // Records start at 8, after the container's own tag and size, and each spans an 8-byte head
    // plus the payload size at offset 4, so a record at 8 with size 12 puts the next at 28; the
    // loop stops once fewer than 8 bytes remain.
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + U32(f, at + 4))
        if (memcmp(&f[at], tag, 4) == 0)
            return at;
    // A missing tag records a non-fatal failure, and the function returns 0 so the test can go on.
    ADD_FAILURE() << "no chunk " << tag;
    return 0;
}

// Inserts a chunk record at a file offset and keeps the size field right.
void InsertChunk(std::vector<uint8_t>& f, size_t at, const char* tag, const std::vector<uint8_t>& payload)
{
    // The record is laid out as tag, then payload size, then payload.
    std::vector<uint8_t> record(8);
    memcpy(record.data(), tag, 4);
    Put(record, 4, static_cast<uint32_t>(payload.size()));
    record.insert(record.end(), payload.begin(), payload.end());
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), record.begin(), record.end());
    // The container size at offset 4 counts everything after the first 8 bytes, so it must grow
    // with each insert: a 100-byte file given a 4-byte payload at its end becomes 112 bytes with
    // size 104.
    Put(f, 4, static_cast<uint32_t>(f.size() - 8));
}

// A function-local static, because Show is a plain static callback with no object to hold it;
// SetUp and each loop pass clear it.
std::vector<std::string>& Shown()
{
    static std::vector<std::string> lines;
    return lines;
}

class RunnerLoadTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        Shown().clear();
    }

    // Registers Show under the name the game code calls with call.i, between the two passes.
    bool LoadBoth(std::vector<uint8_t>& f, std::string* output) { return LoadPasses(f, "kiln_test_show", Show, output); }

    static void Show(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        // A call without arguments still records an entry, so the number of calls stays checked.
        Shown().push_back(argc > 0 ? TextOf(args[0]) : "");
    }
};

// String 0 is "unused", which puts "hello" at index 1; main shows "hello", stores 41 in a global,
// reads it back and shows it, so Shown should end as {"hello", "41"}.
const char* const kRunnerLoadGame =
    "strings\n"
    "    \"unused\"\n"
    "end\n"
    "code main\n"
    "    push.s \"hello\"\n"
    "    conv.s.v\n"
    "    call.i kiln_test_show 1\n"
    "    push.i 41\n"
    "    pop.v.i global $counter$\n"
    "    push.v global $counter$\n"
    "    call.i kiln_test_show 1\n"
    "    exit.i\n"
    "end\n"
    "script main main\n"
    "global main\n";

TEST_F(RunnerLoadTest, BuiltGameRunsAfterBothPasses)
{
    for (const char* version : {"17", "13"}) {
        SCOPED_TRACE(version);
        std::vector<uint8_t> f = Build(std::string("header\n version ") + version + "\n major 2\nend\n" + kRunnerLoadGame);
        std::string output;
        ASSERT_TRUE(LoadBoth(f, &output)) << output;
        for (const char* line : {"Get Header Information\n", "InitKSLFunctions\n", "Code_Load()\n", "ID_STRG\n",
                                 "VARI_Load()\n", "Process Chunk: FUNC   "})
            EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
        EXPECT_EQ(Runner_Header().version, std::stoi(version));
        EXPECT_EQ(Runner_Header().majorVersion, 2u);
        // "unused", "hello", then the names the chunks refer to.
        ASSERT_GE(Runner_StringCount(), 2);
        EXPECT_STREQ(Runner_StringText(1), "hello");
        // An index equal to the count is one past the last string and gives nullptr, as -1 does.
        EXPECT_EQ(Runner_StringText(Runner_StringCount()), nullptr);
        EXPECT_EQ(Runner_StringText(-1), nullptr);
        const uint8_t* list = nullptr;
        ASSERT_EQ(Runner_GlobalScripts(&list), 1);
        // The single global-script entry is code index 0, which is main.
        EXPECT_EQ(U32(std::vector<uint8_t>(list, list + 4), 0), 0u);
        ASSERT_NE(g_pGlobalObject, nullptr);
        // The chunk pass started the font rasteriser (once for the process).
        EXPECT_TRUE(Font_FreeTypeStarted());

        // Running the global script here is what fills Shown.
        ASSERT_TRUE(Script_Prepare());
        EXPECT_EQ(Shown(), (std::vector<std::string>{"hello", "41"}));
        // Everything the load built is freed before the next version, so that version loads onto
        // empty state.
        Script_Free();
        Runner_UnloadGame();
        EXPECT_EQ(g_CodeChunk.file, nullptr);
        EXPECT_EQ(Runner_StringText(1), nullptr);
        Variable_FreeTables();
        GC_ReleaseGlobalRoots();
        Shown().clear();
    }
}

struct ContainerCase {
    const char* name;
    void (*apply)(std::vector<uint8_t>& f);
    bool loads;           // both passes succeed
    // Exit status -1 means the load asked for no exit.
    int exitStatus;       // -1: no exit asked for
    const char* message;  // part of the console text
};

const ContainerCase kContainers[] = {
    {"bad magic", [](auto& f) { memcpy(f.data(), "FROM", 4); }, false, 1, "Not a game data file"},
    {"byte-reversed magic", [](auto& f) { memcpy(f.data(), "MROF", 4); }, true, -1, "Code_Load()"},
    {"size field too large", [](auto& f) { Put(f, 4, uint32_t(f.size())); }, false, -1, ""},
    {"truncated chunk header",
     [](auto& f) {
         // Four stray bytes after the last record are too short for a chunk head, while the
         // container size is kept right, so only the chunk walk meets them.
         f.insert(f.end(), {'J', 'U', 'N', 'K'});
         Put(f, 4, uint32_t(f.size() - 8));
     },
     false, 1, "runs past the end of the file"},
    {"chunk payload past the end", [](auto& f) { Put(f, RunnerLoadRecordOf(f, "FUNC") + 4, 100); }, false, 1,
     "The chunk record at file offset"},
    // Read by the header pass, an empty CODE chunk would be refused.
    {"zero-size chunk skipped", [](auto& f) { InsertChunk(f, f.size(), "CODE", {}); }, true, -1,
     "Process Chunk: CODE   0  (0.00MB)\n"},
    {"chunk before the header", [](auto& f) { memcpy(&f[RunnerLoadRecordOf(f, "GEN8")], "XXXX", 4); }, false, 1,
     "The CODE chunk comes before the header chunk"},
    {"short header", [](auto& f) { InsertChunk(f, 8, "GEN8", {0, 15, 0, 0}); }, false, 1,
     "The header chunk of version 15 needs 132 bytes, it has 4"},
    {"unknown chunk logged", [](auto& f) { InsertChunk(f, f.size(), "ABCD", {1, 2, 3, 4}); }, true, -1,
     "unknown Chunk ABCD:1145258561\n"},
    {"nine-slice chunk", [](auto& f) { InsertChunk(f, f.size(), "NINE", {1, 2, 3, 4}); }, true, -1,
     "Nine-slice resource type not handled yet\n"},
    {"string outside the file", [](auto& f) { Put(f, RunnerLoadRecordOf(f, "STRG") + 12, 0xFFFFFFF0u); }, false, 1,
     "String 0 (file offset 4294967280) does not lie inside the file"},
    {"string without its end",
     [](auto& f) {
         // Writes 0x10000 at the first string's own file offset, so the data there claims far more
         // bytes than follow; only the start of the message is checked.
         const uint32_t record = U32(f, RunnerLoadRecordOf(f, "STRG") + 12);
         Put(f, record, 0x10000);
     },
     false, 1, "String 0 (file offset"},
    {"GLOB count too large", [](auto& f) { Put(f, RunnerLoadRecordOf(f, "GLOB") + 8, 1000); }, false, 1,
     "The GLOB chunk of 8 bytes cannot hold 1000 code indices"},
    {"script outside the file", [](auto& f) { Put(f, RunnerLoadRecordOf(f, "SCPT") + 12, 0xFFFFFFF0u); }, false, 1,
     "Error on load\n"},
};

TEST_F(RunnerLoadTest, ContainerFaults)
{
    for (const ContainerCase& c : kContainers) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = Build(std::string("header\n version 15\nend\n") + kRunnerLoadGame);
        c.apply(f);
        // The copy's capacity equals its size, so any read past the file leaves the allocation,
        // where a sanitizer can see it.
        std::vector<uint8_t> exact(f);  // a read past the file is a read past the buffer
        exact.shrink_to_fit();
        std::string output;
        EXPECT_EQ(LoadBoth(exact, &output), c.loads) << output;
        EXPECT_EQ(ExitStatus(), c.exitStatus);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        Script_Free();
        Runner_UnloadGame();
        Variable_FreeTables();
        // Only a load that got far enough leaves global roots to release.
        if (g_pGlobalObject != nullptr)
            GC_ReleaseGlobalRoots();
        ResetErrorState();
        // Each case starts from the fixture's "no exit asked for" state.
        ExitStatus() = -1;
    }
}

TEST_F(RunnerLoadTest, SizeMismatchRaisesTheExactError)
{
    std::vector<uint8_t> f = Build(std::string("header\n version 15\nend\n") + kRunnerLoadGame);
    // The size field claims 4 more bytes than the file holds.
    Put(f, 4, uint32_t(f.size() - 8 + 4));
    std::string output;
    {
        CaptureStdout capture;
        // The passes are called directly and no built-in is registered; the chunk pass runs even
        // though the header pass failed.
        EXPECT_FALSE(Game_LoadHeader(f.data(), f.size()));
        // The chunk pass reads no chunk of such a file and fails the load.
        EXPECT_FALSE(Game_LoadChunks(f.data(), f.size()));
        output = capture.Finish();
    }
    // szFORM is the value of the size field, f.size() - 8 + 4, shown beside the real file size.
    const std::string want = "Error attempting to load wad file with unexpected size " + std::to_string(f.size()) +
                             " szFORM " + std::to_string(f.size() - 4) + "\n";
    EXPECT_NE(output.find(want), std::string::npos) << output;
    EXPECT_EQ(output.find("Process Chunk"), std::string::npos);
    EXPECT_EQ(ExitStatus(), 1);
}

} // namespace

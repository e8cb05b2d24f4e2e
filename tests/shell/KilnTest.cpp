// The start-up unit in the test process: the command line (joining, token
// scanning, switches, resets, the restart line), the order of the init and
// shutdown lists, the allocation-failure callback, the debug server step and
// the list of what is not built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "script/Code_Error.h"
#include "shell/Gamepad.h"
#include "shell/Kiln.h"
#include "shell/Runner_Builtins.h"
#include "shell/Runner_Load.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "vm/VM_Exec.h"

namespace {

// Reads back every token of the last ParseCommandLine through the count and index accessors,
// giving a vector that EXPECT_EQ can compare and print as a whole.
std::vector<std::string> Parameters()
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < Kiln_ParameterCount(); ++i)
        out.push_back(Kiln_Parameter(i));
    return out;
}

// Takes the arguments by value so data() can hand out writable char* pointers into strings that
// stay alive until Kiln_JoinArguments returns.
std::string Join(std::vector<std::string> args)
{
    // Kiln_JoinArguments receives a fixed program name as argv[0], as a real process would, and
    // the expected lines show that it never appears in the joined text. The const_cast only adapts
    // the literal to the char* array the function takes.
    std::vector<char*> argv{const_cast<char*>("kiln-runner")};
    for (std::string& a : args)
        argv.push_back(a.data());
    return Kiln_JoinArguments(static_cast<int>(argv.size()), argv.data());
}

// Every test starts from the settings a fresh process has and leaves them so.
class KilnCommandLine : public ::testing::Test {
protected:
    void SetUp() override { g_KilnSettings = KilnSettings{}; }
    void TearDown() override
    {
        // Restores everything a parse can change. A null parse empties the parameter list, and the
        // log outputs and the globals set by -noerrors, -headless and -trace are put back by hand
        // because a fresh KilnSettings does not cover them.
        g_KilnSettings = KilnSettings{};
        ParseCommandLine(nullptr);
        LogSettings_SetDebugOutput(nullptr);
        LogSettings_SetOutput(nullptr);
        ErrorDialogsEnabled = 1;
        NoDialogs = 0;
        Headless = 0;
        TraceEnabled = 0;
    }
};

// The expected lines keep exact spacing. An argument with a blank or tab is quoted, and a trailing
// blank follows the last argument when the user gave -game. When the user gave none, " -game
// game.unx" is appended with no trailing blank.
TEST_F(KilnCommandLine, JoinedLineAndTheDefaultGame)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
        std::vector<std::string> parameters;
    } cases[] = {
        {"no arguments", {}, "-game game.unx", {"-game", "game.unx"}},
        {"blank quoted", {"-game", "my game.unx"}, "-game \"my game.unx\" ", {"-game", "my game.unx"}},
        {"tab quoted", {"a\tb"}, "\"a\tb\" -game game.unx", {"a\tb", "-game", "game.unx"}},
        {"the user's -game wins", {"-game", "other.unx"}, "-game other.unx ", {"-game", "other.unx"}},
        {"other switches keep the default", {"-headless"}, "-headless -game game.unx",
         {"-headless", "-game", "game.unx"}},
    };
    for (const Case& c : cases) {
        const std::string line = Join(c.args);
        EXPECT_EQ(line, c.line) << c.name;
        ParseCommandLine(line.c_str());
        EXPECT_EQ(Parameters(), c.parameters) << c.name;
    }
    // The game name is taken from the -game token after its quotes are removed, so the blank
    // survives.
    ParseCommandLine(Join({"-game", "my game.unx"}).c_str());
    EXPECT_EQ(g_KilnSettings.gameName, "my game.unx");
}

// The cases show the token rules. Bytes 1 to 32 end a token, while bytes of 128 and above are
// ordinary characters. A double quote opens or closes a region without ending the token, so a"b
// c"d gives one token, "ab cd". A pair of quotes with nothing between gives an empty token.
TEST_F(KilnCommandLine, TokenScanning)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"control bytes separate", std::string("a\x01" "b\x1f" "c\n d\re"), {"a", "b", "c", "d", "e"}},
        {"bytes of 128 and above do not", "\xc3\xa9t\xc3\xa9 \x80\xff", {"\xc3\xa9t\xc3\xa9", "\x80\xff"}},
        {"quotes join and vanish", "a\"b c\"d", {"ab cd"}},
        {"an empty quoted token counts", "x \"\" y", {"x", "", "y"}},
        {"empty text", "", {}},
        {"only separators", " \t\n ", {}},
    };
    for (const Case& c : cases) {
        ParseCommandLine(c.text.c_str());
        EXPECT_EQ(Parameters(), c.tokens) << c.name;
    }
}

// Any arguments without double quotes come back from the joined line as
// they were, one parameter each; any bytes at all parse without harm.
TEST_F(KilnCommandLine, ArgumentsSurviveTheJoinedLine)
{
    // An empty argument must come back as "" and one holding a newline must be quoted, since a
    // newline would otherwise split it in two.
    EXPECT_EQ(Join({"", "a\nb"}), "\"\" \"a\nb\" -game game.unx");
    // The fixed seed makes the 300 rounds the same on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(25);
    // The alphabet mixes separators, control bytes, DEL and high bytes. It has neither a double
    // quote nor '-', so no argument can be "-game" and the default game is always appended.
    const std::string alphabet = std::string("ab. \t\n\r\x01\x1f\x7f\x80\xc3\xa9\xff");
    for (int round = 0; round < 300; ++round) {
        // Each round uses 0 to 5 arguments of 0 to 7 bytes each.
        std::vector<std::string> args(random() % 6);
        for (std::string& arg : args) {
            const size_t length = random() % 8;
            for (size_t i = 0; i < length; ++i)
                arg += alphabet[random() % alphabet.size()];
        }
        ParseCommandLine(Join(args).c_str());
        std::vector<std::string> expected = args;
        expected.insert(expected.end(), {"-game", "game.unx"});
        ASSERT_EQ(Parameters(), expected) << "round " << round;

        std::string raw;
        // The raw line has 0 to 63 bytes, each from 1 to 255, so no NUL cuts c_str() short. Its
        // parse checks nothing beyond finishing without harm.
        for (size_t i = random() % 64; i > 0; --i)
            raw += static_cast<char>(1 + random() % 255);
        ParseCommandLine(raw.c_str());
    }
}

// There are 500 tokens, then "-game" and the 20000-byte name, 502 in all, on a line longer than
// 8192 bytes. Kiln_Parameter(502) is one past the end and must return nullptr.
TEST_F(KilnCommandLine, NoFixedLimitsOnLengthOrCount)
{
    std::string line;
    for (int i = 0; i < 500; ++i)
        line += "t" + std::to_string(i) + " ";
    const std::string longName(20000, 'n');
    line += "-game " + longName;
    ASSERT_GT(line.size(), 8192u);
    ParseCommandLine(line.c_str());
    EXPECT_EQ(Kiln_ParameterCount(), 502);
    EXPECT_STREQ(Kiln_Parameter(499), "t499");
    EXPECT_EQ(g_KilnSettings.gameName, longName);
    EXPECT_EQ(Kiln_Parameter(502), nullptr);
}

// The cases show that order matters: -debug after -game leaves debug off and the overlay at 0.
// -debug alone gives overlay 2, and adding -audiodebug gives 0x12. With -record then -playback
// both flags are set and the last file named wins. -inawindow makes Kiln_WindowFlags clear bit 0x1
// (0x3 gives 0x2). The last -game wins.
TEST_F(KilnCommandLine, Switches)
{
    struct Case {
        const char* line;
        // The line is passed only so each failure message names its case.
        void (*check)(const char* line);
    } cases[] = {
        {"-debug -game a.unx",
         [](const char* l) {
             EXPECT_TRUE(g_KilnSettings.debug) << l;
             EXPECT_EQ(g_KilnSettings.debugOverlay, 2u) << l;
         }},
        {"-game a.unx -debug",
         [](const char* l) {
             EXPECT_FALSE(g_KilnSettings.debug) << l;
             EXPECT_EQ(g_KilnSettings.debugOverlay, 0u) << l;
         }},
        {"-debug -audiodebug", [](const char* l) { EXPECT_EQ(g_KilnSettings.debugOverlay, 0x12u) << l; }},
        {"-record a -playback b",
         [](const char* l) {
             EXPECT_TRUE(g_KilnSettings.record && g_KilnSettings.playback) << l;
             EXPECT_EQ(g_KilnSettings.recordFile, "b") << l;
         }},
        {"-profiledump f 600",
         [](const char* l) {
             EXPECT_EQ(Parameters(), (std::vector<std::string>{"-profiledump", "f", "600"})) << l;
             EXPECT_EQ(g_KilnSettings.profileDumpFile, "f") << l;
             EXPECT_EQ(g_KilnSettings.profileDumpSeconds, 600) << l;
         }},
        {"-inawindow",
         [](const char* l) {
             EXPECT_EQ(Kiln_WindowFlags(0x3), 0x2u) << l;
             EXPECT_EQ(Kiln_WindowFlags(0x2), 0x2u) << l;
         }},
        {"-game a.unx -game b.unx -exit c.unx",
         [](const char* l) {
             EXPECT_EQ(g_KilnSettings.gameName, "b.unx") << l;
             EXPECT_EQ(g_KilnSettings.exitName, "c.unx") << l;
         }},
        {"-debugoutput out.log -output two.log",
         [](const char* l) {
             EXPECT_TRUE(LogSettings.debugOutput) << l;
             EXPECT_STREQ(LogSettings.debugOutputFile, "out.log") << l;
             EXPECT_STREQ(LogSettings.outputFile, "two.log") << l;
             EXPECT_EQ(Kiln_StepConsole(), g_pConsole) << l;
         }},
        {"-headless -noerrors -trace -ext -oldexec -noaudio -steam -intel -networkdebug -sleepmargin 4",
         [](const char* l) {
             const KilnSettings& s = g_KilnSettings;
             EXPECT_TRUE(s.headless && Headless == 1 && NoDialogs == 1) << l;
             EXPECT_TRUE(s.noErrors && ErrorDialogsEnabled == 0) << l;
             EXPECT_EQ(TraceEnabled, 1) << l;
             EXPECT_TRUE(s.extensionCallsOff && !s.newerExecution && !s.audioAllowed) << l;
             EXPECT_TRUE(s.steam && s.intelClear && s.networkDebug) << l;
             EXPECT_EQ(s.sleepMargin, 4) << l;
         }},
        {"-dir d -vxdebugpath p -minidumpdir m -software -runTest",
         [](const char* l) {
             // The five switches and three values count as 8 parameters.
             EXPECT_EQ(Kiln_ParameterCount(), 8) << l;
             EXPECT_NE(g_KilnSettings.acceptedFlags, 0u) << l;
         }},
    };
    for (const Case& c : cases) {
        // The fixture's SetUp runs once per TEST_F, so each case resets by hand to start from a
        // fresh process's settings.
        TearDown();
        SetUp();
        ParseCommandLine(c.line);
        c.check(c.line);
    }
}

// The second parse drops the per-run switches: debug, overlay, extension calls, record, playback,
// old execution, no-audio and in-a-window. Headless, the sleep margin, steam and the record file
// name are kept, even though the record flag itself is cleared.
TEST_F(KilnCommandLine, ASecondParseResetsOnlyItsSettings)
{
    ParseCommandLine("-debug -audiodebug -ext -record r -oldexec -noaudio -inawindow -headless -sleepmargin 3 "
                     "-steam -game a.unx");
    ParseCommandLine("-game \"b.unx\"");
    const KilnSettings& s = g_KilnSettings;
    EXPECT_FALSE(s.debug);
    EXPECT_EQ(s.debugOverlay, 0u);
    EXPECT_FALSE(s.extensionCallsOff);
    EXPECT_FALSE(s.record || s.playback);
    EXPECT_TRUE(s.newerExecution);
    EXPECT_TRUE(s.audioAllowed);
    EXPECT_FALSE(s.inAWindow);
    EXPECT_EQ(Parameters(), (std::vector<std::string>{"-game", "b.unx"}));
    // Kept across the restart.
    EXPECT_TRUE(s.headless);
    EXPECT_EQ(s.sleepMargin, 3);
    EXPECT_TRUE(s.steam);
    EXPECT_EQ(s.recordFile, "r");
    // A null line only resets.
    ParseCommandLine(nullptr);
    EXPECT_EQ(Kiln_ParameterCount(), 0);
}

TEST_F(KilnCommandLine, TheRestartLineNamesOnlyTheNextGame)
{
    // Sequence: store the line, parse it, make the -exit name pending, then build the restart
    // line. That line holds only -game and the quoted pending name, and parsing it yields the
    // unquoted name.
    Kiln_SetCommandLine("-game a.unx -exit \"my b.unx\"");
    ParseCommandLine(Kiln_CommandLine().c_str());
    Kiln_SetPendingGame(g_KilnSettings.exitName);
    EXPECT_TRUE(BuildRestartCommandLine());
    EXPECT_EQ(Kiln_CommandLine(), "-game \"my b.unx\"");
    ParseCommandLine(Kiln_CommandLine().c_str());
    EXPECT_EQ(Parameters(), (std::vector<std::string>{"-game", "my b.unx"}));
    EXPECT_EQ(g_KilnSettings.gameName, "my b.unx");
    // Nothing pending: the line stays.
    BuildRestartCommandLine();
    EXPECT_EQ(Kiln_CommandLine(), "-game \"my b.unx\"");
    // Clears the stored line so later tests do not inherit it.
    Kiln_SetCommandLine("");
}

// ---- the lists ----------------------------------------------------------------------------

std::vector<std::string>& Recorded()
{
    // A static list shared by every test of the fixture; SetUp empties it before each one.
    static std::vector<std::string> rows;
    return rows;
}

void Record(KilnList list, const KilnRow& row)
{
    // Each row is recorded as "<list name>: <row text>", the form the expected vector uses.
    Recorded().push_back(std::string(Kiln_ListName(list)) + ": " + row.text);
}

class KilnLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        // InitModules and the tests replace the allocation-failure callback and the script error
        // hooks, so both are saved here. TearDown unhooks Record first and then restores them.
        savedCallback_ = MemoryManager_GetFailureCallback();
        savedErrorHooks_ = g_ScriptErrorHooks;
        Recorded().clear();
        g_KilnRowHook = Record;
    }
    void TearDown() override
    {
        g_KilnRowHook = nullptr;
        MemoryManager_SetFailureCallback(savedCallback_);
        g_ScriptErrorHooks = savedErrorHooks_;
    }
    MemoryFailureCallback savedCallback_ = nullptr;
    ScriptErrorHooks savedErrorHooks_;
};

TEST_F(KilnLists, InitAndShutdownRunInTheirFixedOrder)
{
    CaptureStdout quiet;
    EXPECT_TRUE(InitModules());
    // The compiled-in images are registered by the init list.
    EXPECT_EQ(BuiltinImage_Count(), 18);
    EXPECT_NE(BuiltinImage_GetData(15), nullptr);
    // Runs the shutdown list, so Recorded() holds the init rows followed by the shutdown rows.
    EndGameModules();
    quiet.Finish();
    const std::vector<std::string> expected = {
        "init: allocation-failure callback: raise the text as a script error",
        "init: built-in image table (BuiltinImage_Init)",
        "init: timing base and CRC-32 table",
        "init: two platform hooks (empty on Linux)",
        "init: circle tables of the primitive drawer (24 steps)",
        "init: texture table flags and its 32 stage slots",
        "init: particle tables",
        "init: game-state start values",
        "init: built-in variable table",
        "init: path table",
        "init: ten high-score entries",
        "init: object-change and depth-change lists of the active-list update",
        "init: camera built-ins and camera manager",
        "init: platform message pump (empty on Linux)",
        "shutdown: gestures",
        "shutdown: empty hook",
        "shutdown: all sockets",
        "shutdown: sequence instances",
        "shutdown: save the high scores when changed",
        "shutdown: empty hook",
        "shutdown: built-in function table",
        "shutdown: end hooks of the code and variable modules (empty)",
        "shutdown: motion-planning grids",
        "shutdown: room definitions, drawn-frame counter 0",
        "shutdown: all instances",
        "shutdown: persistent-instance lists",
        "shutdown: object event lists and objects",
        "shutdown: empty hook",
        "shutdown: particle types and systems",
        "shutdown: empty hook",
        "shutdown: sprites",
        "shutdown: empty platform hook",
        "shutdown: vertex formats",
        "shutdown: graphics device",
        "shutdown: backgrounds",
        "shutdown: texture table",
        "shutdown: scripts and the instance-variable slots",
        "shutdown: fonts",
        "shutdown: text drawing state",
        "shutdown: file slots of the file built-ins",
        "shutdown: timelines",
        "shutdown: audio engine and sound records (they point into the game image)",
        "shutdown: loaded game image and debug companion",
        "shutdown: profiler",
        "shutdown: graphics core end",
        "shutdown: window graphics handle",
        "shutdown: HTTP transport",
        "shutdown: debugger shutdown hook (empty)",
        "shutdown: all buffers",
        "shutdown: collector disposal, data structures, full collection, collector tables",
    };
    // Comparing the whole vector fixes the number of rows and their exact order, not only their
    // presence.
    EXPECT_EQ(Recorded(), expected);
}

// Thrown from the exitProcess hook so an error path that would end the process unwinds back into
// the test instead.
struct ProcessExit {
    int status;
};

TEST_F(KilnLists, FromInitModulesOnAnExhaustedAllocationIsAScriptError)
{
    // Clearing the callback first proves that InitModules is what installs it.
    MemoryManager_SetFailureCallback(nullptr);
    CaptureStdout capture;
    InitModules();
    EXPECT_EQ(MemoryManager_GetFailureCallback(), &MemoryFailure_RaiseRuntimeError);
    // Before the code tables exist the error is reported as a script error
    // (it may end the run).
    g_ScriptErrorHooks.exitProcess = [](int status) { throw ProcessExit{status}; };
    // 2^62 bytes cannot be granted, which forces the failure path. The printed message must carry
    // this exact byte count.
    const size_t huge = size_t(1) << 62;
    try {
        // Wrapped in try because the script error may reach exitProcess, which now throws.
        KILN_ALLOC(huge, false);
    } catch (const ProcessExit&) {
    }
    const std::string out = capture.Finish();
    ASSERT_NE(g_pLastError, nullptr);
    EXPECT_NE(std::string(RefString_Text(g_pLastError)).find("Memory allocation failed"), std::string::npos);
    EXPECT_NE(out.find("Memory allocation failed: Attempting to allocate " + std::to_string(huge) + " bytes"),
              std::string::npos)
        << out;
    // Clears the error and game-ending flags the failure set, so later tests do not start in a
    // failed game.
    g_ErrorOccurred = false;
    g_GameEnding = false;
}

TEST_F(KilnLists, TheRegistrationFamiliesAreTwentyOneRowsLoggedInOrder)
{
    Gamepad_Shutdown();  // pads an earlier test left
    // With a debug output set, the registration labels are printed to the console.
    LogSettings_SetDebugOutput("/dev/null");
    CaptureStdout capture;
    RegisterAllFunctions();
    const std::string out = capture.Finish();
    LogSettings_SetDebugOutput(nullptr);
    // Releases the built-in function table so the second registration below starts from nothing.
    FreeBuiltins();
    // The gamepad step starts the gamepad layer, whose lines are console
    // output whatever the debug output.
    const std::string gamepads = "GAMEPAD: Initialising Linux support\nAttempting to set gamepadcount to 32\n";
    // The labels are joined by "..", the gamepad layer's lines fall straight after "Gamepad..",
    // and the output ends with "Fini" and a newline.
    EXPECT_EQ(out, "HighScore..Game..Math..Graphic..Action..File..Resource..Interaction..3D..Particle..Misc..Time.."
                   "DS..Sound..Physics..Gamepad.." + gamepads + "Buffers..Networking..Shaders..Vexel..Multiplayer..Fini\n");
    // The row hook sees one row per registration family.
    EXPECT_EQ(Recorded().size(), 21u);
    // Without "-debugoutput" the labels are discarded.
    CaptureStdout quiet;
    RegisterAllFunctions();
    // This second run prints only the gamepad count line, followed by the gamepad layer's lines.
    EXPECT_EQ(quiet.Finish(), "Attempting to set gamepadcount to 0\n" + gamepads);
    FreeBuiltins();
}

// The README's list of what is not built is exactly the seam rows, in the
// order the lists print them.
TEST(KilnSeams, TheListOfWhatIsNotBuiltMatchesTheReadme)
{
    char* text = nullptr;
    size_t size = 0;
    // open_memstream gathers everything Kiln_PrintSeams writes. The buffer and size are valid only
    // after fclose, and the buffer must be freed afterwards.
    FILE* out = open_memstream(&text, &size);
    Kiln_PrintSeams(out);
    fclose(out);
    const std::string seams(text, size);
    free(text);
    // KILN_README_PATH is a macro that names the README to search.
    std::ifstream file(KILN_README_PATH);
    std::stringstream readme;
    readme << file.rdbuf();
    // Every step runs its module: no stand-in is left, and the README says so.
    EXPECT_EQ(seams, "");
    EXPECT_NE(readme.str().find("`Kiln_PrintSeams` (`src/shell/Kiln.cpp`), which names each step left\nas a stand-in, prints nothing"),
              std::string::npos);
}

// ---- the debug server step ------------------------------------------------------------------

struct ServerCall {
    std::string address;
    int port = 0;
    int calls = 0;
};
// Records the arguments and number of calls seen by the fake open hook; SetUp resets it for each
// test.
ServerCall g_server;

class KilnDebugServer : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        dir_ = ::testing::TempDir() + "kiln_debugserver_XXXXXX";
        // mkdtemp replaces the XXXXXX suffix in place, so it needs the string's writable buffer.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        ASSERT_TRUE(getcwd(cwd_, sizeof cwd_) != nullptr);
        // Works inside the temporary directory so the relative game.unx and options.ini, and the
        // bundle root "./", all point there.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        Bundle_SetRoot("./");
        g_server = ServerCall{};
        g_KilnDebugServer.open = [](const char* address, int port) {
            g_server.address = address;
            g_server.port = port;
            ++g_server.calls;
            // Returning false makes the server open fail, which the step reports as
            // "[DbgServer]Failed".
            return false;
        };
    }
    void TearDown() override
    {
        g_KilnDebugServer = KilnDebugServerHooks{};
        GameRunning = 0;
        ErrorDialogsEnabled = 1;
        g_KilnSettings = KilnSettings{};
        Bundle_SetRoot(nullptr);
        // Returns to the saved directory before removing the temporary one. The error_code
        // overload keeps a failed removal from throwing.
        EXPECT_EQ(chdir(cwd_), 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        FreeBuiltins();
        RunnerPassTest::TearDown();
    }

    // Writes the game, then runs InitGame's rows from RunnerLoadGame to the
    // debug server step; the console text.
    std::string Run(const std::string& header, const char* options)
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        // Builds a game file from the given header plus a minimal init script that pushes 1 and
        // pops it.
        EXPECT_TRUE(GameBuilder_Build(header + "code init\n push.i 1\n popz.i\nend\n", file, errors));
        std::ofstream("game.unx", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        // options.ini is written only when the test supplies it, so without it the bundle has no
        // options file.
        if (options != nullptr)
            std::ofstream("options.ini") << options;
        g_KilnSettings.gameName = "game.unx";
        int32_t count = 0;
        const KilnRow* rows = Kiln_Rows(KilnList::InitGame, &count);
        CaptureStdout capture;
        bool from = false;
        for (int32_t i = 0; i < count; ++i) {
            const std::string text = rows[i].text;
            // rfind at position 0 is a prefix test. from turns true at the first row starting with
            // "RunnerLoadGame" and stays true from then on.
            from = from || text.rfind("RunnerLoadGame", 0) == 0;
            // Rows before the load and the window and graphics rows are skipped; each row that
            // runs must succeed.
            if (!from || text == "Create Window" || text == "Init Graphics")
                continue;
            EXPECT_TRUE(rows[i].run()) << text;
            // Stopping after the debug server row means no later row of the list runs.
            if (text == "debug server")
                break;
        }
        return capture.Finish();
    }

    std::string dir_;
    char cwd_[4096] = {};
};

TEST_F(KilnDebugServer, ALayeredGameListensOnLoopbackAndTheSeamFails)
{
    const std::string out = Run("header\n major 2\n port 6510\nend\n", nullptr);
    EXPECT_EQ(g_server.calls, 1);
    EXPECT_EQ(g_server.address, "127.0.0.1");
    EXPECT_EQ(g_server.port, 6510);
    EXPECT_NE(out.find("Start debug server2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[DbgServer]Failed\n"), std::string::npos) << out;
}

TEST_F(KilnDebugServer, TheBundlesOptionsNameAnotherAddress)
{
    // debugIP in the [Linux] section supplies the address; only the host part is passed as the
    // address.
    Run("header\n major 1\nend\n", "[Linux]\ndebugIP=192.168.1.20:6600\n");
    EXPECT_EQ(g_server.calls, 1);
    EXPECT_EQ(g_server.address, "192.168.1.20");
}

TEST_F(KilnDebugServer, NoServerWithoutARequestOrWithTheDebuggerOff)
{
    // A major 1 header with no options file makes no request, so open is never called.
    Run("header\n major 1\nend\n", nullptr);
    EXPECT_EQ(g_server.calls, 0);
    // The header's debugger-off byte wins over the options.
    const std::string out = Run("header\n debug_off 1\n major 2\nend\n", "[Linux]\nNewDebugger=1\n");
    EXPECT_EQ(g_server.calls, 0);
    EXPECT_EQ(out.find("Start debug server2"), std::string::npos) << out;
}

// "-noerrors" outlasts the reset of the game options that loading runs.
TEST_F(KilnDebugServer, NoErrorsHoldsAfterTheGameIsLoadedAndPrepared)
{
    // The first Run loads and prepares the game. The test then sets -noerrors, reproduces the
    // options' reset, and expects LoadAndStartGame to turn dialogs off again and set GameRunning
    // to 1.
    Run("header\n debug_off 1\nend\n", nullptr);
    g_KilnSettings.noErrors = true;
    ErrorDialogsEnabled = 1;  // what the options' reset does
    CaptureStdout quiet;
    EXPECT_TRUE(LoadAndStartGame());
    quiet.Finish();
    EXPECT_EQ(ErrorDialogsEnabled, 0);
    EXPECT_EQ(GameRunning, 1);
}

} // namespace

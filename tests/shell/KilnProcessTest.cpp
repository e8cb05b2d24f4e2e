// The runner as a process: a copy of kiln-runner in a temporary directory
// runs games the game builder makes (their global scripts print through
// "$PRINT"), with the restart chain of "-exit", the step log of
// "-debugoutput", a game that cannot be prepared, and no game at all.
// Under the sanitizer build the runner is the sanitized one, so two passes in
// one process also show that nothing leaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::RunResult;
namespace fs = std::filesystem;

// A game whose global script prints the text and ends the game (its frames
// would run on otherwise).
std::string PrintingGame(const std::string& text, const std::string& header = "")
{
    return header + "code init\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" +
           " call.i game_end 0\n popz.v\nend\n" +
           "script init init\nglobal init\n";
}

using KilnProcess = process_test::RunnerProcess;

TEST_F(KilnProcess, ExitChainsOneGameAfterTheOther)
{
    Game("games/a.unx", PrintingGame("game a ran"));
    Game("games/b.unx", PrintingGame("game b ran"));
    const RunResult r = Run("-game ../games/a.unx -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"CommandLine: -game ../games/a.unx -exit b.unx \n", "game a ran\n",
                          "MemoryManager allocated:", "RunnerLoadGame: b.unx\n", "game b ran\n"});
    // One step long: b was started with its own line and ran once.
    EXPECT_EQ(r.out.find("game b ran", r.out.find("game b ran") + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RunnerLoadGame:", r.out.find("RunnerLoadGame: b.unx") + 1), std::string::npos);

    const RunResult alone = Run("-game ../games/a.unx");
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_EQ(alone.out.find("game b ran"), std::string::npos);
}

// A chained game starts with a fresh game's collector switches, whatever
// the game before it set: the first turns automatic collection off and sets
// a mark budget, and the next reads both back as their defaults.
TEST_F(KilnProcess, AChainedGameStartsWithTheCollectorsDefaults)
{
    const std::string show = " call.i show_debug_message 1\n popz.v\n";
    const std::string read = " call.i gc_is_enabled 0\n" + show +
                             " push.d 0\n conv.d.v\n call.i gc_get_target_frame_time 1\n" + show +
                             " call.i game_end 0\n popz.v\nend\nscript init init\nglobal init\n";
    Game("games/a.unx", "code init\n push.d 0\n conv.d.v\n call.i gc_enable 1\n popz.v\n"
                        " push.d 2500\n conv.d.v\n call.i gc_target_frame_time 1\n popz.v\n" + read);
    Game("games/b.unx", "code init\n" + read);
    const RunResult r = Run("-game ../games/a.unx -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"0\n", "2500\n", "RunnerLoadGame: b.unx\n", "1\n", "100\n"});
}

// Rooms are read by the chunk pass and freed by the shutdown list before the
// next game's pass reads its own.
TEST_F(KilnProcess, GamesWithRoomsLoadAndEndCleanly)
{
    const std::string rooms = "object a\nend\n"
                              "room first\n caption \"c\"\n code init\n flags 0x00030001\n"
                              " view 1 100 50 320 240 0 0 640 480 32 32 -1 -1 -1\n"
                              " instance 1 2 0 100001 init -1 1 1 1 0 0xFFFFFFFF 0\n"
                              " tile 0 0 1 0 0 16 16 100 10000001 1 1 0xFFFFFFFF\nend\n"
                              "room-empty\nroom third\n empty instances\nend\n";
    Game("games/a.unx", PrintingGame("rooms a ran", "header\n version 17\n rooms 0 2\nend\n") + rooms);
    Game("games/b.unx", PrintingGame("rooms b ran", "header\n version 17\n rooms 2 0\nend\n") + rooms);
    const RunResult r = Run("-game ../games/a.unx -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Process Chunk: ROOM", "rooms a ran\n", "RunnerLoadGame: b.unx\n",
                          "Process Chunk: ROOM", "rooms b ran\n"});
}

// Each game prints what it sees of the global "leak" and then sets it: the
// game that follows must not see the first one's globals.
TEST_F(KilnProcess, TheNextGameStartsFromCleanTables)
{
    const std::string game = "code init\n"
                             " push.s \"sees \"\n conv.s.v\n push.s \"leak\"\n conv.s.v\n"
                             " call.i variable_global_get 1\n call.i typeof 1\n add.v.v\n"
                             " push.s \"\\n\"\n conv.s.v\n add.v.v\n call.i $PRINT 1\n popz.v\n"
                             " push.d 1\n conv.d.v\n push.s \"leak\"\n conv.s.v\n"
                             " call.i variable_global_set 2\n popz.v\n call.i game_end 0\n popz.v\n"
                             "end\nscript init init\nglobal init\n";
    Game("games/a.unx", game);
    Game("games/b.unx", game);
    const RunResult r = Run("-game ../games/a.unx -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"RunnerLoadGame: a.unx\n", "sees undefined\n", "RunnerLoadGame: b.unx\n",
                          "sees undefined\n"});
}

TEST_F(KilnProcess, ABareNameIsTheBundleBesideTheExecutable)
{
    Game("bin/assets/game.unx", PrintingGame("the bundled game ran"));
    const RunResult r = Run("");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"CommandLine: -game game.unx\n", "RunnerLoadGame() - assets/game.unx\n",
                          "the bundled game ran\n"});
}

TEST_F(KilnProcess, NoGameEndsWithStatusOneAndAMessage)
{
    const RunResult r = Run("");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Unable to find game!!: game.unx"), std::string::npos) << r.out;
    // A game that cannot start names no successor.
    Game("games/b.unx", PrintingGame("game b ran"));
    const RunResult chained = Run("-game missing.unx -exit ../games/b.unx");
    EXPECT_EQ(chained.status, 1) << chained.out;
    EXPECT_EQ(chained.out.find("game b ran"), std::string::npos) << chained.out;
}

TEST_F(KilnProcess, DebugOutputShowsTheStartUpSteps)
{
    Game("games/a.unx", PrintingGame("game a ran"));
    const std::string log = dir_ + "/debug.log";
    const RunResult r = Run("-debugoutput '" + log + "' -game ../games/a.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Create Error Form\n", "Get Resolution\n", "HighScore..", "Game..", "Math..", "Graphic..",
                          "Action..", "File..", "Resource..", "Interaction..", "3D..", "Particle..", "Misc..",
                          "Time..", "DS..", "Sound..", "Physics..", "Gamepad..", "Buffers..", "Networking..",
                          "Shaders..", "Vexel..", "Multiplayer..", "Fini\n", "Create Window\n", "Init Graphics\n",
                          "IO Init\n", "Process Messages\n", "Splash!\n", "Start Frame\n", "Part Create Textures\n",
                          "Debug Init Remote Interface\n", "VM Init\n", "Create Load Form\n", "Do The Work\n",
                          "LoadGameData()\n", "PrepareGame()\n", "Script_Prepare() \n", "game a ran\n",
                          "TimeLine_Prepare() \n", "Object_Prepare() \n", "Room_Prepare() \n", "InitGraphics() \n",
                          "Finished PrepareGame() \n", "Run_Start\n"});
    std::stringstream file;
    file << std::ifstream(log).rdbuf();
    EXPECT_NE(file.str().find("Do The Work\n"), std::string::npos);

    const RunResult quiet = Run("-game ../games/a.unx");
    EXPECT_EQ(quiet.status, 0);
    for (const char* step : {"Create Error Form", "Get Resolution", "Create Window", "HighScore..", "Fini",
                             "Do The Work", "Script_Prepare()", "Finished PrepareGame()"})
        EXPECT_EQ(quiet.out.find(step), std::string::npos) << step;
}

// A game whose scripts cannot be prepared: its code chunks are dropped from
// the file, so its script (now naming its source text, as scripts without
// bytecode do) cannot be compiled.
TEST_F(KilnProcess, AGameWhoseScriptsFailRunsNothingAndEndsWithStatusOne)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(PrintingGame("never"), file, errors));
    std::vector<uint8_t> cut(file.begin(), file.begin() + 8);
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t(file[at + 7]) << 24;
        const std::string tag(reinterpret_cast<const char*>(&file[at]), 4);
        if (tag != "CODE" && tag != "FUNC" && tag != "VARI")
            cut.insert(cut.end(), file.begin() + at, file.begin() + at + 8 + size);
        at += 8 + size;
    }
    auto word = [&](size_t at) {
        return uint32_t(cut[at]) | uint32_t(cut[at + 1]) << 8 | uint32_t(cut[at + 2]) << 16 | uint32_t(cut[at + 3]) << 24;
    };
    for (size_t at = 8; at + 8 <= cut.size(); at += 8 + word(at + 4)) {
        if (std::string(reinterpret_cast<const char*>(&cut[at]), 4) == "SCPT") {
            const size_t entry = word(at + 12);  // the first entry: {name, text}
            for (int i = 0; i < 4; ++i)
                cut[entry + 4 + i] = cut[entry + i];
        }
    }
    const uint32_t rest = static_cast<uint32_t>(cut.size() - 8);
    for (int i = 0; i < 4; ++i)
        cut[4 + i] = static_cast<uint8_t>(rest >> (8 * i));
    std::ofstream(dir_ + "/games/broken.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
    Game("games/b.unx", PrintingGame("game b ran"));

    // Windowed, the failure's message box would wait for the player:
    // "-noerrors" shows none.
    for (const char* headless : {"-noerrors ", "-headless "}) {
        const RunResult r = Run(std::string(headless) + "-debugoutput /dev/null -game ../games/broken.unx -exit b.unx");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Failed to compile the scripts.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Run_Start"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("game b ran"), std::string::npos) << r.out;
        if (std::string(headless) == "-headless ") {
            EXPECT_EQ(r.out.find("ShowMessage:"), std::string::npos) << r.out;
        }
    }
}

// A game's frames run headless: its global script prints, its room places an
// instance of a logging object whose step events print, and its end step
// ends the game.
TEST_F(KilnProcess, FramesRunHeadlessUntilTheGameEnds)
{
    auto printing = [](const std::string& name, const std::string& text, const std::string& extra = "") {
        return "code " + name + "\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" + extra +
               " exit.i\nend\n";
    };
    Game("games/steps.unx", "header\n version 17\n rooms 0\nend\n" + printing("init", "made") +
                                printing("bs", "begin step") + printing("st", "step") +
                                printing("es", "end step", " call.i game_end 0\n popz.v\n") +
                                "script init init\nglobal init\n"
                                "object logger\n event 3 1 bs\n event 3 0 st\n event 3 2 es\nend\n"
                                "room r\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    std::ofstream(dir_ + "/games/options.ini") << "[Linux]\nDisplayName=Steps Shown\n";
    const RunResult r = Run("-game ../games/steps.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    // The options beside a game the runner was given are read.
    EXPECT_NE(r.out.find("INI DisplayName=Steps Shown\n"), std::string::npos) << r.out;
    ExpectInOrder(r.out, {"made\n", "Entering main loop.\n", "begin step\n", "step\n", "end step\n"});
    // One frame: the game ended at its end.
    EXPECT_EQ(r.out.find("begin step", r.out.find("end step")), std::string::npos) << r.out;
}

// The per-game values of the game preparation: in the layered format the
// options' draw colour becomes the draw colour (the older format keeps
// black) and the game-speed clock runs at the header's speed; the score
// and lives start at 0 and -1.
TEST_F(KilnProcess, GamePreparationSetsThePerGameValues)
{
    const std::string print = " call.i string 1\n call.i show_debug_message 1\n popz.v\n";
    const std::string create = "code made\n call.i draw_get_colour 0\n" + print +
                               " push.d 0\n conv.d.v\n call.i game_get_speed 1\n" + print +
                               " push.v builtin $score$\n" + print + " push.v builtin $lives$\n" + print +
                               " call.i game_end 0\n popz.v\n exit.i\nend\n";
    struct Case {
        const char* header;
        const char* room;
        const char* colour;
    } cases[] = {
        {" major 2\n speed 45\n last_instance 100001\n", " flags 0x00020000\n layer I 1 instances 0 0 0 0 0 1 1\n"
                                                         " layer_instances 100001\n", "255\n45\n0\n-1\n"},
        {"", "", "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Game("games/values.unx", std::string("header\n version 17\n rooms 0\n") + c.header + "end\n" +
                                     "options newer\n constant \"@@DrawColour\" \"0x0000FF\"\nend\n" + create +
                                     "object o\n event 0 0 made\nend\nroom r\n speed 30\n" + c.room +
                                     " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
        const RunResult r = Run("-headless -game ../games/values.unx");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.colour), std::string::npos) << r.out;
    }
}

// A large "options.ini" beside the game: 100,000 keys in one section and
// 50,000 sections, with the window title's section named at both ends. The
// runner starts (the parse is linear), the two "Linux" sections are one and
// the later title wins.
TEST_F(KilnProcess, LargeOptionsFileLoadsAtStartUp)
{
    Game("games/big.unx", PrintingGame("big ran"));
    std::string ini = "[Linux]\nDisplayName=First Title\n[Keys]\n";
    for (int i = 0; i < 100000; ++i)
        ini += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    for (int i = 0; i < 50000; ++i)
        ini += "[Section" + std::to_string(i) + "]\nkey=" + std::to_string(i) + "\n";
    ini += "[Linux]\nDisplayName=Last Title\n";
    std::ofstream(dir_ + "/games/options.ini") << ini;
    const RunResult r = Run("-game ../games/big.unx");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
    ExpectInOrder(r.out, {"INI DisplayName=Last Title\n", "big ran\n"});
    EXPECT_EQ(r.out.find("First Title"), std::string::npos);
}

// The frame tick's rows in a real run: the step event of the second frame
// sees fps_real and delta_time measured by the tick, and room_speed reads
// the header's game speed (the layered format runs on the game-speed clock).
TEST_F(KilnProcess, FrameTimingRowsInTheFrames)
{
    auto print = [](const std::string& text) {
        return " push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n";
    };
    const std::string step =
        "code st\n"
        " push.v builtin $fps_real$\n push.d 0\n conv.d.v\n set.v.v gt\n bf wait\n" + print("fps_real > 0") +
        " push.v self $delta_time$\n push.d 0\n conv.d.v\n set.v.v gt\n bf speed\n" + print("delta_time > 0") +
        "speed:\n push.v builtin $room_speed$\n call.i $PRINT 1\n popz.v\n" + print("") +
        " call.i game_end 0\n popz.v\n"
        "wait:\n exit.i\nend\n";
    Game("games/timing.unx", "header\n version 17\n speed 30\n rooms 0\nend\n" + step +
                             "object timer\n event 3 0 st\nend\n"
                             "room r\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-game ../games/timing.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Entering main loop.\n", "fps_real > 0\n", "delta_time > 0\n", "30\n"});
}

// Three rooms: the first room's start event asks for the second (applied
// right after the game's first room start, before the loop), the second's
// start asks for the third (applied at the end of the first frame, in the
// loop; its step event is held back while the change is pending), the
// third's start ends the game; the game end pass runs the last
// room's end and game end events.
TEST_F(KilnProcess, RoomsStartAndEndInOrderUntilTheGameEnds)
{
    auto printing = [](const std::string& name, const std::string& text, const std::string& extra = "") {
        return "code " + name + "\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" + extra +
               " exit.i\nend\n";
    };
    auto go = [](int room) {
        return " push.d " + std::to_string(room) + "\n conv.d.v\n call.i room_goto 1\n popz.v\n";
    };
    const std::string game =
        "header\n version 17\n rooms 0 1 2\nend\n" + printing("s1", "start one", go(1)) +
        printing("e1", "end one") + printing("g1", "game end one") + printing("s2", "start two", go(2)) +
        printing("t2", "step two") + printing("e2", "end two") + printing("g2", "game end two") +
        printing("c2", "clean up two") + printing("s3", "start three", " call.i game_end 0\n popz.v\n") +
        printing("e3", "end three") + printing("g3", "game end three") +
        "object one\n event 7 4 s1\n event 7 5 e1\n event 7 3 g1\nend\n"
        "object two\n event 7 4 s2\n event 3 0 t2\n event 7 5 e2\n event 7 3 g2\n event 12 0 c2\nend\n"
        "object three\n event 7 4 s3\n event 7 5 e3\n event 7 3 g3\nend\n"
        "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "room second\n instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "room third\n instance 0 0 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/rooms.unx", game);
    const RunResult r = Run("-game ../games/rooms.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"start one\n", "end one\n", "start two\n", "Entering main loop.\n", "end two\n", "clean up two\n", "start three\n", "end three\n", "game end three\n"});
    // Each event once (the room's own deletion runs the clean-up event of
    // an instance that is not persistent); only the last room's instance
    // sees game end.
    for (const char* once : {"\nstart one\n", "\nend one\n", "\nstart two\n", "\nend two\n",
                             "\nclean up two\n", "\nstart three\n", "\nend three\n", "\ngame end three\n"})
        EXPECT_EQ(r.out.find(once, r.out.find(once) + 1), std::string::npos) << once << "\n" << r.out;
    EXPECT_EQ(r.out.find("game end one"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("game end two"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("step two"), std::string::npos) << r.out;
}

// game_restart: game end (room end, game end, then the persistent
// instance's clean-up event), then game start from the first room with the
// global variables kept; the second start ends the game.
TEST_F(KilnProcess, RestartEndsTheGameThenStartsItAgainKeepingGlobals)
{
    auto printing = [](const std::string& name, const std::string& text, const std::string& extra = "") {
        return "code " + name + "\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" + extra +
               " exit.i\nend\n";
    };
    const std::string start =
        "code rs\n push.s \"restarted\"\n conv.s.v\n call.i variable_global_exists 1\n conv.v.b\n bf first\n"
        " push.s \"second start\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n call.i game_end 0\n popz.v\n exit.i\n"
        "first:\n push.d 1\n conv.d.v\n push.s \"restarted\"\n conv.s.v\n call.i variable_global_set 2\n popz.v\n"
        " push.s \"first start\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n call.i game_restart 0\n popz.v\n exit.i\n"
        "end\n";
    const std::string game = "header\n version 17\n rooms 0\nend\n" + start + printing("gs", "game start") +
                             printing("re", "room end") + printing("ge", "game end") + printing("cu", "clean up") +
                             printing("qe", "other game end") +
                             "object keeper\n persistent 1\n event 7 2 gs\n event 7 4 rs\n event 7 5 re\n"
                             " event 7 3 ge\n event 12 0 cu\nend\n"
                             "object other\n event 7 3 qe\nend\n"
                             "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/restart.unx", game);
    const RunResult r = Run("-game ../games/restart.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"game start\n", "first start\n", "room end\n", "game end\n", "clean up\n",
                          "game start\n", "second start\n", "room end\n", "game end\n", "clean up\n"});
    // The other instance's game end comes between the room end and the
    // persistent clean-up, once per game.
    const size_t firstOther = r.out.find("other game end\n");
    ASSERT_NE(firstOther, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("room end\n"), firstOther);
    EXPECT_LT(firstOther, r.out.find("clean up\n"));
    EXPECT_NE(r.out.find("other game end\n", firstOther + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("first start", r.out.find("first start") + 1), std::string::npos) << r.out;
}

// A missing init function of an extension is named and the game does not
// start (status 1, no room); a missing final function is named at game end
// and the end still runs (the last room's end event, status 0).
TEST_F(KilnProcess, MissingExtensionFunctionsAreNamed)
{
    auto game = [](const std::string& functions) {
        return "header\n version 17\n rooms 0\nend\n"
               "code rs\n push.s \"room start\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n"
               " call.i game_end 0\n popz.v\n exit.i\nend\n"
               "code re\n push.s \"room end\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n exit.i\nend\n"
               "object o\n event 7 4 rs\n event 7 5 re\nend\n"
               "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
               "extension \"e\"\n    file \"other.ksl\" " +
               functions + "\nend\n";
    };
    Game("games/init.unx", game("init \"nowhere\""));
    const RunResult init = Run("-game ../games/init.unx");
    EXPECT_EQ(init.status, 1) << init.out;
    EXPECT_NE(init.out.find("Could not locate initialization function nowhere"), std::string::npos) << init.out;
    EXPECT_EQ(init.out.find("room start"), std::string::npos) << init.out;
    EXPECT_EQ(init.out.find("Entering main loop."), std::string::npos) << init.out;

    Game("games/final.unx", game("final \"gone\""));
    const RunResult final = Run("-game ../games/final.unx");
    EXPECT_EQ(final.status, 0) << final.out;
    ExpectInOrder(final.out, {"room start\n", "room end\n", "Could not locate finalization function gone"});
}

// A persistent instance travels to the next room without a second create
// event; one that destroys itself in its room end event is gone before the
// persistent instances are collected, so it never reaches the next room.
TEST_F(KilnProcess, PersistentInstancesTravelUnlessDestroyedAtRoomEnd)
{
    auto printing = [](const std::string& name, const std::string& text, const std::string& extra = "") {
        return "code " + name + "\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" + extra +
               " exit.i\nend\n";
    };
    const std::string game =
        "header\n version 17\n rooms 0 1\nend\n" +
        printing("go", "first room", " push.d 1\n conv.d.v\n call.i room_goto 1\n popz.v\n") +
        printing("stop", "second room", " call.i game_end 0\n popz.v\n") + printing("kc", "keeper create") +
        printing("ks", "keeper room start") + printing("gc", "goner create") +
        printing("gs", "goner room start") + printing("ge", "goner room end", " call.i instance_destroy 0\n popz.v\n") +
        "object one\n event 7 4 go\nend\n"
        "object two\n event 7 4 stop\nend\n"
        "object keeper\n persistent 1\n event 0 0 kc\n event 7 4 ks\nend\n"
        "object goner\n persistent 1\n event 0 0 gc\n event 7 4 gs\n event 7 5 ge\nend\n"
        "room first\n instance 0 0 2 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 3 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 0 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "room second\n instance 0 0 1 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/carry.unx", game);
    const RunResult r = Run("-game ../games/carry.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"keeper create\n", "goner create\n", "keeper room start\n", "goner room start\n",
                          "first room\n", "goner room end\n", "second room\n"});
    // The keeper's room start ran in both rooms.
    EXPECT_NE(r.out.find("keeper room start", r.out.find("goner room end")), std::string::npos) << r.out;
    for (const char* once : {"keeper create", "goner create", "goner room start"})
        EXPECT_EQ(r.out.find(once, r.out.find(once) + 1), std::string::npos) << once << "\n" << r.out;
}

// A persistent instance that comes back to the room whose definition placed
// it: the rebuilt room's own instance of that id takes over the carried
// state (no second create event) and the carried one is let go (under the
// sanitizer build a leak would fail the run); the room's creation code runs
// on every visit of a room that is not persistent.
TEST_F(KilnProcess, APersistentInstanceComingBackMergesIntoTheRoomsOwn)
{
    auto printing = [](const std::string& name, const std::string& text, const std::string& extra = "") {
        return "code " + name + "\n push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n" + extra +
               " exit.i\nend\n";
    };
    const std::string back =
        "code ca\n push.s \"back\"\n conv.s.v\n call.i variable_global_exists 1\n conv.v.b\n bf away\n"
        " push.s \"home again\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n call.i game_end 0\n popz.v\n exit.i\n"
        "away:\n push.d 1\n conv.d.v\n call.i room_goto 1\n popz.v\n exit.i\nend\n";
    const std::string game =
        "header\n version 17\n rooms 0 1\nend\n" + back +
        printing("cb", "away", " push.d 1\n conv.d.v\n push.s \"back\"\n conv.s.v\n call.i variable_global_set 2\n"
                               " popz.v\n push.d 0\n conv.d.v\n call.i room_goto 1\n popz.v\n") +
        printing("kc", "keeper create") + printing("rc", "home creation code") +
        "object keeper\n persistent 1\n event 0 0 kc\nend\n"
        "object home\n event 7 4 ca\nend\n"
        "object away\n event 7 4 cb\nend\n"
        "room first\n code rc\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "room second\n instance 0 0 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/back.unx", game);
    const RunResult r = Run("-game ../games/back.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"keeper create\n", "home creation code\n", "away\n", "home creation code\n",
                          "home again\n"});
    EXPECT_EQ(r.out.find("keeper create", r.out.find("keeper create") + 1), std::string::npos) << r.out;
}


// ---- asynchronous events and game save and load ---------------------------------------------------

// Small pieces of game code: a printed line, a number, a text, a global's
// read and write, a call whose result is dropped.
std::string Line(const std::string& text)
{
    return " push.s \"" + text + "\\n\"\n conv.s.v\n call.i $PRINT 1\n popz.v\n";
}
std::string KilnProcessNum(double v)
{
    std::ostringstream t;
    t << " push.d " << v << "\n conv.d.v\n";
    return t.str();
}
std::string KilnProcessStr(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n";
}
std::string Get(const std::string& name)
{
    return " push.v global $" + name + "$\n";
}
std::string KilnProcessPut(const std::string& name)
{
    return " pop.v.v global $" + name + "$\n";
}
std::string KilnProcessDrop(const std::string& function, int argc)
{
    return " call.i " + function + " " + std::to_string(argc) + "\n popz.v\n";
}
// Prints the value on the stack and a line end.
std::string KilnProcessShow()
{
    return " call.i $PRINT 1\n popz.v\n" + Line("");
}
std::string Increment(const std::string& name)
{
    return Get(name) + KilnProcessNum(1) + " add.v.v\n" + KilnProcessPut(name);
}
// A new map with "k" = text in the global, posted with the subtype.
std::string PostMap(const std::string& global, const std::string& text, int subtype)
{
    std::string code = " call.i ds_map_create 0\n" + KilnProcessPut(global);
    if (!text.empty())
        code += KilnProcessStr(text) + KilnProcessStr("k") + Get(global) + KilnProcessDrop("ds_map_add", 3);
    // event_perform_async (subtype, map): the map is pushed first.
    return code + Get(global) + KilnProcessNum(subtype) + KilnProcessDrop("event_perform_async", 2);
}
std::string MapExists(const std::string& global)
{
    return KilnProcessNum(1) + Get(global) + " call.i ds_exists 2\n";
}

// Posted events reach the instances whose object has the event, in the
// order posted, in the asynchronous phase of the next step; an event posted
// by a handler arrives in the same phase; the instance a handler creates
// does not get the event being dispatched (it gets the next one); subtype
// 65 is dropped; each map is gone after its event.
TEST_F(KilnProcess, PostedEventsArriveInOrderInOnePhaseAndTheirMapsGo)
{
    const std::string create = "code pc\n" + KilnProcessNum(0) + KilnProcessPut("count") + KilnProcessNum(0) + KilnProcessPut("frame") +
                               PostMap("m1", "first", 70) + PostMap("m2", "second", 70) + PostMap("m3", "", 65) +
                               " exit.i\nend\n";
    const std::string step = "code ps\n" + Line("step") + Increment("frame") + Get("frame") + KilnProcessNum(2) +
                             " set.v.v eq\n bf wait\n" + Line("count") + Get("count") + KilnProcessShow() + MapExists("m1") +
                             KilnProcessShow() + MapExists("m2") + KilnProcessShow() + MapExists("m3") + KilnProcessShow() + MapExists("m4") + KilnProcessShow() +
                             KilnProcessDrop("game_end", 0) + "wait:\n exit.i\nend\n";
    const std::string listen = "code lh\n" + Increment("count") + MapExists("m1") + " conv.v.b\n bf notfirst\n" +
                               Line("first") + Get("count") + KilnProcessNum(1) + " set.v.v eq\n bf out\n" + KilnProcessNum(1) + KilnProcessNum(0) +
                               KilnProcessNum(0) + KilnProcessNum(0) + KilnProcessDrop("instance_create_depth", 4) + PostMap("m4", "third", 70) +
                               " b out\nnotfirst:\n" + MapExists("m2") + " conv.v.b\n bf third\n" + Line("second") +
                               " b out\nthird:\n" + Line("third") + "out:\n exit.i\nend\n";
    const std::string game = "header\n version 17\n name \"asyncgame\"\n rooms 0\nend\n" + create + step + listen +
                             "code l65\n" + Line("subtype 65 seen") + " exit.i\nend\n"
                             "object poster\n event 0 0 pc\n event 3 0 ps\nend\n"
                             "object listener\n event 7 70 lh\n event 7 65 l65\nend\n"
                             "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/async.unx", game);
    const RunResult r = Run("-game ../games/async.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    // One listener sees the first event; the one it made sees the second and
    // the third (posted by the first handler) with it, before the next step.
    ExpectInOrder(r.out, {"step\n", "first\n", "second\n", "second\n", "third\n", "third\n", "step\n",
                          "count\n5\n0\n0\n0\n0\n"});
    EXPECT_EQ(r.out.find("first\n", r.out.find("first\n") + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("subtype 65 seen"), std::string::npos) << r.out;
}

// game_save then game_load in one step: the state of the save comes back at
// the start of the next step (a global, the score and its caption with its
// apostrophe, the room's instances); a second load in the step is ignored
// with the warning; a file whose first value is 853 changes nothing; a name
// that leaves the save area is not found.
TEST_F(KilnProcess, ASaveLoadedInTheSameStepComesBackAtTheNextStep)
{
    auto score = [](double v) { return KilnProcessNum(v) + " pop.v.v builtin $score$\n"; };
    const std::string create = "code sc\n" + KilnProcessNum(0) + KilnProcessPut("frame") + KilnProcessNum(1) + KilnProcessPut("v") + score(10) + " exit.i\nend\n";
    const std::string step =
        "code ss\n" + Increment("frame") + Get("frame") + KilnProcessNum(1) + " set.v.v eq\n bf second\n" + KilnProcessStr("slot.sav") +
        KilnProcessDrop("game_save", 1) + KilnProcessNum(2) + KilnProcessPut("v") + score(20) + KilnProcessNum(1) + KilnProcessNum(0) + KilnProcessNum(0) + KilnProcessNum(0) +
        KilnProcessDrop("instance_create_depth", 4) + KilnProcessStr("slot.sav") + KilnProcessDrop("game_load", 1) + KilnProcessStr("slot.sav") +
        KilnProcessDrop("game_load", 1) + Line("saved") + " exit.i\n"
        "second:\n" + Get("frame") + KilnProcessNum(2) + " set.v.v eq\n bf third\n" + Line("loaded") + Get("v") + KilnProcessShow() +
        " push.v builtin $score$\n" + KilnProcessShow() + " push.v builtin $caption_score$\n" + KilnProcessShow() + KilnProcessNum(1) +
        " call.i instance_number 1\n" + KilnProcessShow() + KilnProcessNum(3) + KilnProcessPut("v") + KilnProcessStr("bad.sav") + KilnProcessDrop("game_load", 1) +
        KilnProcessStr("../../escape.sav") + KilnProcessDrop("game_load", 1) + " exit.i\n"
        "third:\n" + Line("after the bad file") + Get("v") + KilnProcessShow() + KilnProcessDrop("game_end", 0) + " exit.i\nend\n";
    const std::string game = "header\n version 17\n name \"savegame\"\n rooms 0\nend\n" + create + step +
                             "object saver\n event 0 0 sc\n event 3 0 ss\nend\n"
                             "object box\nend\n"
                             "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                             " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Game("games/save.unx", game);
    // Beside the game (its bundle): a save whose magic is 853.
    std::ofstream(dir_ + "/games/bad.sav", std::ios::binary).write("\x55\x03\x00\x00\x00\x00\x00\x00", 8);
    std::ofstream(dir_ + "/escape.sav", std::ios::binary).write("\x54\x03\x00\x00", 4);
    const RunResult r = Run("-game ../games/save.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"WARNING: Load game being ignored due to load game already queued\n", "saved\n",
                          "loaded\n1\n10\nScore: '\n1\n", "WARNING: Game load failed, ", " not found\n",
                          "after the bad file\n3\n"});
    EXPECT_NE(r.out.find("escape.sav not found\n"), std::string::npos) << r.out;
    // The file of magic 853 was found (beside the game) and refused.
    EXPECT_EQ(r.out.find("bad.sav not found"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir_ + "/home/.config/savegame/slot.sav")) << r.out;
}

// A failing extension init function during game_restart ends the run with
// status 1 (the first start succeeded).
TEST_F(KilnProcess, AnInitFunctionFailingAtRestartEndsWithStatusOne)
{
    const std::string boot = "code boot\n" + KilnProcessStr("restarted") + " call.i variable_global_exists 1\n conv.v.b\n"
                             " bf fine\n" + KilnProcessStr("k") + KilnProcessNum(99) + " call.i ds_map_find_value 2\n popz.v\n"
                             "fine:\n" + KilnProcessNum(1) + KilnProcessStr("restarted") + KilnProcessDrop("variable_global_set", 2) +
                             " push.i 0\n conv.i.v\n ret.v\nend\n";
    const std::string game = "header\n version 17\n rooms 0\nend\n" + boot + "code rs\n" + Line("room start") +
                             KilnProcessDrop("game_restart", 0) + " exit.i\nend\n"
                             "script ksl_Script_boot boot\n"
                             "object o\n event 7 4 rs\nend\n"
                             "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                             "extension \"e\"\n    file \"boot.ksl\" init \"boot\"\nend\n";
    Game("games/restartfail.unx", game);
    const RunResult r = Run("-game ../games/restartfail.unx");
    EXPECT_EQ(r.status, 1) << r.out;
    ExpectInOrder(r.out, {"room start\n", "Game start stopped: an extension's initialisation function failed"});
    EXPECT_EQ(r.out.find("room start\n", r.out.find("room start\n") + 1), std::string::npos) << r.out;
}

// An event a native extension posts through its interface table goes into
// the same list: the next step's asynchronous phase hands its map to the
// listener (the extension's map is the first map made, handle 0) and
// destroys it afterwards.
TEST_F(KilnProcess, AnExtensionsPostedEventReachesTheListener)
{
    // The game and its library in the bundle beside the runner.
    fs::copy_file(EXTLIB_TEST_PATH, dir_ + "/bin/assets/exttest.so");
    const std::string game =
        "header\n version 17\n rooms 0\nend\n"
        "code pc\n" + KilnProcessNum(0) + KilnProcessPut("frame") + KilnProcessNum(0) + KilnProcessNum(0) + KilnProcessNum(0) + KilnProcessNum(10) + KilnProcessDrop("ext_slots", 4) +
        " exit.i\nend\n"
        "code ps\n" + Increment("frame") + Get("frame") + KilnProcessNum(2) + " set.v.v eq\n bf wait\n" + Line("next step") +
        KilnProcessNum(1) + KilnProcessNum(0) + " call.i ds_exists 2\n" + KilnProcessShow() + KilnProcessDrop("game_end", 0) + "wait:\n exit.i\nend\n"
        "code lh\n" + Line("posted by the extension") + KilnProcessStr("b") + KilnProcessNum(0) + " call.i ds_map_find_value 2\n" + KilnProcessShow() +
        KilnProcessStr("a") + KilnProcessNum(0) + " call.i ds_map_find_value 2\n" + KilnProcessShow() + " exit.i\nend\n"
        "object poster\n event 0 0 pc\n event 3 0 ps\nend\n"
        "object listener\n event 7 70 lh\nend\n"
        "room first\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "extension \"Ext\"\n    file \"exttest.so\"\n"
        "        func ext_slots 0 symbol \"ext_slots\" args real real real real\nend\n";
    Game("bin/assets/extpost.unx", game);
    const RunResult r = Run("-game extpost.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"posted by the extension\ntext\n1.50\n", "next step\n0\n"});
}

} // namespace

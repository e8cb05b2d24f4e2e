// The room and game, event, alarm, game-speed and external-call built-ins as
// a game reaches them: a copy of kiln-runner runs games the game builder
// makes, frame by frame through the real start-up, and their events print
// through show_debug_message. Runtime errors are caught by a script's try
// and their message printed, so the run carries on to show what is pending.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

namespace fs = std::filesystem;

// A pushed argument: a quoted text or a number.
std::string GameBuiltinsPush(const std::string& value)
{
    if (!value.empty() && value[0] == '"')
        return " push.s " + value + "\n conv.s.v\n";
    return " push.d " + value + "\n conv.d.v\n";
}

// Calls fn with the arguments (pushed last first); the result is dropped
// unless kept on the stack.
std::string GameBuiltinsCall(const std::string& fn, const std::vector<std::string>& args = {}, bool keep = false)
{
    std::string out;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        out += GameBuiltinsPush(*it);
    out += " call.i " + fn + " " + std::to_string(args.size()) + "\n";
    return keep ? out : out + " popz.v\n";
}

// Prints the text, or a call's result.
std::string GameBuiltinsSay(const std::string& text)
{
    return GameBuiltinsCall("show_debug_message", {"\"" + text + "\""});
}
std::string GameBuiltinsShow(const std::string& fn, const std::vector<std::string>& args = {})
{
    return GameBuiltinsCall(fn, args, true) + " call.i show_debug_message 1\n popz.v\n";
}

std::string GameBuiltinsCode(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " exit.i\nend\n";
}

// A script called by name: runs the body.
std::string GameBuiltinsScript(const std::string& name, const std::string& body)
{
    return GameBuiltinsCode(name, body) + "script " + name + " " + name + "\n";
}

// guard_<name>(): calls the script <name> inside a try and answers the caught
// exception's message ("not caught" when nothing was raised). The try
// prologue pushes the catch offset (84: the byte after the body) and no
// finally (-1).
std::string Guarded(const std::string& name, const std::string& body)
{
    const std::string guard = "guard_" + name;
    return GameBuiltinsScript(name, body) + "code " + guard + " locals 1\n" +
           " push.d -1\n conv.d.v\n push.d 84\n conv.d.v\n call.i @@try_hook@@ 2\n popz.v\n"
           " call.i " + name + " 0\n popz.v\n"
           " call.i @@try_unhook@@ 0\n popz.v\n push.s \"not caught\"\n conv.s.v\n ret.v\n"
           " call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n pop.v.v local $e$\n"
           " push.s \"message\"\n conv.s.v\n push.v local $e$\n call.i variable_struct_get 2\n ret.v\n"
           "end\n"
           "script " + guard + " " + guard + "\n";
}
std::string ShowGuarded(const std::string& name)
{
    return GameBuiltinsShow("guard_" + name);
}

std::string Instance(int object, int id)
{
    return " instance 0 0 " + std::to_string(object) + " " + std::to_string(id) +
           " -1 -1 1 1 1 0 0xFFFFFFFF 0\n";
}

struct GameBuiltinsRunResult {
    int status = -1;
    std::string out;
};

class GameBuiltinsProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "kiln_game_builtins_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        fs::create_directories(dir_ + "/bin");
        fs::create_directories(dir_ + "/games");
        fs::create_directories(dir_ + "/home");
        fs::copy_file(KILN_RUNNER_PATH, dir_ + "/bin/kiln-runner");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Builds the game into games/<name>.unx and runs it.
    GameBuiltinsRunResult Play(const std::string& name, const std::string& text, const std::string& options = "")
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        EXPECT_TRUE(GameBuilder_Build(text, file, errors)) << (errors.empty() ? "" : errors[0].message);
        std::ofstream(dir_ + "/games/" + name + ".unx", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const std::string out = dir_ + "/out.txt";
        // The save area lies in the test's directory. No player answers an
        // error box: "-noerrors" shows none.
        const std::string command = "cd '" + dir_ + "/games' && HOME='" + dir_ + "/home' timeout 60 '" + dir_ +
                                    "/bin/kiln-runner' -noerrors " +
                                    options + " -game ./" + name + ".unx >'" + out + "' 2>&1 </dev/null";
        GameBuiltinsRunResult result;
        const int status = system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::stringstream text;
        text << std::ifstream(out).rdbuf();
        result.out = text.str();
        return result;
    }

    std::string dir_;
};

// The lines in the output in order; fails when one is missing or out of order.
void GameBuiltinsExpectInOrder(const GameBuiltinsRunResult& r, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << line << "\n" << r.out;
        at = found + line.size();
    }
}

int Occurrences(const std::string& out, const std::string& text)
{
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        ++n;
    return n;
}

// Two rooms in order: the neighbours of each room; room_goto_next in the last
// room and room_goto to a missing room raise their errors. A script that
// catches them carries on with nothing pending (the game's next step runs);
// uncaught, room_goto_previous in the first room ends the game with the
// error report.
TEST_F(GameBuiltinsProcess, TheRoomOrderAndItsEnds)
{
    const std::string first =
        GameBuiltinsShow("room_next", {"0"}) + GameBuiltinsShow("room_next", {"1"}) + GameBuiltinsShow("room_next", {"7"}) +
        GameBuiltinsShow("room_previous", {"0"}) + GameBuiltinsShow("room_previous", {"1"}) + GameBuiltinsShow("room_previous", {"-3"}) +
        GameBuiltinsSay("first room") + GameBuiltinsCall("room_goto_next");
    const std::string second = GameBuiltinsSay("second room") + ShowGuarded("missing") + ShowGuarded("past_last") +
                               GameBuiltinsSay("after the errors");
    const std::string game = "header\n version 17\n rooms 0 1\nend\n" + Guarded("missing", GameBuiltinsCall("room_goto", {"7"})) +
                             Guarded("past_last", GameBuiltinsCall("room_goto_next")) + GameBuiltinsCode("s1", first) + GameBuiltinsCode("s2", second) +
                             GameBuiltinsCode("step", GameBuiltinsSay("a step ran") + GameBuiltinsCall("game_end")) + GameBuiltinsCode("ge", GameBuiltinsSay("game end event")) +
                             "object one\n event 7 4 s1\nend\n"
                             "object two\n event 7 4 s2\n event 3 0 step\n event 7 3 ge\nend\n"
                             "room first\n" + Instance(0, 100001) + "end\n"
                             "room second\n" + Instance(1, 100002) + "end\n";
    const GameBuiltinsRunResult r = Play("order", game);
    EXPECT_EQ(r.status, 0) << r.out;
    GameBuiltinsExpectInOrder(r, {"\n1\n-1\n-1\n-1\n0\n-1\nfirst room\n", "second room\n", "Unexisting room number: 7\n",
                      "Moving to next room after the last room.\n", "after the errors\n", "a step ran\n",
                      "game end event\n"});
    EXPECT_EQ(Occurrences(r.out, "a step ran"), 1) << r.out;

    const std::string before = "header\n version 17\n rooms 0 1\nend\n" +
                               GameBuiltinsCode("s1", GameBuiltinsCall("room_goto_previous") + GameBuiltinsSay("still running")) +
                               GameBuiltinsCode("step", GameBuiltinsSay("a step ran")) + "object one\n event 7 4 s1\n event 3 0 step\nend\n" +
                               "room first\n" + Instance(0, 100001) + "end\nroom second\nend\n";
    const GameBuiltinsRunResult b = Play("before", before);
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_NE(b.out.find("Moving to previous room before the first room."), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("still running"), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("a step ran"), std::string::npos) << b.out;
}

// room_restart comes back to the current room; game_end(3) prints its status
// and a later game_end() prints it again, a room change after it is refused
// and the game still ends, and the game-end code list runs once.
TEST_F(GameBuiltinsProcess, RestartingTheRoomAndEndingTheGame)
{
    const std::string start =
        GameBuiltinsCall("variable_global_exists", {"\"again\""}, true) + " conv.v.b\n bf first\n" + GameBuiltinsSay("room restarted") +
        GameBuiltinsShow("room_next", {"1"}) + GameBuiltinsCall("game_end", {"3"}) + GameBuiltinsCall("room_goto", {"1"}) + GameBuiltinsSay("asked for room 1") +
        " exit.i\nfirst:\n" + GameBuiltinsCall("variable_global_set", {"\"again\"", "1"}) + GameBuiltinsSay("room started") +
        GameBuiltinsCall("room_restart");
    const std::string game = "header\n version 17\n rooms 0 1\nend\n" + GameBuiltinsCode("rs", start) +
                             GameBuiltinsCode("re", GameBuiltinsSay("room end")) + GameBuiltinsCode("ge", GameBuiltinsSay("game end event") + GameBuiltinsCall("game_end")) +
                             GameBuiltinsCode("bye", GameBuiltinsSay("end list")) + GameBuiltinsCode("s2", GameBuiltinsSay("reached room 1")) +
                             "object keeper\n event 7 4 rs\n event 7 5 re\n event 7 3 ge\nend\n"
                             "object other\n event 7 4 s2\nend\n"
                             "room first\n" + Instance(0, 100001) + "end\n"
                             "room second\n" + Instance(1, 100002) + "end\n"
                             "gameend bye\n";
    const GameBuiltinsRunResult r = Play("ending", game);
    EXPECT_EQ(r.status, 0) << r.out;
    GameBuiltinsExpectInOrder(r, {"room started\n", "room end\n", "room restarted\n", "-1\n", "###game_end###3\n",
                      "end list\n", "Unable to change room when exiting the game\n", "asked for room 1\n",
                      "room end\n", "game end event\n", "###game_end###3\n"});
    EXPECT_EQ(r.out.find("reached room 1"), std::string::npos) << r.out;
    EXPECT_EQ(Occurrences(r.out, "end list\n"), 1) << r.out;
}

// event_user and event_perform run self's user events, event_inherited the
// parent's version, event_perform_object another object's event on self; a
// script outside any event cannot inherit. Alarms 0..11 read back what was
// set, 12 reads -1 and cannot be set. The resource counts include the
// current room's instances.
TEST_F(GameBuiltinsProcess, EventsRunByHandAndAlarms)
{
    const std::string start =
        GameBuiltinsCall("event_user", {"2"}) + GameBuiltinsCall("event_perform", {"7", "13"}) + GameBuiltinsCall("alarm_set", {"3", "42"}) +
        GameBuiltinsCall("event_perform_object", {"2", "7", "14"}) + GameBuiltinsCall("alarm_set", {"12", "5"}) +
        GameBuiltinsShow("alarm_get", {"12"}) + GameBuiltinsCall("alarm_set", {"0", "7"}) + GameBuiltinsCall("alarm_set", {"11", "9"}) +
        GameBuiltinsShow("alarm_get", {"0"}) + GameBuiltinsShow("alarm_get", {"11"}) + GameBuiltinsSay("instances") + GameBuiltinsPush("\"instanceCount\"") +
        GameBuiltinsCall("debug_event", {"\"ResourceCounts\"", "1"}, true) + " call.i variable_struct_get 2\n" +
        " call.i show_debug_message 1\n popz.v\n" + GameBuiltinsCall("game_end");
    const std::string game =
        "header\n version 17\n rooms 0\nend\n" + Guarded("inherit", GameBuiltinsCall("event_inherited")) +
        GameBuiltinsCode("init", ShowGuarded("inherit")) + "global init\n" + GameBuiltinsCode("base2", GameBuiltinsSay("base user 2")) +
        GameBuiltinsCode("base3", GameBuiltinsSay("base user 3")) + GameBuiltinsCode("kid2", GameBuiltinsSay("kid user 2") + GameBuiltinsCall("event_inherited")) +
        GameBuiltinsCode("stranger", GameBuiltinsSay("stranger's event on") + GameBuiltinsShow("alarm_get", {"3"})) + GameBuiltinsCode("start", start) +
        "object base\n event 7 12 base2\n event 7 13 base3\nend\n"
        "object kid\n parent 0\n event 7 12 kid2\n event 7 4 start\nend\n"
        "object stranger\n event 7 14 stranger\nend\n"
        "room first\n" + Instance(1, 100001) + "end\n";
    const GameBuiltinsRunResult r = Play("events", game);
    EXPECT_EQ(r.status, 0) << r.out;
    GameBuiltinsExpectInOrder(r, {"Attempt to dispatch event on non-instance object\n", "kid user 2\n", "base user 2\n",
                      "base user 3\n", "stranger's event on\n42\n", "-1\n7\n9\n", "instances\n1\n"});
}

// The game speed in both kinds, a kind that changes nothing, and time that
// cannot run backwards; the names kept for older games answer -1; a save
// that cannot be written says so.
TEST_F(GameBuiltinsProcess, GameSpeedAndTheRestOfTheGameFamily)
{
    const std::string init = GameBuiltinsCall("game_set_speed", {"60", "0"}) + GameBuiltinsShow("game_get_speed", {"1"}) +
                             GameBuiltinsCall("game_set_speed", {"20000", "1"}) + GameBuiltinsShow("game_get_speed", {"0"}) +
                             GameBuiltinsCall("game_set_speed", {"30", "2"}) + GameBuiltinsShow("game_get_speed", {"0"}) +
                             ShowGuarded("backwards") + GameBuiltinsShow("game_get_speed", {"1"}) +
                             GameBuiltinsShow("transition_define", {"0", "0"}) + GameBuiltinsShow("transition_exists", {"0"}) +
                             GameBuiltinsShow("scheduler_resolution_get") + GameBuiltinsCall("scheduler_resolution_set", {"1"}) +
                             GameBuiltinsCall("sleep", {"1"}) + GameBuiltinsCall("game_save", {"\"../outside.sav\""}) + GameBuiltinsSay("saved?") +
                             GameBuiltinsCall("game_end");
    const GameBuiltinsRunResult r = Play("speed", "header\n version 17\nend\n" +
                                          Guarded("backwards", GameBuiltinsCall("game_set_speed", {"-1", "0"})) +
                                          GameBuiltinsCode("init", init) + "global init\n");
    EXPECT_EQ(r.status, 0) << r.out;
    GameBuiltinsExpectInOrder(r, {"16666.67\n", "50\n", "50\n", "game_set_speed() - game time can't run backwards\n",
                      "20000\n", "-1\n-1\n-1\n", "WARNING: Game save failed, ../outside.sav could not be written\n",
                      "saved?\n"});
}

// A load queued from a file makes a second load of either kind in the same
// step print the warning; a missing file is named.
TEST_F(GameBuiltinsProcess, ASecondLoadInOneStepIsIgnored)
{
    const std::string start =
        GameBuiltinsCall("game_save", {"\"slot.sav\""}) + GameBuiltinsCall("game_load", {"\"slot.sav\""}) +
        GameBuiltinsCall("buffer_create", {"1024", "1", "1"}, true) + " pop.v.v global $b$\n" +
        " push.v global $b$\n call.i game_save_buffer 1\n popz.v\n" +
        " push.v global $b$\n call.i game_load_buffer 1\n popz.v\n" + GameBuiltinsSay("buffer") +
        GameBuiltinsCall("game_load", {"\"slot.sav\""}) + GameBuiltinsSay("file") + GameBuiltinsCall("game_load", {"\"nothing.sav\""});
    const GameBuiltinsRunResult r =
        Play("load", "header\n version 17\n name \"loadgame\"\n rooms 0\nend\n" + GameBuiltinsCode("rs", start) +
                         GameBuiltinsCode("st", GameBuiltinsSay("a step") + GameBuiltinsCall("game_end")) +
                         "object o\n event 7 4 rs\n event 3 0 st\nend\nroom first\n" + Instance(0, 100001) +
                         "end\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string ignored = "WARNING: Load game being ignored due to load game already queued\n";
    GameBuiltinsExpectInOrder(r, {ignored, "buffer\n", ignored, "file\n", "WARNING: Game load failed, ",
                      "nothing.sav not found\n", "a step\n"});
    EXPECT_EQ(Occurrences(r.out, ignored), 2) << r.out;
}

// A load queued by the event that ends the game is dropped with the game: the
// run ends instead of going on in the loaded state.
TEST_F(GameBuiltinsProcess, EndingTheGameDropsAQueuedLoad)
{
    const std::string step = GameBuiltinsSay("a step") + GameBuiltinsCall("game_save", {"\"end.sav\""}) +
                             GameBuiltinsCall("game_load", {"\"end.sav\""}) + GameBuiltinsCall("game_end");
    const GameBuiltinsRunResult r = Play("endload", "header\n version 17\n name \"endload\"\n rooms 0\nend\n" +
                                            GameBuiltinsCode("st", step) + "object o\n event 7 4 st\nend\nroom first\n" +
                                            Instance(0, 100001) + "end\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Occurrences(r.out, "a step\n"), 1) << r.out;
}

// external_define's checks in their order, external_call(-1), and a library
// of the bundle called with reals and texts; "-steam" leaves the names out.
TEST_F(GameBuiltinsProcess, ExternalCallsThroughTheBundlesLibrary)
{
    fs::copy_file(EXTLIB_TEST_PATH, dir_ + "/games/exttest.so");
    const std::string lib = "\"exttest.so\"";
    const std::string init =
        ShowGuarded("count") + ShowGuarded("seventeen") + ShowGuarded("text_of_five") + ShowGuarded("outside") +
        GameBuiltinsShow("external_call", {"-1"}) +
        GameBuiltinsCall("external_define", {lib, "\"sig_122\"", "0", "1", "2", "1", "0"}, true) +
        " pop.v.v global $text$\n" + GameBuiltinsShow("external_call", {"-1"}) +
        " push.d 2.5\n conv.d.v\n push.s \"abc\"\n conv.s.v\n push.v global $text$\n call.i external_call 3\n"
        " call.i show_debug_message 1\n popz.v\n" +
        GameBuiltinsCall("external_define", {lib, "\"num_5\"", "0", "0", "5", "0", "0", "0", "0", "0"}, true) +
        " pop.v.v global $five$\n" + GameBuiltinsPush("5") + GameBuiltinsPush("4") + GameBuiltinsPush("3") + GameBuiltinsPush("2") + GameBuiltinsPush("1") +
        " push.v global $five$\n call.i external_call 6\n call.i show_debug_message 1\n popz.v\n" +
        GameBuiltinsCall("external_free", {lib}) + GameBuiltinsSay("freed") + GameBuiltinsCall("game_end");
    std::vector<std::string> seventeen = {lib, "\"num_5\"", "0", "0", "17"};
    for (int i = 0; i < 17; ++i)
        seventeen.push_back("0");
    const std::string game =
        "header\n version 17\nend\n" +
        Guarded("count", GameBuiltinsCall("external_define", {lib, "\"num_5\"", "0", "0", "1"})) +
        Guarded("seventeen", GameBuiltinsCall("external_define", seventeen)) +
        Guarded("text_of_five", GameBuiltinsCall("external_define", {lib, "\"num_5\"", "0", "0", "5", "0", "0", "1", "0", "0"})) +
        Guarded("outside", GameBuiltinsCall("external_define", {"\"../bin/kiln-runner\"", "\"main\"", "0", "0", "0"})) +
        GameBuiltinsCode("init", init) + "global init\n";
    const GameBuiltinsRunResult r = Play("external", game);
    EXPECT_EQ(r.status, 0) << r.out;
    GameBuiltinsExpectInOrder(r, {"Wrong number of arguments to external_define()\n",
                      "DLL functions can have at most 16 arguments\n",
                      "DLL functions with more than 4 arguments cannot have string arguments\n",
                      "Error defining an external function.\n", "-1\n", "sig_122|abc|2.5\n", "185\n", "freed\n"});

    const GameBuiltinsRunResult steam = Play("external", game, "-steam");
    EXPECT_EQ(steam.status, 1) << steam.out;
    EXPECT_NE(steam.out.find("Unable to find function external_define"), std::string::npos) << steam.out;
}

} // namespace

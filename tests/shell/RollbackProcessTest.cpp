// Rollback sessions in real runs: builder games whose managed object starts
// a session through rollback_create_game and is then stepped by the frame
// hook. A deterministic game in a sync test re-simulates every frame without
// a mismatch; a game whose managed variable follows an unmanaged counter
// (which runs again on every re-simulation) is caught by the sync test's
// checksum, with both state logs and the differ's line; single player steps
// once per frame; the refusals of create, of the locks and of the seed read
// as the messages the script sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

std::string RollbackSay(const std::string& text)
{
    return " push.s \"" + text + "\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n";
}

std::string RollbackSayVar(const std::string& scope, const std::string& name)
{
    return " push.v " + scope + " $" + name + "$\n call.i show_debug_message 1\n popz.v\n";
}

// n := n + 1; at the frame given, prints "done" and the frame, and ends.
std::string CountTo(int frames)
{
    return " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n"
           " push.v self $n$\n push.d " +
           std::to_string(frames) + "\n set.d.v eq\n bf running\n" + RollbackSay("done") +
           RollbackSayVar("builtin", "rollback_current_frame") + " call.i game_end 0\n popz.v\nrunning:\n";
}

class RollbackProcess : public process_test::RunnerProcess {
protected:
    // A managed mover whose create event runs createCall; start is its
    // subtype-77 event, step its step event; extra objects and a placed
    // unmanaged "ctl" with ctlStep.
    void Build(const std::string& createCall, const std::string& step, const std::string& ctlStep = " exit.i\n",
               const std::string& draw = "")
    {
        std::string text =
            "header\n version 17\n debug_off 1\n last_instance 200000\n major 1\n rooms 0\nend\n"
            "code mover_create\n push.d 0\n conv.d.v\n pop.v.v self $n$\n" +
            createCall + " exit.i\nend\n" + "code mover_start\n" + RollbackSay("start") +
            RollbackSayVar("builtin", "rollback_game_running") + RollbackSayVar("builtin", "rollback_event_id") +
            " exit.i\nend\n" + "code mover_step\n" + step + " exit.i\nend\n" + "code ctl_step\n" + ctlStep +
            " exit.i\nend\n" + "code ctl_create\n push.d 0\n conv.d.v\n pop.v.v global $g$\n" +
            RollbackSayVar("builtin", "rollback_confirmed_frame") + " exit.i\nend\n";
        if (!draw.empty())
            text += "code mover_draw\n" + draw + " exit.i\nend\n";
        text += "object ctl\n event 0 0 ctl_create\n event 3 0 ctl_step\nend\n"
                "object mover\n managed 1\n event 0 0 mover_create\n event 7 77 mover_start\n"
                " event 3 0 mover_step\n";
        if (!draw.empty())
            text += " event 8 0 mover_draw\n";
        text += "end\n"
                "room only\n speed 60\n"
                " instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                " instance 50 50 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                "end\n";
        Game("games/rb.unx", text);
    }
};

const std::string kSyncTest = " push.d 2\n conv.d.v\n call.i rollback_create_game 1\n popz.v\n";
const std::string kSinglePlayer =
    " push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n call.i rollback_create_game 2\n popz.v\n";

TEST_F(RollbackProcess, ADeterministicSyncTestRunsThreeHundredFramesWithoutAMismatch)
{
    Build(kSyncTest, CountTo(300));
    const RunResult r = Run("-noaudio -headless -game ../games/rb.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"-1\n", "Starting in local synctest mode, all events will fire twice.\n",
                          "Game is running! You are player 0.\n", "start\n1\n0\n", "done\n299\n",
                          "Success sync_on_frame: 299, change room to -100."});
    EXPECT_EQ(r.out.find("Checksum for frame"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Warning: Function rollback_create_game is called from an unmanaged"), std::string::npos);
    ExpectNoSanitizerReport(r.out);
}

TEST_F(RollbackProcess, AManagedVariableFedByAnUnmanagedCounterFailsTheSyncTest)
{
    const std::string step = " push.v global $g$\n pop.v.v self $n$\n push.v self $n$\n push.d 40\n"
                             " set.d.v gt\n bf running\n call.i game_end 0\n popz.v\nrunning:\n";
    const std::string ctl = " push.v global $g$\n push.d 1\n add.d.v\n pop.v.v global $g$\n";
    Build(kSyncTest, step, ctl);
    const RunResult r = Run("-noaudio -headless -game ../games/rb.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Checksum for frame", "** state summary **", "number of instances: 1\n",
                          "random state:\n", "** state summary **", "============= Diff ============="});
    const size_t diff = r.out.find("============= Diff =============");
    const size_t end = r.out.find("=========== End Diff ===========", diff);
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(diff, end - diff).find("(mover) diff in varMap.n: "), std::string::npos)
        << r.out.substr(diff, end - diff);
    ExpectNoSanitizerReport(r.out);
}

// Each case one run: a refusal is the script error that ends the run.
TEST_F(RollbackProcess, SinglePlayerLocksTheSeedWhileSimulatingAndManagedObjectsWhileDrawing)
{
    const std::string seed = " push.d 7\n conv.d.v\n call.i random_set_seed 1\n popz.v\n";
    const std::string atTwo = " push.v self $n$\n push.d 2\n set.d.v eq\n bf later\n";
    struct Case {
        std::string step, draw;
        std::vector<std::string> expected;
    } cases[] = {
        // Drawing may seed the ordinary generator; the frames go on.
        {CountTo(10), atTwo + seed + RollbackSay("seeded") + "later:\n",
         {"Starting in single player mode.\n", "start\n1\n0\n", "seeded\n", "done\n9\n"}},
        {atTwo + seed + "later:\n" + CountTo(10), "",
         {"start\n1\n0\n", "The random number seed is set to be read-only"}},
        {CountTo(10), atTwo + " push.d 5\n conv.d.v\n pop.v.v self $n$\nlater:\n",
         {"Writing to variable 'n' in managed object 'mover' which is read-only. Managed object can't be "
          "changed during the draw event"}},
        {CountTo(10), atTwo + " push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
                              " push.d 0\n conv.d.v\n"
                              " call.i instance_create_depth 4\n popz.v\nlater:\n",
         {"Unable to create managed object during draw or destroy event and before the rollback start event. "
          "Managed object can't be changed during the draw event"}},
    };
    for (const Case& c : cases) {
        Build(kSinglePlayer, c.step, " exit.i\n", c.draw);
        const RunResult r = Run("-noaudio -headless -noerrors -game ../games/rb.unx");
        ExpectInOrder(r.out, c.expected);
        ExpectNoSanitizerReport(r.out);
    }
}

// Keys pressed by the script reach the next frame's local input: with the
// default definition "d" and space read 1 (pressed in the first frame only)
// and the other labels 0; a player id equal to the player count is refused.
TEST_F(RollbackProcess, TheDefaultDefinitionPacksTheKeysForRollbackGetInput)
{
    auto at = [](int n, const std::string& body) {
        const std::string label = "not" + std::to_string(n);
        return " push.v self $n$\n push.d " + std::to_string(n) + "\n set.d.v eq\n bf " + label + "\n" + body +
               label + ":\n";
    };
    auto member = [](const std::string& name) {
        return " push.s \"" + name + "\"\n conv.s.v\n push.v self $r$\n call.i variable_struct_get 2\n"
               " call.i show_debug_message 1\n popz.v\n";
    };
    const std::string press = " push.d 68\n conv.d.v\n call.i keyboard_key_press 1\n popz.v\n"
                              " push.d 32\n conv.d.v\n call.i keyboard_key_press 1\n popz.v\n";
    const std::string read = " push.d 0\n conv.d.v\n call.i rollback_get_input 1\n pop.v.v self $r$\n" + RollbackSay("in") +
                             member("d") + member("space") + member("w") + member("d_pressed") +
                             member("space_released");
    const std::string step = " push.v self $n$\n push.d 1\n add.d.v\n pop.v.v self $n$\n" + at(2, press) +
                             at(3, read) + at(4, read) +
                             at(5, " push.d 1\n conv.d.v\n call.i rollback_get_input 1\n popz.v\n");
    Build(kSinglePlayer, step);
    const RunResult r = Run("-noaudio -headless -noerrors -game ../games/rb.unx");
    ExpectInOrder(r.out, {"in\n1\n1\n0\n1\n0\n", "in\n1\n1\n0\n0\n0\n", "Input player_id 1 is out of range."});
    ExpectNoSanitizerReport(r.out);
}

TEST_F(RollbackProcess, CreateRefusesBadArguments)
{
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {" push.d 0\n conv.d.v\n push.d 2\n conv.d.v\n call.i rollback_create_game 2\n popz.v\n",
         "Multiplayer rollback is only supported in the quillon target."},
        {" push.d 0\n conv.d.v\n call.i rollback_create_game 1\n popz.v\n",
         "rollback_create_game, number of players set to 0 but must be in the range 1 to 4."},
        {" push.d 5\n conv.d.v\n call.i rollback_create_game 1\n popz.v\n",
         "rollback_create_game, number of players set to 5 but must be in the range 1 to 4."},
    };
    for (const Case& c : cases) {
        Build(c.call, CountTo(3));
        const RunResult r = Run("-noaudio -headless -noerrors -game ../games/rb.unx");
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.call << r.out;
        EXPECT_EQ(r.out.find("Starting in"), std::string::npos) << r.out;
        ExpectNoSanitizerReport(r.out);
    }
}

// Players of a layered game: the ctl object defines the player object and
// the preferences before a two-player sync test; each player object is made
// on the "Instances" layer with its record and preferences before its create
// event runs; then the start event asks for what the case reads.
class RollbackPlayers : public process_test::RunnerProcess {
protected:
    void Build(const std::string& ctlCreate, const std::string& start)
    {
        const std::string text =
            "header\n version 17\n major 2\n debug_off 1\n last_instance 200000\n rooms 0\nend\n"
            "code ctl_create\n" +
            ctlCreate + " exit.i\nend\ncode player_create\n" + RollbackSay("made") + RollbackSayVar("self", "player_id") +
            RollbackSayVar("self", "player_local") + RollbackSayVar("self", "player_name") + RollbackSayVar("self", "player_type") +
            RollbackSayVar("self", "player_prefs") + " exit.i\nend\ncode ctl_start\n" + start +
            " call.i game_end 0\n popz.v\n exit.i\nend\n"
            "object ctl\n managed 1\n event 0 0 ctl_create\n event 7 77 ctl_start\nend\n"
            "object player\n managed 1\n event 0 0 player_create\nend\n"
            "room only\n speed 60\n flags 0x00020000\n instance 10 10 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
            " layer Instances 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\nend\n";
        Game("games/players.unx", text);
    }
};

const std::string kDefinePlayer = " push.d 1\n conv.d.v\n call.i rollback_define_player 1\n popz.v\n";
const std::string kUseBluePrefs = " push.s \"blue\"\n conv.s.v\n call.i rollback_use_player_prefs 1\n popz.v\n";

TEST_F(RollbackPlayers, ASyncTestMakesOnePlayerObjectPerPlayerWithItsRecordAndPreferences)
{
    const std::string start = " push.d 1\n conv.d.v\n call.i rollback_get_player_prefs 1\n"
                              " call.i show_debug_message 1\n popz.v\n"
                              " push.s \"player_type\"\n conv.s.v\n push.d 1\n conv.d.v\n call.i rollback_get_info 1\n"
                              " call.i variable_struct_get 2\n call.i show_debug_message 1\n popz.v\n";
    // With preferences on, the session waits for the script's start.
    Build(kUseBluePrefs + kDefinePlayer + kSyncTest + " call.i rollback_start_game 0\n popz.v\n", start);
    const RunResult r = Run("-noaudio -headless -noerrors -game ../games/players.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectInOrder(r.out, {"Preferences set for player 0.\n", "Preferences set for player 1.\n",
                          "Creating 2 player objects in room.\n", "made\n0\n1\nplayer 0\nUser\nblue\n",
                          "made\n1\n0\nplayer 1\nGuest\nblue\n", "blue\nGuest\n"});
    ExpectNoSanitizerReport(r.out);
}

TEST_F(RollbackPlayers, RefusalsAndTheRoomWithoutADefinition)
{
    struct Case {
        std::string ctlCreate, start;
        std::vector<std::string> expected;
    } cases[] = {
        {kSyncTest, "", {"Creating 2 player objects in room.\n",
                         "If player objects are created manually, make sure they are managed or multiplayer may not "
                         "work correctly.\n"}},
        {kSyncTest, " push.d 2\n conv.d.v\n call.i rollback_get_info 1\n popz.v\n",
         {"Info player_id 2 is out of range."}},
        {kSyncTest + kDefinePlayer, "",
         {"rollback_define_player must be called before rollback_create_game and rollback_join_game."}},
        {" push.d 900\n conv.d.v\n push.s \"x\"\n conv.s.v\n call.i string_repeat 2\n"
         " call.i rollback_use_player_prefs 1\n popz.v\n",
         "", {"rollback_use_player_prefs: the preferences take "}},
        {kSyncTest, " push.s \"red\"\n conv.s.v\n call.i rollback_set_player_prefs 1\n popz.v\n",
         {"rollback_use_player_prefs must be called before rollback_set_player_prefs."}},
    };
    for (const Case& c : cases) {
        Build(c.ctlCreate, c.start);
        const RunResult r = Run("-noaudio -headless -noerrors -game ../games/players.unx");
        ExpectInOrder(r.out, c.expected);
        ExpectNoSanitizerReport(r.out);
    }
}

} // namespace

// Sequences in real runs: kiln-runner, headless, plays layered games.
//
// Events: the room holds two sequence elements. "play" loops a graphic key showing
// a sprite that carries its own sequence, whose message key reaches the
// instances' broadcast event as a sprite event each time the sprite's frames
// pass it; its own message key makes a broadcast that creates an instance,
// which does not get that broadcast but later ones; its asynchronous system
// method runs before the instances' event. "held" is paused from the start:
// no step method and no message of it, yet destroying it runs its destroy
// and clean-up methods.
//
// Instances: an instance track whose key names no object makes nothing, one
// object under two keys makes two instances, and overrides replace a key's
// object (made on the element's layer by the first update, at depth 0 by a
// later override walk) or name a room instance, which outlives the element.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::B;
using bytecode_text::Call;
using bytecode_text::Drop;
using bytecode_text::G;
using bytecode_text::N;
using bytecode_text::S;
using bytecode_text::Set;
using bytecode_text::Show;

std::string Data(const std::string& key)
{
    return Call("ds_map_find_value", {" push.v self $event_data$\n", S(key)});
}

std::string Code(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " exit.i\nend\n";
}

// A script the sequence's event entries name: it prints the text.
std::string Method(const std::string& name, const std::string& text)
{
    return Code(name, Show(S(text))) + "script " + name + " " + name + "\n";
}

std::string SequenceRunGame()
{
    const std::string step = Set("n", G("n") + N(1) + " add.v.v\n") + G("n") + N(6) +
                             " set.v.v eq\n bf later\n" + Drop(Call("layer_sequence_destroy", {G("held")})) +
                             "later:\n" + G("n") + N(12) + " set.v.v eq\n bf done\n" + Drop(Call("game_end", {})) +
                             "done:\n";
    const std::string broadcast = Show(S("bc")) + Show(Data("event_type")) + Show(Data("message")) +
                                  G("made") + N(0) + " set.v.v eq\n bf made\n" + Set("made", N(1)) +
                                  Drop(Call("instance_create_depth", {N(0), N(0), N(0), N(1)})) + "made:\n";
    return "header\n version 17\n major 2\n last_instance 100010\n name \"seqev\"\n rooms 0\nend\n"
           "page 8 8 png fill 0xFF0000FF\nentry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr\n size 8 8\n bbox 0 7 7 0\n extended 2 0\n speed 1 1\n sequence-of 0\n frame 0 0 0 0\nend\n" +
           Code("ctl_create", Set("n", N(0)) + Set("made", N(0)) +
                                  Set("held", Call("array_get", {Call("layer_get_all_elements", {S("Held")}), N(0)})) +
                                  Drop(Call("layer_sequence_pause", {G("held")}))) +
           Code("ctl_step", step) + Code("ctl_broadcast", broadcast) + Code("ctl_async", Show(S("inst async"))) +
           Code("late_broadcast", Show(S("late")) + Show(Data("message"))) +
           Method("play_async", "seq async") + Method("held_step", "held step") +
           Method("held_destroy", "held destroy") + Method("held_cleanup", "held cleanup") +
           "object ctl\n event 0 0 ctl_create\n event 3 0 ctl_step\n event 7 76 ctl_broadcast\n"
           " event 7 75 ctl_async\nend\n"
           "object late\n event 7 76 late_broadcast\nend\n"
           "sequence frames\n length 4\n playback 1\n speed 1\n speed_type 1\n message 2 1 ch 0 \"two\"\n"
           " track SpriteFramesTrack \"frames\"\n  key 0 1 ch 0 0\n  key 1 1 ch 0 0\n  key 2 1 ch 0 0\n"
           "  key 3 1 ch 0 0\n end\n"
           "end\n"
           "sequence play\n length 30\n playback 1\n speed 1\n speed_type 1\n message 1 1 ch 0 \"hello\"\n"
           " event 6 play_async\n"
           " track GraphicTrack \"g\"\n  key 0 30 ch 0 0\n end\n"
           "end\n"
           "sequence held\n length 30\n playback 1\n speed 1\n speed_type 1\n message 1 1 ch 0 \"heldmsg\"\n"
           " event 1 held_destroy\n event 2 held_cleanup\n event 3 held_step\n"
           "end\n"
           "room r\n size 64 64\n speed 60\n flags 0x00020000\n"
           " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
           " layer Seq 2 assets 10 0 0 0 0 1 1\n layer_sequence play 1 0 0 1 1 0xFFFFFFFF 1 0 0 0\n"
           " layer Held 3 assets 20 0 0 0 0 1 1\n layer_sequence held 2 0 0 1 1 0xFFFFFFFF 1 0 0 0\n"
           "end\n";
}

size_t Count(const std::string& out, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = out.find(what, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

class SequenceRunEndToEnd : public RunScriptFixture {
protected:
    // kiln-runner, headless, on the game; its console output.
    std::string RunGame(const std::string& game)
    {
        Build(game, "game.unx");
        // The save area lies in the test's directory, never the real home.
        const std::string command = "HOME=" + dir_.string() + " " + std::string(KILN_RUNNER_PATH) +
                                    " -headless -game " + Path("game.unx") + " >" + Path("stdout") + " 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Stdout();
        return Stdout();
    }
};

TEST_F(SequenceRunEndToEnd, SpriteKeysBroadcastsPausedElementsAndTheAsynchronousOrder)
{
    const std::string out = RunGame(SequenceRunGame());
    // The sprite's frames pass its key at heads 3, 7 and 11.
    EXPECT_EQ(Count(out, "bc\nsprite event\ntwo\n"), 3u) << out;
    EXPECT_EQ(Count(out, "bc\nsequence event\nhello\n"), 1u) << out;
    EXPECT_EQ(Count(out, "late\nhello\n"), 0u) << "made by the broadcast, not given it\n" << out;
    EXPECT_GE(Count(out, "late\ntwo\n"), 1u) << "later broadcasts reach it\n" << out;
    const size_t seqAsync = out.find("seq async\n"), instAsync = out.find("inst async\n");
    ASSERT_NE(seqAsync, std::string::npos) << out;
    ASSERT_NE(instAsync, std::string::npos) << out;
    EXPECT_LT(seqAsync, instAsync) << "sequence objects before instances";
    EXPECT_EQ(Count(out, "held step\n"), 0u) << out;
    EXPECT_EQ(Count(out, "heldmsg"), 0u) << out;
    EXPECT_EQ(Count(out, "held destroy\nheld cleanup\n"), 1u) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

std::string SequenceRunLine(const std::string& label, const std::string& value)
{
    return Show(S(label)) + Show(value);
}

// Code run when global n equals k.
std::string SequenceRunWhen(int k, const std::string& code)
{
    const std::string skip = "skip" + std::to_string(k);
    return G("n") + N(k) + " set.v.v eq\n bf " + skip + "\n" + code + skip + ":\n";
}

std::string Override(int object, int replacement)
{
    return Drop(Call("sequence_instance_override_object", {G("si"), N(object), N(replacement)}));
}

std::string First(int object)
{
    return Call("instance_find", {N(object), N(0)});
}

// Objects: 0 the controller, 1 walker, 2 swapped, 3 kept (room instance
// 100005), 4 unused, 5 five.
std::string OverrideGame()
{
    const std::string create =
        Set("n", N(0)) + Set("e", Call("array_get", {Call("layer_get_all_elements", {S("Seq")}), N(0)})) +
        Set("si", Call("layer_sequence_get_instance", {G("e")})) + Override(2, 5);
    const std::string step =
        Set("n", G("n") + N(1) + " add.v.v\n") +
        SequenceRunWhen(1, SequenceRunLine("walkers", Call("instance_number", {N(1)})) +
                    SequenceRunLine("swapped", Call("instance_number", {N(2)})) +
                    SequenceRunLine("five", Call("instance_number", {N(5)})) +
                    SequenceRunLine("five layer", Call("layer_get_name", {First(5) + " push.v -9 $layer$\n"})) +
                    SequenceRunLine("all", B("instance_count")) + Override(2, 100005)) +
        SequenceRunWhen(2, SequenceRunLine("five replaced", Call("instance_number", {N(5)})) +
                    SequenceRunLine("kept in", First(3) + " push.v -9 $in_sequence$\n") + Override(2, 5) + Override(4, 4) +
                    SequenceRunLine("five again", Call("instance_number", {N(5)})) +
                    SequenceRunLine("five depth", First(5) + " push.v -9 $depth$\n") +
                    Drop(Call("layer_sequence_destroy", {G("e")}))) +
        SequenceRunWhen(3, SequenceRunLine("kept", Call("instance_exists", {N(100005)})) +
                    SequenceRunLine("walkers left", Call("instance_number", {N(1)})) +
                    SequenceRunLine("five left", Call("instance_number", {N(5)})) + Drop(Call("game_end", {})));
    return "header\n version 17\n major 2\n last_instance 100010\n name \"seqover\"\n rooms 0\nend\n" +
           Code("ctl_create", create) + Code("ctl_step", step) +
           "object ctl\n event 0 0 ctl_create\n event 3 0 ctl_step\nend\n"
           "object walker\nend\nobject swapped\nend\nobject kept\nend\nobject unused\nend\nobject five\nend\n"
           "sequence s\n length 60\n playback 1\n speed 1\n speed_type 1\n"
           " track InstanceTrack \"none\"\n  key 0 60 ch 0 -1\n end\n"
           " track InstanceTrack \"two\"\n  key 0 30 ch 0 1\n  key 30 30 ch 0 1\n end\n"
           " track InstanceTrack \"swap\"\n  key 0 60 ch 0 2\n end\n"
           "end\n"
           "room r\n size 64 64\n speed 60\n flags 0x00020000\n"
           " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " instance 0 0 3 100005 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001 100005\n"
           " layer Seq 2 assets 10 0 0 0 0 1 1\n layer_sequence s 0 0 0 1 1 0xFFFFFFFF 1 0 0 0\n"
           "end\n";
}

TEST_F(SequenceRunEndToEnd, InstanceKeysAndOverridesByObjectAndById)
{
    const std::string out = RunGame(OverrideGame());
    // Two walkers, five in place of the swapped object on the element's
    // layer; no instance for the key of no object (the controller, the kept
    // instance, two walkers and five).
    EXPECT_NE(out.find("walkers\n2\nswapped\n0\nfive\n1\nfive layer\nSeq\nall\n5\n"), std::string::npos) << out;
    // An id replaces the owned five and is not owned; a later override
    // walk makes five again at depth 0.
    EXPECT_NE(out.find("five replaced\n0\nkept in\n1\nfive again\n1\nfive depth\n0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept\n1\nwalkers left\n0\nfive left\n0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

// Room 0 puts an element of "s" on a layer of room 1 (persistent, not
// current): it has an id, and no head until room 1 is entered. A head that
// is not a number puts an element of room 0 at 0.
std::string PersistentGame()
{
    const std::string create =
        Drop(Call("layer_set_target_room", {N(1)})) +
        Set("e", Call("layer_sequence_create", {S("Seq"), N(0), N(0), S("s")})) +
        Drop(Call("layer_reset_target_room", {})) + SequenceRunLine("made", G("e") + N(0) + " set.v.v ge\n conv.b.v\n") +
        SequenceRunLine("head before", Call("layer_sequence_get_headpos", {G("e")})) +
        Set("here", Call("layer_sequence_create", {S("Here"), N(0), N(0), S("s")})) +
        Drop(Call("layer_sequence_headpos", {G("here"), N(20)})) +
        Drop(Call("layer_sequence_headpos", {G("here"), " push.d nan\n conv.d.v\n"})) +
        SequenceRunLine("not a number", Call("layer_sequence_get_headpos", {G("here")})) +
        Drop(Call("room_goto", {N(1)}));
    const std::string entered =
        SequenceRunLine("head entered", Call("layer_sequence_get_headpos", {G("e")})) + Drop(Call("game_end", {}));
    return "header\n version 17\n major 2\n last_instance 100010\n name \"seqroom\"\n rooms 0 1\nend\n" +
           Code("ctl_create", create) + Code("checker_create", entered) +
           "object ctl\n event 0 0 ctl_create\nend\n"
           "object checker\n event 0 0 checker_create\nend\n"
           "sequence s\n length 60\n playback 1\n speed 1\n speed_type 1\nend\n"
           "room first\n size 64 64\n speed 60\n flags 0x00020000\n"
           " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
           " layer Here 2 assets 10 0 0 0 0 1 1\n"
           "end\n"
           "room second\n size 64 64\n speed 60\n persistent 1\n flags 0x00020000\n"
           " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
           " layer Seq 2 assets 10 0 0 0 0 1 1\n"
           "end\n";
}

TEST_F(SequenceRunEndToEnd, ElementsMadeInAnotherRoomAndHeadsThatAreNotNumbers)
{
    const std::string out = RunGame(PersistentGame());
    EXPECT_NE(out.find("made\n1\nhead before\n-1\nnot a number\n0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("head entered\n0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

} // namespace

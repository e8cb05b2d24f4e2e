// Sequences and curves as scripts see them, in real runs of builder-made
// games: runscript scripts make a sequence, tracks, keyframes and data
// through the built-ins and properties and read them back, make and evaluate
// a curve, and meet the family's refusals; kiln-runner plays a sequence put
// on a layer by script, steering it through the layer family's members and
// reading a playing node through the instance's activeTracks.
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::Call;
using bytecode_text::Drop;
using bytecode_text::G;
using bytecode_text::N;
using bytecode_text::S;
using bytecode_text::Set;
using bytecode_text::Show;

// obj.member, obj.member = value, obj.member[i] (obj: code pushing a struct).
std::string Get(const std::string& obj, const std::string& member)
{
    return obj + " push.v -9 $" + member + "$\n";
}
std::string Put(const std::string& obj, const std::string& member, const std::string& value)
{
    return value + obj + " pop.v.v -9 $" + member + "$\n";
}
std::string At(const std::string& obj, const std::string& member, int i)
{
    return obj + " push.i " + std::to_string(i) + "\n push.v -9 $" + member + "$[]\n";
}
std::string Arr(std::vector<std::string> items)
{
    return Call("@@NewKSLArray@@", std::move(items));
}
// A new keyframe of the kind on a new track of the same type, with one
// datum (set up by `data`, given the datum's code), stored as global name.
std::string TrackWithKey(const std::string& name, int type, const std::string& data)
{
    return Set(name, Call("sequence_track_new", {N(type)})) + Set("k", Call("sequence_keyframe_new", {N(type)})) +
           Set("d", Call("sequence_keyframedata_new", {N(type)})) + data +
           Put(G("k"), "channels", Arr({G("d")})) + Put(G(name), "keyframes", Arr({G("k")}));
}
std::string MapSize(const std::string& track)
{
    return Show(Call("ds_map_size", {Call("sequence_track_get_keyframe", {track, N(0)})}));
}

// "outer" (index 0) plays object 0 and nests "inner" (index 1), which plays
// objects 0 and 1: the objects are listed once each, in the order the walk
// meets them. Both come from the data file.
std::string SequenceViewsGame(int major, const std::string& scripts)
{
    return "header\n version 17\n major " + std::to_string(major) + "\nend\n" +
           "object o0\nend\nobject o1\nend\n"
           "sequence outer\n length 60\n"
           " track InstanceTrack \"i\"\n  key 0 10 ch 0 0\n end\n"
           " track SequenceTrack \"nest\"\n  key 0 10 ch 0 1\n end\n"
           "end\n"
           "sequence inner\n length 30\n"
           " track InstanceTrack \"a\"\n  key 0 10 ch 0 0\n end\n"
           " track InstanceTrack \"b\"\n  key 0 10 ch 0 1\n end\n"
           "end\n"
           // "linked" (index 2) has one track (id 4) linked to the one of
           // "source" (id 5), which has two keys.
           "sequence linked\n length 30\n track RealTrack \"l\"\n  tag link 5\n end\nend\n"
           "sequence source\n length 30\n"
           " track RealTrack \"s\"\n  key 0 5 ch 0 1 0 -1\n  key 10 5 ch 0 7 0 -1\n end\n"
           "end\n" +
           scripts;
}

std::string Script(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " push.d 0\n conv.d.v\n ret.v\nend\nscript " + name + " " + name + "\n";
}

using SequenceViewsEndToEnd = RunScriptFixture;

TEST_F(SequenceViewsEndToEnd, ScriptsBuildSequencesAndCurvesAndReadThemBack)
{
    const std::string s = G("s");
    const std::string body =
        Set("s", Call("sequence_create", {})) + Show(Call("sequence_get_name", {s})) +
        Show(Call("sequence_length", {s, N(-5)})) + Show(Call("sequence_get_length", {s})) +
        Drop(Call("sequence_fps", {s, N(-2)})) + Show(Call("sequence_get_fps", {s})) +
        Drop(Call("sequence_name", {s, S("made")})) + Show(Get(s, "name")) +
        // A real track with one key of value 5 at frame 2, without a curve.
        TrackWithKey("real", 3, Put(G("d"), "value", N(5)) + Put(G("k"), "frame", N(2))) +
        Put(s, "tracks", Arr({G("real")})) +
        Show(Call("array_length", {Call("sequence_get_tracks", {s})})) +
        Show(Call("sequence_track_get_numkeyframes", {G("real")})) +
        Set("m", Call("sequence_track_get_keyframe", {G("real"), N(0)})) + Show(Call("ds_map_size", {G("m")})) +
        Show(Call("ds_map_find_value", {G("m"), S("key")})) + Show(Call("ds_map_find_value", {G("m"), S("value")})) +
        Show(Call("ds_map_find_value", {G("m"), S("curve_index")})) +
        // Maps by track type: audio 7 keys, text 9, sequence 5; group none.
        TrackWithKey("audio", 2, "") + MapSize(G("audio")) + TrackWithKey("text", 17, "") + MapSize(G("text")) +
        TrackWithKey("nested", 7, "") + MapSize(G("nested")) +
        Set("group", Call("sequence_track_new", {N(11)})) + Show(Call("sequence_track_get_type", {G("group")})) +
        Show(Call("sequence_track_get_keyframe", {G("group"), N(0)})) + Show(Get(G("group"), "keyframes")) +
        // Message keyframes go to the sequence's message store.
        Put(s, "messageEventKeyframes", Arr({Call("sequence_keyframe_new", {N(15)})})) +
        Show(Call("array_length", {Get(s, "messageEventKeyframes")})) +
        // A curve of one linear channel from (0, 0) to (1, 10).
        Set("c", Call("animcurve_create", {})) + Set("ch", Call("animcurve_channel_new", {})) +
        Put(G("ch"), "name", S("y")) + Set("p0", Call("animcurve_point_new", {})) +
        Set("p1", Call("animcurve_point_new", {})) + Put(G("p1"), "posx", N(1)) + Put(G("p1"), "value", N(10)) +
        Put(G("ch"), "points", Arr({G("p0"), G("p1")})) + Put(G("c"), "channels", Arr({G("ch")})) +
        Show(Call("animcurve_channel_evaluate", {Call("animcurve_get_channel", {G("c"), S("y")}), N(0.25)})) +
        Show(Call("animcurve_get_channel_index", {G("c"), S("y")})) +
        Show(Call("animcurve_get_channel", {G("c"), S("nope")})) + Show(Call("animcurve_exists", {G("c")})) +
        Drop(Call("animcurve_destroy", {G("c")})) + Show(Call("animcurve_exists", {G("c")})) +
        // A script-made sequence goes; its struct no longer exists.
        Show(Call("sequence_exists", {s})) + Drop(Call("sequence_destroy", {s})) +
        Show(Call("sequence_exists", {s})) +
        // Data-file sequences: by name, and their objects without repeats.
        Show(Call("sequence_get_length", {S("inner")})) + Show(Call("sequence_get_objects", {S("outer")})) +
        // A linked track's keys are its target's.
        Show(S("linked")) + Set("l", Call("array_get", {Call("sequence_get_tracks", {S("linked")}), N(0)})) +
        Show(Call("sequence_track_get_numkeyframes", {G("l")})) +
        Set("m", Call("sequence_track_get_keyframe", {G("l"), N(1)})) +
        Show(Call("ds_map_find_value", {G("m"), S("key")})) + Show(Call("ds_map_find_value", {G("m"), S("value")}));
    Build(SequenceViewsGame(2, Script("main", body)), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("\n-1\n0\n0\nmade\n1\n1\n6\n2\n5\n-1\n7\n9\n5\n11\n-1\n-1\n1\n2.50\n0\n-1\n1\n0\n1\n0\n30\n"
                            "[ 1,0 ]\n"),
              std::string::npos)
        << Stdout() << Stderr();
    EXPECT_NE(Stdout().find("linked\n2\n10\n7\n"), std::string::npos) << Stdout() << Stderr();
}

TEST_F(SequenceViewsEndToEnd, RefusalsAndTheOlderFormat)
{
    const std::string c = G("c");
    const std::string curve = Set("c", Call("animcurve_create", {})) +
                              Put(c, "channels", Arr({Call("animcurve_channel_new", {})}));
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    } cases[] = {
        {"ide", Drop(Call("sequence_destroy", {S("outer")})),
         "sequence_destroy() - can't delete a sequence created in the IDE"},
        {"range", curve + Drop(Call("animcurve_get_channel", {c, N(1)})),
         "animcurve_get_channel() - specified channel index out of range"},
        {"track", Drop(Call("sequence_track_new", {N(12)})), "Unsupported track type"},
        {"layer", Drop(Call("layer_sequence_create", {S("nope"), N(0), N(0), S("nosuch")})),
         "layer_sequence_create() - could not find specified layer in current room"},
        {"data", Drop(Call("sequence_keyframedata_new", {N(8)})), "Unsupported keyframe type"},
        // A name is not looked up: it is read as an index.
        {"byname", Drop(Call("sequence_exists", {S("inner")})),
         "sequence_exists argument 1 incorrect type (string) expecting a Number"},
        {"override", Drop(Call("sequence_instance_override_object", {Call("sequence_get", {N(0)}), N(0), N(1)})),
         "sequence_instance_override_object() - specified sequence instance is not valid"},
        {"scalar", Drop(At(Call("sequence_get", {N(0)}), "length", 0)),
         "trying to index a property which is not an array"},
        {"past", Drop(At(Call("sequence_get", {N(0)}), "tracks", 5)),
         "trying to access index 5 from an array with 2 elements"},
    };
    std::string scripts;
    for (const Case& k : cases)
        scripts += Script(k.name, k.body);
    Build(SequenceViewsGame(2, scripts), "game.unx");
    for (const Case& k : cases) {
        EXPECT_NE(Run(Path("game.unx") + " " + k.name), 0) << k.name;
        EXPECT_NE(Stderr().find(k.error), std::string::npos) << k.name << "\n" << Stderr();
    }
    // The older format has none of these names.
    Build(SequenceViewsGame(1, Script("main", Drop(Call("sequence_create", {})))), "old.unx");
    EXPECT_NE(Run(Path("old.unx") + " main"), 0);
    EXPECT_NE((Stdout() + Stderr()).find("sequence_create"), std::string::npos) << Stdout() << Stderr();
}

} // namespace

namespace {

// code run when global steps equals n.
std::string SequenceViewsWhen(int n, const std::string& code)
{
    const std::string skip = "skip" + std::to_string(n) + "_" + std::to_string(code.size());
    return G("steps") + N(n) + " set.v.v eq\n bf " + skip + "\n" + code + skip + ":\n";
}

// kiln-runner, headless: the controller's create event puts "walk" (a
// one-shot of 60 frames at one frame per game frame, a graphic track whose
// position track holds x 25) on the assets layer and goes through the
// element members; its step event prints the head each step, reads the
// graphic node's posx at step 2, pauses at step 3 and plays again at step 5,
// when "short" (3 frames, one-shot) has finished and is played again; the
// game ends at step 7.
std::string RunnerGame()
{
    const std::string e = G("e"), spr = G("spr");
    const auto show = [](const std::string& label, const std::string& value) {
        return Show(S(label)) + Show(value);
    };
    const std::string create =
        Set("steps", N(0)) + Set("e", Call("layer_sequence_create", {S("Assets"), N(10), N(20), S("walk")})) +
        Set("i", Call("layer_sequence_get_instance", {e})) +
        Set("spr", Call("layer_sprite_get_id", {S("Spr"), S("spr")})) +
        Drop(Call("layer_sequence_headpos", {e, N(-5)})) + show("head -5", Call("layer_sequence_get_headpos", {e})) +
        Drop(Call("layer_sequence_headpos", {e, N(100)})) + show("head 100", Get(G("i"), "headPosition")) +
        Drop(Call("layer_sequence_headpos", {e, N(0)})) +
        Drop(Call("layer_sequence_headdir", {e, N(0)})) + show("dir 0", Call("layer_sequence_get_headdir", {e})) +
        Drop(Call("layer_sequence_headdir", {e, N(-7)})) + show("dir -7", Call("layer_sequence_get_headdir", {e})) +
        Drop(Call("layer_sequence_headdir", {e, N(0.2)})) + show("dir 0.2", Call("layer_sequence_get_headdir", {e})) +
        Drop(Call("layer_sequence_x", {spr, N(5)})) + show("sprite x", Call("layer_sequence_get_x", {spr})) +
        show("sprite instance", Call("layer_instance_get_instance", {spr})) +
        show("exists", Call("layer_sequence_exists", {S("Assets"), e})) +
        show("elsewhere", Call("layer_sequence_exists", {S("Spr"), e})) +
        Drop(Call("layer_sequence_x", {e, N(12)})) + show("x", Call("layer_sequence_get_x", {e})) +
        show("length", Call("layer_sequence_get_length", {e})) +
        show("element", Get(G("i"), "elementID")) + show("sequence", Get(Call("layer_sequence_get_sequence", {e}), "name")) +
        // Two elements of "other": it plays while either is there.
        Set("o1", Call("layer_sequence_create", {S("Assets"), N(0), N(0), S("other")})) +
        Set("o2", Call("layer_sequence_create", {S("Assets"), N(0), N(0), S("other")})) +
        Set("io", Call("layer_sequence_get_instance", {G("o1")})) +
        show("other plays", Call("sequence_instance_exists", {N(1)})) +
        Drop(Call("layer_sequence_destroy", {G("o1")})) + Drop(Call("layer_sequence_destroy", {G("o2")})) +
        show("other gone", Call("sequence_instance_exists", {N(1)})) +
        show("gone element", Call("layer_sequence_get_headpos", {G("o1")})) +
        show("gone id", Get(G("io"), "elementID")) +
        // A destroyed script sequence leaves its playing instance without one.
        Set("made", Call("sequence_create", {})) + Put(G("made"), "length", N(10)) +
        Set("im", Call("layer_sequence_get_instance",
                       {Call("layer_sequence_create", {S("Assets"), N(0), N(0), G("made")})})) +
        Drop(Call("sequence_destroy", {G("made")})) + show("orphan", Get(G("im"), "sequence")) +
        Set("short", Call("layer_sequence_create", {S("Assets"), N(0), N(0), S("short")})) +
        // An instance element is not the sequence members' to remove.
        Drop(Call("layer_sequence_destroy",
                  {Call("array_get", {Call("layer_get_all_elements", {S("Inst")}), N(0)})})) +
        show("instances", Call("array_length", {Call("layer_get_all_elements", {S("Inst")})}));
    const std::string step =
        Set("steps", G("steps") + N(1) + " add.v.v\n") + show("head", Get(G("i"), "headPosition")) +
        SequenceViewsWhen(2, show("posx", Get(At(G("i"), "activeTracks", 0), "posx"))) +
        SequenceViewsWhen(3, Drop(Call("layer_sequence_pause", {e})) + show("paused", Call("layer_sequence_is_paused", {e}))) +
        SequenceViewsWhen(5, Drop(Call("layer_sequence_play", {e})) +
                    show("short finished", Call("layer_sequence_is_finished", {G("short")})) +
                    Drop(Call("layer_sequence_play", {G("short")})) +
                    show("short again", Call("layer_sequence_get_headpos", {G("short")})) +
                    show("short finished", Call("layer_sequence_is_finished", {G("short")}))) +
        SequenceViewsWhen(7, Drop(Call("game_end", {})));
    return "header\n version 17\n major 2\n rooms 0\nend\n"
           "page 64 64 png fill 0xFF0000FF\nentry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite box\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n"
           "sequence walk\n length 60\n speed 1\n speed_type 1\n"
           " track GraphicTrack \"g\"\n  key 0 60 ch 0 0\n"
           "  track RealTrack \"position\"\n   param 14\n   key 0 60 ch 0 25 0 -1 ch 1 7 0 -1\n  end\n"
           " end\n"
           "end\n"
           "sequence other\n length 10\nend\n"
           "sequence short\n length 3\n speed 1\n speed_type 1\nend\n"
           "code made\n" + create + " exit.i\nend\n"
           "code stepped\n" + step + " exit.i\nend\n"
           "object ctl\n event 0 0 made\n event 3 0 stepped\nend\n"
           "room rm\n flags 0x00020000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
           " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
           " layer Assets 2 assets 10 0 0 0 0 1 1\n"
           " layer Spr 3 assets 20 0 0 0 0 1 1\n layer_sprite spr 0 1 2 1 1 0xFFFFFFFF 1 0 0 0\nend\n";
}

TEST_F(SequenceViewsEndToEnd, RunnerPlaysASequencePutOnALayerByScript)
{
    Build(RunnerGame(), "game.unx");
    const std::string command =
        std::string(KILN_RUNNER_PATH) + " -headless -game " + Path("game.unx") + " >" + Path("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << Stdout();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Stdout();
    const std::string out = Stdout();
    EXPECT_NE(out.find("head -5\n0\nhead 100\n60\ndir 0\n1\ndir -7\n-1\ndir 0.2\n1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("layer_sequence_x() - invalid sequence element specified"), std::string::npos) << out;
    EXPECT_NE(out.find("sprite x\n-1\nsprite instance\n-4\nexists\n1\nelsewhere\n0\nx\n12\nlength\n60\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("other plays\n1\nother gone\n0\ngone element\n-1\ngone id\n-1\norphan\n-1\ninstances\n1\n"),
              std::string::npos)
        << out;
    // A finished one-shot plays again from its start.
    EXPECT_NE(out.find("short finished\n1\nshort again\n0\nshort finished\n0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("posx\n25\n"), std::string::npos) << out;
    // One frame a step; paused at step 3, played again at step 5.
    std::vector<std::string> heads;
    for (size_t at = 0; (at = out.find("head\n", at)) != std::string::npos;) {
        at += 5;
        heads.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"1", "2", "3", "3", "3", "4", "5"})) << out;
}

} // namespace

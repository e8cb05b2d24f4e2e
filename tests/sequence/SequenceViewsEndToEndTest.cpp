// Sequences and curves as scripts see them, in real runs of builder-made
// games: runscript scripts make a sequence, tracks, keyframes and data
// through the built-ins and properties and read them back, make and evaluate
// a curve, and meet the family's refusals; kiln-runner plays a sequence put
// on a layer by script, steering it through the layer family's members and
// reading a playing node through the instance's activeTracks.
#include <string>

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
std::string Game(int major, const std::string& scripts)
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
        Show(Call("sequence_get_length", {S("inner")})) + Show(Call("sequence_get_objects", {S("outer")}));
    Build(Game(2, Script("main", body)), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("\n-1\n0\n0\nmade\n1\n1\n6\n2\n5\n-1\n7\n9\n5\n11\n-1\n-1\n1\n2.50\n0\n-1\n1\n0\n1\n0\n30\n"
                            "[ 1,0 ]\n"),
              std::string::npos)
        << Stdout() << Stderr();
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
        {"data", Drop(Call("sequence_keyframedata_new", {N(8)})), "Unsupported keyframe type"},
        {"scalar", Drop(At(Call("sequence_get", {N(0)}), "length", 0)),
         "trying to index a property which is not an array"},
        {"past", Drop(At(Call("sequence_get", {N(0)}), "tracks", 5)),
         "trying to access index 5 from an array with 2 elements"},
    };
    std::string scripts;
    for (const Case& k : cases)
        scripts += Script(k.name, k.body);
    Build(Game(2, scripts), "game.unx");
    for (const Case& k : cases) {
        EXPECT_NE(Run(Path("game.unx") + " " + k.name), 0) << k.name;
        EXPECT_NE(Stderr().find(k.error), std::string::npos) << k.name << "\n" << Stderr();
    }
    // The older format has none of these names.
    Build(Game(1, Script("main", Drop(Call("sequence_create", {})))), "old.unx");
    EXPECT_NE(Run(Path("old.unx") + " main"), 0);
    EXPECT_NE((Stdout() + Stderr()).find("sequence_create"), std::string::npos) << Stdout() << Stderr();
}

} // namespace

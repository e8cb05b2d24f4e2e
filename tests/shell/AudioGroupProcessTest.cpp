// Audio groups and streams in a real run: a headless game beside its
// builder-made "audiogroup1.dat" loads group 1 at start (its sound refuses to
// play until then), gets exactly one event 72 naming the group as a number,
// then plays the group's sound and unloads it; a stream's name that leaves
// the bundle is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "GameBuilder_Format.h"
#include "audio/TestWavImage.h"
#include "shell/ProcessTestSupport.h"
#include "support/BytecodeText.h"

namespace {

using namespace bytecode_text;
using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;

// A fixture that adds nothing to RunnerProcess; each test builds its game files under its
// directory and runs the runner there.
class AudioGroupProcess : public process_test::RunnerProcess {};

TEST_F(AudioGroupProcess, AGroupLoadsFromItsFilePostsOneEventAndItsSoundThenPlays)
{
    // A sawtooth of 4800 samples repeating every 100 samples, from 0 up to 9900; the group file
    // carries it as a base64 mono 16-bit WAV.
    std::vector<int16_t> tone(4800);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t((i % 100) * 100);
    const std::string wav = GameBase64_Encode(MonoWav16(tone));

    std::string init = "code init\n";
    // The first load of group 1 prints 1 and the repeat prints 0, yet only one load event may
    // follow.
    init += Print("load ", Call("audio_group_load", {N(1)}));
    init += Print("again ", Call("audio_group_load", {N(1)}));
    init += Print("name ", Call("audio_group_name", {N(1)}));
    // Sound 0 belongs to group 1, so playing it before the load finishes fails with -1 and an
    // error line.
    init += Print("early ", Call("audio_play_sound", {N(0), N(1), N(0)}));
    init += Print("outside ", Call("audio_create_stream", {S("../game.unx")}));
    // Zeroes the step counter that the counter code reads, then ends the init script.
    init += " push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\n";
    // The key string must be pushed first; this suffix then reads that key from the event's
    // async_load map.
    const std::string find = " push.v builtin $async_load$\n call.i ds_map_find_value 2\n";
    std::string event = "code ev\n";
    event += Print("type ", S("type") + find);
    event += Print("group ", S("group_id") + find);
    event += Print("is number ", Call("is_real", {S("group_id") + find}));
    event += Print("loaded ", Call("audio_group_is_loaded", {N(1)}));
    event += Print("progress ", Call("audio_group_load_progress", {N(1)}));
    // A real play returns a handle above 400000, so this prints 1 for a started sound and 0 for
    // -1.
    event += Print("playing ", Call("audio_play_sound", {N(0), N(1), N(0)}) + N(400000) + " set.v.v gt\n conv.b.v\n");
    event += Print("unload ", Call("audio_group_unload", {N(1)}));
    event += " exit.i\nend\n";
    // Ends 20 steps after the start whatever arrived.
    const std::string step = "code counter\n" + Set("steps", G("steps") + N(1) + " add.v.v\n") + G("steps") +
                             N(20) + " set.v.v ge\n bf running\n call.i game_end 0\n popz.v\nrunning:\n exit.i\nend\n";
    // Group 0 is "default" and group 1 is "sfx", so the group named by number 1 is "sfx"; only
    // group 1 gets audio data.
    const std::string text = "header\n version 17\n debug_off 1\n rooms 0\nend\noptions newer\n flags 4\nend\n" + init +
                             event + step +
                             "script init init\nglobal init\n"
                             "object listener\n event 7 72 ev\n event 3 0 counter\nend\n"
                             "room r\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
                             "sound blip \"-\" 0 1 1 0\naudiogroup \"default\"\naudiogroup \"sfx\"\n"
                             "audiogroup-audio 1 \"" + wav + "\"\n";
    Game("games/g.unx", text);
    GameGroupFiles files;
    std::vector<GameBuilderError> errors;
    // The builder reads the same text and must emit exactly one group file, which is written where
    // the runner looks for group 1 beside g.unx.
    ASSERT_TRUE(GameBuilder_BuildGroupFiles(text, files, errors));
    ASSERT_EQ(files.size(), 1u);
    std::ofstream(GameBuilder_GroupFilePath(dir_ + "/games/g.unx", 1), std::ios::binary)
        .write(reinterpret_cast<const char*>(files[0].second.data()), std::streamsize(files[0].second.size()));

    const RunResult r = Run("-headless -game ../games/g.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    // Each expected line must appear after the previous one, so the early failure comes before
    // "Loaded" and the unload follows the play.
    ExpectInOrder(r.out, {"load 1\n", "again 0\n", "name sfx\n", "Error: Audio group for blip (1) is not loaded\n",
                          "early -1\n", "audio_create_stream : could not file file '../game.unx'\n", "outside -1\n",
                          "Audio group 1 -> Loaded\n", "type audiogroup_load\n", "group 1\n", "is number 1\n",
                          "loaded 1\n", "progress 100\n", "playing 1\n", "Audio group 1 -> Unloading...\n",
                          "unload 1\n", "Audio group 1 -> Unloaded\n"});
    // Every occurrence is counted so that a second load event, for example from the repeated load
    // call, fails the test.
    size_t events = 0;
    for (size_t at = r.out.find("type audiogroup_load"); at != std::string::npos;
         at = r.out.find("type audiogroup_load", at + 1))
        ++events;
    EXPECT_EQ(events, 1u) << r.out;
}

} // namespace

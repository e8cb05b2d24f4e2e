// Ogg sounds in a real run: a headless game streams an Ogg sound (from a file
// beside the game, from the game file's memory, or as a stream the script
// makes of the file) into OpenAL Soft's wave
// writer; the written file holds the outside decoder's samples times the
// centre pan of a mono source, a looping stream repeats them without a gap or
// a doubled block, and a stream shorter than one block plays once and frees
// its voice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder_Format.h"
#include "audio/TestOgg.h"
#include "audio/TestWavImage.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;
namespace fs = std::filesystem;

constexpr float kCentrePan = 0.70710677f;

// The game: the create event plays sound 0 (looping or not) and prints the
// handle; every step prints audio_is_playing of it; the game ends after
// `steps` steps at 30 a second.
std::string StreamGame(const std::string& soundLine, bool loop, int steps)
{
    return "header\n version 17\n debug_off 1\n rooms 0\nend\n"
           "options newer\n flags 4\nend\n"
           "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n"
           " push.d 1\n conv.d.v\n push.d " + std::string(loop ? "1" : "0") +
           "\n conv.d.v\n push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n"
           " call.i audio_play_sound 4\n pop.v.v global $h$\n"
           " push.v global $h$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
           "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
           " push.v global $h$\n call.i audio_is_playing 1\n call.i show_debug_message 1\n popz.v\n"
           " push.v global $n$\n push.d " + std::to_string(steps) + "\n set.d.v ge\n bf running\n"
           " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
           "object player\n event 0 0 start\n event 3 0 counter\nend\n"
           "room only\n speed 30\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n" + soundLine;
}

// The frames a mono stream gives at the centre pan, with leading silence
// left out (as the written file's is).
std::vector<int16_t> OggExpected(const std::string& raw)
{
    std::vector<int16_t> frames;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        int16_t s;
        memcpy(&s, raw.data() + i, 2);
        const auto v = int16_t(std::trunc(float(s) / 32768.0f * kCentrePan * 32768.0f));
        frames.push_back(v);
        frames.push_back(v);
    }
    return frames;
}

std::vector<std::string> OggPlayingLines(const std::string& out, const std::string& handle)
{
    std::vector<std::string> lines;
    const size_t at = out.find(handle + "\n");
    if (at == std::string::npos)
        return lines;
    std::istringstream in(out.substr(at + handle.size() + 1));
    for (std::string line; std::getline(in, line);)
        if (line == "1" || line == "0")
            lines.push_back(line);
    return lines;
}

// Leading frames equal to zero in both are skipped; then `count` samples
// compared (the reference taken round and round when it loops). Empty when
// they agree, else the first difference.
std::string CompareSamples(const std::vector<int16_t>& out, const std::vector<int16_t>& ref, size_t count, bool loops)
{
    size_t r0 = 0;
    while (r0 + 1 < ref.size() && ref[r0] == 0 && ref[r0 + 1] == 0)
        r0 += 2;
    if (out.size() < count)
        return "the file holds " + std::to_string(out.size() / 2) + " frames";
    for (size_t i = 0; i < count; ++i) {
        const size_t at = r0 + i;
        const int16_t want = loops ? ref[at % ref.size()] : (at < ref.size() ? ref[at] : 0);
        if (out[i] != want)
            return "sample " + std::to_string(i) + " (frame " + std::to_string(i / 2) + "): " + std::to_string(out[i]) +
                   " != " + std::to_string(want);
    }
    return {};
}

class OggProcess : public process_test::RunnerProcess {
protected:
    void SetUp() override
    {
        RunnerProcess::SetUp();
        ASSERT_TRUE(ogg_test::MakeOgg(dir_, "music.ogg", 24000, 1));
        ASSERT_TRUE(ogg_test::MakeOgg(dir_, "short.ogg", 3000, 1));
        fs::copy_file(dir_ + "/music.ogg", dir_ + "/bin/assets/music.ogg");
        wave_ = process_test::UseWaveWriter(dir_);
    }
    void TearDown() override
    {
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        RunnerProcess::TearDown();
    }
    std::string Audio(const std::string& name)
    {
        return "audio \"" + GameBase64_Encode(ogg_test::ReadAll(dir_ + "/" + name)) + "\"\n";
    }
    std::vector<int16_t> Written()
    {
        std::vector<int16_t> written;
        std::string why;
        EXPECT_TRUE(ReadStereo16(wave_, &written, &why)) << why;
        return DropStarvedSilence(written);
    }
    // Runs the game until the written file agrees with the reference and
    // the sound's last state is the one expected. A loaded machine can
    // starve OpenAL Soft's own sink (a repeated or dropped stretch of its
    // queue, or a sound still playing when the game looks) in one run; a
    // fault of the streaming shows in every run, so three runs that all
    // differ fail.
    void ExpectWritten(const std::vector<int16_t>& ref, size_t count, bool loops, const std::string& lastLine)
    {
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const RunResult r = Run("-headless");
            EXPECT_EQ(r.status, 0) << r.out;
            ExpectNoSanitizerReport(r.out);
            ExpectInOrder(r.out, {"Opened libopenal.so...\n", "400001\n"});
            const std::vector<std::string> lines = OggPlayingLines(r.out, "400001");
            ASSERT_FALSE(lines.empty()) << r.out;
            EXPECT_EQ(lines.front(), "1");
            const std::vector<int16_t> out = Written();
            why = CompareSamples(out, ref, count != 0 ? count : out.size(), loops);
            if (why.empty() && !lastLine.empty() && lines.back() != lastLine)
                why = "the sound's last state was " + lines.back() + ", not " + lastLine;
            if (why.empty())
                return;
        }
        ADD_FAILURE() << why;
    }
    std::string wave_;
};

TEST_F(OggProcess, StreamedSoundsReachTheWaveWriterAsTheOutsideDecoderGivesThem)
{
    const std::vector<int16_t> music = OggExpected(ogg_test::ReadAll(dir_ + "/music.ogg.raw"));
    struct Case {
        const char* what;
        std::string sound;
    } cases[] = {
        {"from the bundle file", "sound music \"music.ogg\" 1 1 0 0\n"},
        {"from memory", "sound music \"-\" 102 1 0 0\n" + Audio("music.ogg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Game("bin/assets/game.unx", StreamGame(c.sound, false, 40));
        // The whole sound, then silence; the voice is released.
        ExpectWritten(music, 0, false, "0");
    }
    // A stream of the same bundle file, made by the script, plays the same.
    std::string stream = StreamGame("", false, 40);
    const std::string sound0 = " push.d 0\n conv.d.v\n call.i audio_play_sound 4\n";
    stream.replace(stream.find(sound0), sound0.size(),
                   " push.s \"music.ogg\"\n conv.s.v\n call.i audio_create_stream 1\n call.i audio_play_sound 4\n");
    Game("bin/assets/game.unx", stream);
    ExpectWritten(music, 0, false, "0");
}

TEST_F(OggProcess, ALoopingStreamRepeatsWithoutAGapAndAShortOnePlaysOnce)
{
    const std::vector<int16_t> once = OggExpected(ogg_test::ReadAll(dir_ + "/short.ogg.raw"));
    // Looping: about a second of the 3000-frame sound round and round.
    Game("bin/assets/game.unx", StreamGame("sound s \"-\" 102 1 0 0\n" + Audio("short.ogg"), true, 30));
    ExpectWritten(once, once.size() * 3, true, "");
    // Not looping: once, then the voice is released.
    Game("bin/assets/game.unx", StreamGame("sound s \"-\" 102 1 0 0\n" + Audio("short.ogg"), false, 20));
    ExpectWritten(once, 0, false, "0");
}

// A sync group in a real run: the create event makes a group, adds the
// streamed sound (channel 0) and a WAV sound (refused, -1), starts it; every
// step prints whether the group plays. It plays, ends with its sound, and the
// written file holds sound.
TEST_F(OggProcess, ASyncGroupPlaysItsStreamedSoundAndRefusesAWav)
{
    const std::string add = " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d %SOUND%\n conv.d.v\n"
                            " push.v global $g$\n call.i audio_play_in_sync_group 4\n call.i show_debug_message 1\n"
                            " popz.v\n";
    auto adding = [&](const char* sound) {
        std::string a = add;
        a.replace(a.find("%SOUND%"), 7, sound);
        return a;
    };
    const std::string game =
        "header\n version 17\n debug_off 1\n rooms 0\nend\n"
        "options newer\n flags 4\nend\n"
        "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n"
        " push.d 0\n conv.d.v\n call.i audio_create_sync_group 1\n pop.v.v global $g$\n" +
        adding("0") + adding("1") +
        " push.v global $g$\n call.i audio_start_sync_group 1\n popz.v\n exit.i\nend\n"
        "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
        " push.v global $g$\n call.i audio_sync_group_is_playing 1\n call.i show_debug_message 1\n popz.v\n"
        " push.v global $n$\n push.d 40\n set.d.v ge\n bf running\n"
        " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
        "object player\n event 0 0 start\n event 3 0 counter\nend\n"
        "room only\n speed 30\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "sound music \"-\" 102 1 0 0\nsound beep \"-\" 0 1 0 1\n" + Audio("music.ogg") + "audio \"" +
        GameBase64_Encode(MonoWav16(std::vector<int16_t>(100, 1000))) + "\"\n";
    Game("bin/assets/game.unx", game);
    const RunResult r = Run("-headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    ExpectInOrder(r.out, {"\n0\n", "Error: cannot play uncompressed sounds in a sync group\n", "-1\n"});
    const std::vector<std::string> lines = OggPlayingLines(r.out, "-1");
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "0");
    const std::vector<int16_t> out = Written();
    size_t loud = 0;
    for (int16_t v : out)
        loud += v > 1000 || v < -1000 ? 1 : 0;
    EXPECT_GT(loud, 1000u) << "the group's sound is in the file";
}

} // namespace

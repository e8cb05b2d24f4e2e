// Sound in a real run: a headless game plays a test-made tone from its
// create event and prints audio_is_playing every step. Through OpenAL Soft's
// wave writer the written file holds the tone sample for sample (the mixer's
// centre pan of a mono source, times the play's gain); without a usable
// system library the silent device takes over with its message and the
// sound still ends on its clock; "-noaudio" opens nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder_Format.h"
#include "audio/TestWavImage.h"
#include "shell/ProcessTestSupport.h"

namespace {

using process_test::ExpectInOrder;
using process_test::ExpectNoSanitizerReport;
using process_test::RunResult;
namespace fs = std::filesystem;

constexpr int kRate = 48000;

// A 1 kHz tone of n samples, 16-bit.
std::vector<int16_t> Tone(int n)
{
    std::vector<int16_t> s(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        s[size_t(i)] = int16_t(std::lrint(12000.0 * std::sin(2.0 * M_PI * 1000.0 * i / kRate)));
    return s;
}

// The game: the create event plays sound 0 once at the gain and prints the
// handle; every step prints audio_is_playing of it; the game ends after
// `steps` steps at 30 a second.
std::string ToneGame(const std::vector<int16_t>& tone, const std::string& gain, int steps)
{
    return "header\n version 17\n debug_off 1\n rooms 0\nend\n"
           "options newer\n flags 4\nend\n"
           "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n"
           " push.d " + gain + "\n conv.d.v\n push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n"
           " call.i audio_play_sound 4\n pop.v.v global $h$\n"
           " push.v global $h$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
           "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
           " push.v global $h$\n call.i audio_is_playing 1\n call.i show_debug_message 1\n popz.v\n"
           " push.v global $n$\n push.d " + std::to_string(steps) + "\n set.d.v ge\n bf running\n"
           " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
           "object player\n event 0 0 start\n event 3 0 counter\nend\n"
           "room only\n speed 30\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
           "sound tone \"-\" 0 1 0 0\naudio \"" + GameBase64_Encode(MonoWav16(tone)) + "\"\n";
}

// The lines the steps printed after the handle: "1" while the tone played,
// then "0".
std::vector<std::string> AudioPlayingLines(const std::string& out, const std::string& handle)
{
    std::vector<std::string> lines;
    std::istringstream in(out.substr(out.find(handle + "\n") + handle.size() + 1));
    for (std::string line; std::getline(in, line);)
        if (line == "1" || line == "0")
            lines.push_back(line);
    return lines;
}

// Starts with playing steps and ends with silent ones, and never plays again.
void ExpectPlayedThenEnded(const std::vector<std::string>& lines)
{
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "0");
    size_t firstSilent = 0;
    while (firstSilent < lines.size() && lines[firstSilent] == "1")
        ++firstSilent;
    for (size_t i = firstSilent; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "0") << i;
}

class AudioProcess : public process_test::RunnerProcess {
protected:
    void TearDown() override
    {
        unsetenv("ALSOFT_CONF");
        unsetenv("LD_LIBRARY_PATH");
        setenv("ALSOFT_DRIVERS", "null", 1);
        RunnerProcess::TearDown();
    }
};

// The sounding frames of a written file against those of the tone at a
// pan: "" when they agree in order and number, else the first difference.
// Silent frames of both sides are left out: a loaded machine can starve the
// writer's sink, which then puts silence anywhere, also beside the tone's
// own zero samples.
std::string CompareSounding(const std::vector<int16_t>& written, const std::vector<int16_t>& tone, float pan)
{
    std::vector<int16_t> out;
    for (size_t f = 0; f + 1 < written.size(); f += 2)
        if (written[f] != 0 || written[f + 1] != 0)
            out.insert(out.end(), {written[f], written[f + 1]});
    std::vector<int16_t> expected;
    for (const int16_t sample : tone) {
        const auto v = int16_t(std::trunc(float(sample) / 32768.0f * pan * 32768.0f));
        if (v != 0)
            expected.insert(expected.end(), {v, v});
    }
    for (size_t i = 0; i < expected.size() && i < out.size(); ++i)
        if (out[i] != expected[i])
            return "sounding frame " + std::to_string(i / 2) + " channel " + std::to_string(i % 2) + ": " +
                   std::to_string(out[i]) + " != " + std::to_string(expected[i]);
    if (out.size() != expected.size())
        return std::to_string(out.size() / 2) + " sounding frames written, the tone has " +
               std::to_string(expected.size() / 2);
    return "";
}

TEST_F(AudioProcess, TheToneReachesOpenALSoftsWaveWriterSampleForSample)
{
    const std::vector<int16_t> tone = Tone(kRate / 4);
    struct Case {
        const char* gain;
        float pan;  // the centre pan of a mono source times the gain
    } cases[] = {{"1", 0.70710677f}, {"0.5", 0.70710677f * 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        Game("bin/assets/game.unx", ToneGame(tone, c.gain, 60));
        const std::string wave = process_test::UseWaveWriter(dir_);
        // A loaded machine can also starve OpenAL Soft's own mixing in one
        // run; a fault of the runner's shows in every run, so three runs
        // that all differ fail.
        std::vector<std::string> differences;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const RunResult r = Run("-headless");
            ASSERT_EQ(r.status, 0) << r.out;
            ExpectNoSanitizerReport(r.out);
            ExpectInOrder(r.out, {"Opened libopenal.so...\n", "g_context is set as current\n", "400001\n"});
            ExpectPlayedThenEnded(AudioPlayingLines(r.out, "400001"));
            std::vector<int16_t> written;
            std::string why;
            ASSERT_TRUE(ReadStereo16(wave, &written, &why)) << why;
            differences.push_back(CompareSounding(written, tone, c.pan));
            if (differences.back().empty())
                break;
        }
        EXPECT_TRUE(differences.back().empty()) << ::testing::PrintToString(differences);
    }
}

// A runner held back longer than the sink's queue lasts (stopped for half a
// second while the tone plays) finds the sink run dry when it resumes: the
// writer has played silence meanwhile, and the tone goes on where it was,
// no stretch of it written twice.
TEST_F(AudioProcess, ASinkThatRanDryGoesOnWithoutRepeatingAPeriod)
{
    const std::vector<int16_t> tone = Tone(kRate);
    Game("bin/assets/game.unx", ToneGame(tone, "1", 150));
    const std::string wave = process_test::UseWaveWriter(dir_);
    const std::string out = dir_ + "/out.txt";
    // The runner itself in the background (no wrapper, so the stop reaches
    // it; killed after 120 s as Run's runners are), stopped a moment after
    // its create event played the tone.
    const std::string command = "cd '" + dir_ + "/elsewhere' && HOME='" + dir_ + "/home' " +
                                process_test::RunnerEnvironment() + "'" + dir_ + "/bin/kiln-runner' -headless >'" +
                                out + "' 2>&1 </dev/null & pid=$!; (sleep 120; kill -9 $pid) >/dev/null 2>&1 & "
                                "dog=$!; for i in $(seq 600); do grep -qx 400001 '" + out +
                                "' 2>/dev/null && break; sleep 0.05; done; sleep 0.3; kill -STOP $pid; sleep 0.5; "
                                "kill -CONT $pid; wait $pid; s=$?; kill $dog; exit $s";
    const int status = system(command.c_str());
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text.str();
    ExpectNoSanitizerReport(text.str());
    ExpectInOrder(text.str(), {"g_context is set as current\n", "400001\n"});
    std::vector<int16_t> written;
    std::string why;
    ASSERT_TRUE(ReadStereo16(wave, &written, &why)) << why;
    EXPECT_EQ(CompareSounding(written, tone, 0.70710677f), "");
}

// Without a usable system library, or with one that opens no device, the
// silent device plays: its message, and the half-second sound still ends.
TEST_F(AudioProcess, TheSilentDeviceTakesOverAndSoundsStillEnd)
{
    Game("bin/assets/game.unx", ToneGame(Tone(kRate / 2), "1", 45));
    const std::string fake = dir_ + "/fakelib";
    fs::create_directories(fake);
    for (const char* name : {"libopenal.so", "libopenal.so.1"})
        std::ofstream(fake + "/" + name) << "not a library\n";
    struct Case {
        const char* what;
        const char* libraryPath;
        const char* drivers;
        std::vector<std::string> lines;
    } cases[] = {
        {"no library", fake.c_str(), "null",
         {"dlopen failed to open libopenal.so, there will be no sound!\n",
          "Could not initialize audio output device.  Falling back to use dummy output.\n", "400001\n"}},
        {"no device", "", "nosuch",
         {"Opened libopenal.so...\n", "alcCreateContext : 0x", "alcOpenDevice : 0x", "alcMakeContextCurrent : 0x",
          "alGenBuffers : 0x", "alGenSources : 0x", "alGetError : 0x", "alBufferData : 0x",
          "alSourceQueueBuffers : 0x", "alSourcePlay : 0x", "alSourceStop : 0x", "alGetSourcei : 0x",
          "alSourceUnqueueBuffers : 0x", "alDeleteSources : 0x", "alDeleteBuffers : 0x",
          "alcDestroyContext : 0x", "alcCloseDevice : 0x", "alcGetString : 0x", "alcGetIntegerv : 0x",
          "alcCaptureOpenDevice : 0x", "alcCaptureCloseDevice : 0x", "alcCaptureStart : 0x",
          "alcCaptureStop : 0x", "alcCaptureSamples : 0x", "g_device is (nil)\n",
          "Could not initialize audio output device.  Falling back to use dummy output.\n", "400001\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("LD_LIBRARY_PATH", c.libraryPath, 1);
        setenv("ALSOFT_DRIVERS", c.drivers, 1);
        const RunResult r = Run("-headless");
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectNoSanitizerReport(r.out);
        ExpectInOrder(r.out, c.lines);
        ExpectPlayedThenEnded(AudioPlayingLines(r.out, "400001"));
    }
}

// The next game of the process keeps the output device (its start-up is
// refused, the context stays current) and its handles count on. Each tone
// lasts half a second of a 1.5-second game: a loaded machine can hold the
// process back between the create event and the first step, or the null
// device's mixing behind the game's clock, by a good part of that.
TEST_F(AudioProcess, AChainedGameKeepsTheDeviceAndItsSoundsPlay)
{
    Game("games/a.unx", ToneGame(Tone(kRate / 2), "1", 45));
    Game("games/b.unx", ToneGame(Tone(kRate / 2), "1", 45));
    const RunResult r = Run("-headless -game ../games/a.unx -exit b.unx");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    ExpectInOrder(r.out, {"Opened libopenal.so...\n", "400001\n", "RunnerLoadGame: b.unx\n", "400002\n"});
    EXPECT_EQ(r.out.find("Opened libopenal.so", r.out.find("Opened libopenal.so") + 1), std::string::npos) << r.out;
    const size_t second = r.out.find("RunnerLoadGame: b.unx");
    ExpectPlayedThenEnded(AudioPlayingLines(r.out.substr(0, second), "400001"));
    ExpectPlayedThenEnded(AudioPlayingLines(r.out.substr(second), "400002"));
}

TEST_F(AudioProcess, NoAudioOpensNothingAndPlaysNothing)
{
    Game("bin/assets/game.unx", ToneGame(Tone(kRate / 10), "1", 3));
    const RunResult r = Run("-noaudio -headless");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("libopenal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("dummy output"), std::string::npos) << r.out;
    // The play built-in returns at once and leaves the preset result.
    EXPECT_EQ(r.out.find("400001"), std::string::npos) << r.out;
}

} // namespace

namespace {

// A game that plays the tone on an emitter placed 1000 units along x (beyond the reference distance) at half
// the master gain, prints what the settings built-ins say, and ends after
// 30 steps.
std::string EmitterGame(const std::vector<int16_t>& tone)
{
    auto show = [](const std::string& push) { return push + " call.i show_debug_message 1\n popz.v\n"; };
    return "header\n version 17\n debug_off 1\n rooms 0\nend\n"
           "options newer\n flags 4\nend\n"
           "code start\n push.d 0\n conv.d.v\n pop.v.v global $n$\n"
           " call.i audio_emitter_create 0\n pop.v.v global $e$\n"
           " push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 1000\n conv.d.v\n push.v global $e$\n"
           " call.i audio_emitter_position 4\n popz.v\n"
           " push.d 0.5\n conv.d.v\n call.i audio_master_gain 1\n popz.v\n"
           " push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.v global $e$\n"
           " call.i audio_play_sound_on 4\n pop.v.v global $h$\n" +
           show(" push.v global $h$\n call.i audio_get_name 1\n") +
           show(" push.d 0\n conv.d.v\n call.i audio_sound_length 1\n") +
           show(" push.v global $e$\n call.i audio_emitter_get_x 1\n") +
           show(" push.d 0\n conv.d.v\n call.i audio_get_master_gain 1\n") +
           show(" push.v global $h$\n call.i audio_exists 1\n") +
           " exit.i\nend\n"
           "code counter\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
           " push.v global $n$\n push.d 30\n set.d.v ge\n bf running\n"
           " call.i game_end 0\n popz.v\n exit.i\nrunning:\n exit.i\nend\n"
           "code status\n" +
           show(" push.s \"event_type\"\n conv.s.v\n push.v builtin $async_load$\n call.i ds_map_find_value 2\n") +
           show(" push.s \"status\"\n conv.s.v\n push.v builtin $async_load$\n call.i ds_map_find_value 2\n") +
           " exit.i\nend\n"
           "object player\n event 0 0 start\n event 3 0 counter\n event 7 75 status\nend\n"
           "room only\n speed 30\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
           "sound tone \"-\" 0 1 0 0\naudio \"" + GameBase64_Encode(MonoWav16(tone)) + "\"\n";
}


// Through OpenAL Soft's wave writer: the emitter's place pans the tone fully
// to one side, and the master gain halves it; the start-up's audio-system
// event arrives once.
TEST_F(AudioProcess, AToneOnAnEmitterIsPannedAndScaledByTheMasterGain)
{
    const std::vector<int16_t> tone = Tone(kRate / 4);
    Game("bin/assets/game.unx", EmitterGame(tone));
    const std::string wave = process_test::UseWaveWriter(dir_);
    const RunResult r = Run("-headless");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    ExpectInOrder(r.out, {"g_context is set as current\n", "tone\n", "0.25\n", "1000\n", "0.50\n", "1\n",
                          "audio_system_status\navailable\n"});
    // The start-up posts the audio system's status once.
    EXPECT_EQ(r.out.find("audio_system_status"), r.out.rfind("audio_system_status")) << r.out;

    std::vector<int16_t> written;
    std::string why;
    ASSERT_TRUE(ReadStereo16(wave, &written, &why)) << why;
    int peak[2] = {0, 0};
    for (size_t i = 0; i + 1 < written.size(); i += 2)
        for (int ch = 0; ch < 2; ++ch)
            peak[ch] = std::max(peak[ch], std::abs(int(written[i + size_t(ch)])));
    const int loud = std::max(peak[0], peak[1]);
    const int quiet = std::min(peak[0], peak[1]);
    EXPECT_NEAR(loud, 6000, 60) << peak[0] << " " << peak[1];
    EXPECT_LT(quiet, 30) << peak[0] << " " << peak[1];
}

} // namespace

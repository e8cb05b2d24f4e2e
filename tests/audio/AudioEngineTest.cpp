// The audio engine over the mixer's own silent output device (OpenAL Soft is
// told to open a backend that does not exist): voices found, stolen by priority, stopped softly over
// two ticks, refused plays with their messages, source-count changes with
// handles that keep counting, and "-noaudio".
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/TestWavImage.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Thread_Mutex.h"
#include "shell/RunnerTestSupport.h"
#include "support/CaptureStdout.h"
#include "world/Option_Main.h"

namespace {

// A mono 16-bit 48 kHz WAV image of n samples of a quiet tone.
std::string ToneWav(int n)
{
    std::vector<int16_t> samples(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        samples[size_t(i)] = int16_t(1000 * std::sin(i * 0.1));
    return MonoWav16(samples);
}

const char* const kCode = "code main\n push.d 1\n conv.d.v\n ret.v\nend\nscript main main\n";

// Sounds: 0 a tone in group 0, 1 the same in group 1 (not loaded), 2 a WAV
// the mixer refuses, 3 streamed from a file that is missing.
const char* const kSounds = "sound tone \"-\" 0 1 0 0\nsound far \"-\" 0 1 1 0\nsound bad \"-\" 0 1 0 1\n"
                            "sound music \"m.ogg\" 1 1 0 0\naudiogroup \"default\"\naudiogroup \"music\"\n";

class AudioEngineTest : public runner_test::RunnerPassTest {
protected:
    void SetUp() override
    {
        RunnerPassTest::SetUp();
        savedSwitch_ = GameOptions.switches[OPTION_AUDIO];
        GameOptions.switches[OPTION_AUDIO] = 1;
        // OpenAL Soft opens no device: the mixer's own silent device plays.
        setenv("ALSOFT_DRIVERS", "nosuch", 1);
        Audio_Init(false);
        std::vector<GameBuilderError> errors;
        const std::string body = std::string(kSounds) + "audio \"" + GameBase64_Encode(ToneWav(48000)) +
                                 "\"\naudio \"" + GameBase64_Encode(std::string("RIFF\x04\0\0\0WAVE", 12)) + "\"\n";
        ASSERT_TRUE(GameBuilder_Build("header\n version 17\n major 2\nend\n" + std::string(kCode) +
                                          "options newer\n flags 4\nend\n" + body,
                                      file_, errors));
        std::string output;
        ASSERT_TRUE(
            LoadPasses(file_, "kiln_test_nothing", [](RValue&, CInstance*, CInstance*, int, RValue*) {}, &output));
        Audio_Prepare();
        ASSERT_GT(Audio_GetSound(0)->mixerBuffer, 0);
    }
    void TearDown() override
    {
        Audio_Quit();
        vxal::Mixer_Shutdown();
        setenv("ALSOFT_DRIVERS", "null", 1);
        GameOptions.switches[OPTION_AUDIO] = savedSwitch_;
        RunnerPassTest::TearDown();
    }
    static int32_t Play(int32_t sound, float priority, bool loop = true)
    {
        return Audio_PlaySound(Audio_PlainRequest(sound, loop, priority));
    }
    static int32_t SourceState(int32_t voice)
    {
        int32_t state = 0;
        vxal::alGetSourcei(Audio_SourceAt(voice), vxal::AL_SOURCE_STATE, &state);
        return state;
    }
    std::vector<uint8_t> file_;
    uint8_t savedSwitch_ = 0;
};

// Every source busy at priorities 5, 3, 3 and 8: a play at 3 steals nothing,
// one at 4 takes the first voice of priority 3, and a voice in a soft stop is
// taken before any other.
TEST_F(AudioEngineTest, StealingTakesTheLowestPriorityFirstInTableOrder)
{
    Audio_SetChannelCount(4);
    ASSERT_EQ(Audio_SourceCount(), 4);
    std::vector<int32_t> handles;
    for (float p : {5.0f, 3.0f, 3.0f, 8.0f})
        handles.push_back(Play(0, p));
    for (size_t i = 1; i < handles.size(); ++i)
        EXPECT_EQ(handles[i], handles[i - 1] + 1);
    EXPECT_EQ(Play(0, 3.0f), -1);
    const int32_t stealer = Play(0, 4.0f);
    EXPECT_EQ(stealer, handles[3] + 1);
    EXPECT_EQ(Audio_VoiceAt(1)->handle, stealer);
    EXPECT_FALSE(Audio_IsPlaying(handles[1]));
    for (int32_t h : {handles[0], handles[2], handles[3], stealer})
        EXPECT_TRUE(Audio_IsPlaying(h)) << h;

    Audio_StopSound(handles[3]);
    const int32_t low = Play(0, 0.5f);
    EXPECT_NE(low, -1);
    EXPECT_EQ(Audio_VoiceAt(3)->handle, low);
    // A streamed sound takes the lowest voice (priority 0.5), but its file
    // cannot be found: its start fails and leaves that voice free.
    EXPECT_EQ(Play(3, 100.0f), -1);
    EXPECT_FALSE(Audio_VoiceAt(3)->active);
    EXPECT_FALSE(Audio_IsPlaying(low));
    EXPECT_TRUE(Audio_IsPlaying(handles[2]));
}

TEST_F(AudioEngineTest, ASoftStopSilencesAtOnceAndStopsOnTheSecondTick)
{
    const int32_t h = Play(0, 1.0f);
    ASSERT_GE(h, 400001);
    EXPECT_TRUE(Audio_IsPlaying(h));
    EXPECT_TRUE(Audio_IsPlaying(0));
    Audio_StopSound(h);
    EXPECT_EQ(Audio_VoiceAt(0)->ComputeGain(), 0.0);
    // The source reads back the gain its next mixed period took.
    float gain = -1.0f;
    for (int i = 0; i < 500 && gain != 0.0f; ++i) {
        Thread_Sleep(2);
        vxal::alGetSourcef(Audio_SourceAt(0), vxal::AL_GAIN, &gain);
    }
    EXPECT_EQ(gain, 0.0f);
    EXPECT_FALSE(Audio_IsPlaying(h));
    EXPECT_EQ(SourceState(0), vxal::AL_PLAYING);
    Audio_Tick();
    EXPECT_EQ(SourceState(0), vxal::AL_PLAYING);
    EXPECT_TRUE(Audio_VoiceAt(0)->active);
    Audio_Tick();
    EXPECT_EQ(SourceState(0), vxal::AL_STOPPED);
    EXPECT_FALSE(Audio_VoiceAt(0)->active);
    // The stopped voice is the next one taken.
    EXPECT_EQ(Play(0, 1.0f), h + 1);
    EXPECT_EQ(Audio_VoiceCount(), 1);
}

TEST_F(AudioEngineTest, PauseAndResumeByHandleAndBySound)
{
    const int32_t a = Play(0, 1.0f);
    const int32_t b = Play(0, 1.0f);
    Audio_PauseSound(a);
    EXPECT_TRUE(Audio_IsPaused(a));
    EXPECT_FALSE(Audio_IsPaused(b));
    EXPECT_TRUE(Audio_IsPaused(0));
    EXPECT_TRUE(Audio_IsPlaying(a));  // a paused voice is busy
    Audio_ResumeSound(0);
    EXPECT_FALSE(Audio_IsPaused(0));
    Audio_PauseAll();
    EXPECT_TRUE(Audio_IsPaused(a) && Audio_IsPaused(b));
    Audio_ResumeAll();
    EXPECT_FALSE(Audio_IsPaused(a) || Audio_IsPaused(b));
    Audio_StopAll(true);
    EXPECT_FALSE(Audio_IsPlaying(0));
}

TEST_F(AudioEngineTest, ChannelCountsRoundUpAndHandlesKeepCounting)
{
    struct Case {
        int32_t asked, sources;
        bool logged;
    } cases[] = {{1, 4, true}, {1, 4, false}, {5, 6, true}, {7, 10, true}, {8, 8, true}, {3, 6, true}};
    int32_t last = Play(0, 1.0f);
    for (const Case& c : cases) {
        CaptureStdout capture;
        Audio_SetChannelCount(c.asked);
        const std::string out = capture.Finish();
        EXPECT_EQ(Audio_SourceCount(), c.sources) << c.asked;
        EXPECT_EQ(out.find("Audio setting channel count to " + std::to_string(c.sources) + "\n") != std::string::npos,
                  c.logged)
            << c.asked << out;
        // A change stops every voice; asking for the count again changes nothing.
        EXPECT_EQ(Audio_IsPlaying(last), !c.logged) << c.asked;
        const int32_t h = Play(0, 1.0f);
        EXPECT_EQ(h, last + 1) << c.asked;
        last = h;
    }
}

TEST_F(AudioEngineTest, RefusedPlaysSayWhyAndGiveMinusOne)
{
    struct Case {
        int32_t sound;
        const char* message;
    } cases[] = {
        {4, "Error: No sound found for asset index 4\n"},
        {99999, "Error: No sound found for asset index 99999\n"},
        {-1, "Error: No sound found for asset index -1\n"},
        {100000, "Error: No sound found for asset index 100000\n"},
        {1, "Error: Audio group for far (1) is not loaded\n"},
        {2, ""},  // the mixer refused its WAV: no buffer to play
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        EXPECT_EQ(Play(c.sound, 1.0f), -1) << c.sound;
        const std::string out = capture.Finish();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.sound << out;
        EXPECT_FALSE(Audio_IsPlaying(c.sound));
    }
    // The refused start left its voice free for the next play.
    ASSERT_EQ(Audio_VoiceCount(), 1);
    EXPECT_FALSE(Audio_VoiceAt(0)->active);
    EXPECT_NE(Play(0, 1.0f), -1);
    EXPECT_EQ(Audio_VoiceCount(), 1);
}

TEST_F(AudioEngineTest, NoAudioRefusesEverything)
{
    Audio_Quit();
    Audio_Init(true);
    EXPECT_FALSE(Audio_Enabled());
    EXPECT_EQ(Play(0, 1.0f), -1);
    EXPECT_FALSE(Audio_IsPlaying(0));
    EXPECT_FALSE(Audio_IsPaused(0));
    EXPECT_EQ(Audio_VoiceCount(), 0);
    EXPECT_EQ(Audio_SourceCount(), 0);
}

} // namespace

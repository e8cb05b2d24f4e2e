// The audio engine over the mixer's own silent output device (OpenAL Soft is
// told to open a backend that does not exist): voices found, stolen by priority, stopped softly over
// two ticks, refused plays with their messages, source-count changes with
// handles that keep counting, and "-noaudio".
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/AudioEngineFixture.h"
#include "foundation/Thread_Mutex.h"
#include "support/CaptureStdout.h"

namespace {

using audio_test::AudioEngineTest;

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

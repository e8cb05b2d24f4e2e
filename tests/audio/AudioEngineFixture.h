// The audio engine over the mixer's own silent output device, with a
// builder game of four sounds: 0 a one-second tone in group 0, 1 the same in
// group 1 (not loaded), 2 a WAV the mixer refuses, 3 streamed from a file
// that is missing.
#pragma once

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
#include "shell/RunnerTestSupport.h"
#include "world/Option_Main.h"

namespace audio_test {

// A mono 16-bit 48 kHz WAV image of n samples of a quiet tone.
inline std::string ToneWav(int n)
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
        const std::string body = Sounds() + "audio \"" + GameBase64_Encode(ToneWav(48000)) +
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
    // The sound statements of the game (its AUDO entries follow).
    virtual std::string Sounds() { return kSounds; }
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

} // namespace audio_test

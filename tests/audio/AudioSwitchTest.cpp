// The audio off switch: "-noaudio" clears the game options' audio switch when
// the engine starts, and sound is on only with the switch set and no
// "-noaudio".
#include <gtest/gtest.h>

#include "audio/Audio_Main.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "world/Option_Main.h"

TEST(AudioSwitchTest, NoAudioClearsTheOptionsSwitch)
{
    struct Case {
        bool optionOn, noAudio;
        bool switchAfter, enabled;
    } cases[] = {
        {true, false, true, true},
        {true, true, false, false},
        {false, false, false, false},
        {false, true, false, false},
    };
    const uint8_t saved = GameOptions.switches[OPTION_AUDIO];
    for (const Case& c : cases) {
        GameOptions.switches[OPTION_AUDIO] = c.optionOn;
        Audio_Init(c.noAudio);
        EXPECT_EQ(GameOptions.switches[OPTION_AUDIO] != 0, c.switchAfter) << c.optionOn << c.noAudio;
        EXPECT_EQ(Audio_Enabled(), c.enabled) << c.optionOn << c.noAudio;
        Audio_Quit();
    }
    GameOptions.switches[OPTION_AUDIO] = saved;
    vxal::Mixer_Shutdown();
}

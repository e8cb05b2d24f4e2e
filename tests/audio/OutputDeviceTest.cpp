// The output devices started and stopped again and again while a source
// plays: the device's thread mixes into the context until the shut-down has
// ended it, so nothing races and nothing is used after it is freed (run
// under the thread sanitizer with KILN_TSAN). The mixer starts once: a
// second start is refused while it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Thread_Mutex.h"

using namespace vxal;

namespace {

// Plays a looping buffer for a few periods of the device.
void PlayAWhile()
{
    std::vector<int16_t> samples(4800, 1000);
    uint32_t buffer = 0, source = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, samples.data(), int32_t(samples.size() * 2), 48000);
    alGenSources(1, &source);
    alSourcei(source, AL_BUFFER, int32_t(buffer));
    alSourcei(source, AL_LOOPING, 1);
    alSourcePlay(source);
    for (int i = 0; i < 20; ++i) {
        alSourcef(source, AL_GAIN, float(i % 3) * 0.5f);
        Thread_Sleep(2);
    }
    int32_t state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    EXPECT_EQ(state, AL_PLAYING);
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
}

} // namespace

TEST(OutputDeviceTest, StartingAndStoppingAgainAndAgain)
{
    struct Case {
        const char* drivers;
    } cases[] = {{"null"}, {"nosuch"}, {"null"}, {"nosuch"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drivers);
        setenv("ALSOFT_DRIVERS", c.drivers, 1);
        ASSERT_EQ(Mixer_Startup(nullptr, nullptr), 1);
        EXPECT_TRUE(Mixer_Started());
        const int32_t count = 0;
        EXPECT_EQ(Mixer_Startup(&count, nullptr), 0);
        EXPECT_EQ(Mixer_Startup(nullptr, nullptr), 0);
        ASSERT_NE(Mixer_CurrentContext(), nullptr);
        PlayAWhile();
        EXPECT_EQ(Mixer_Shutdown(), 1);
        EXPECT_EQ(Mixer_CurrentContext(), nullptr);
        EXPECT_EQ(Mixer_Shutdown(), 0);
    }
    setenv("ALSOFT_DRIVERS", "null", 1);
}

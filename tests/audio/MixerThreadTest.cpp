// A mixing thread against the main thread's calls: the context's lock is all
// that keeps them apart (run under the thread sanitizer with KILN_TSAN).
#include <atomic>
#include <thread>

#include "MixerFixture.h"

using namespace vxal;

TEST_F(MixerTest, MixingThreadBesideTheMainThread)
{
    device.format = AL_FORMAT_STEREO16;  // the output device's own format
    Mixer_BuildPanningTable(&device);
    std::vector<int16_t> samples(2000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(i * 37);
    uint32_t buffers[4];
    for (uint32_t& b : buffers)
        b = Buffer(AL_FORMAT_MONO16, samples.data(), 4000, 44100);
    uint32_t sources[3];
    alGenSources(3, sources);
    alSourcei(sources[0], AL_BUFFER, int32_t(buffers[0]));
    alSourcei(sources[0], AL_LOOPING, 1);

    std::atomic<bool> done{false};
    std::atomic<int> periods{0};
    std::thread mixer([&] {
        std::vector<int16_t> out(2 * 256);
        ALCdevice_struct* dev = &device;
        while (!done.load()) {
            ALu_MixData(dev, out.data(), 256, 1);
            ALu_Advance(dev, 256);
            periods.fetch_add(1);
        }
    });
    for (int round = 0; round < 300; ++round) {
        alSourcePlay(sources[0]);
        alSourcef(sources[0], AL_PITCH, 0.5f + float(round % 7) * 0.25f);
        alSource3f(sources[0], AL_POSITION, float(round % 5), 0.0f, -2.0f);
        alSourcef(sources[0], AL_GAIN, float(round % 3) * 0.5f);
        // A queue of two buffers on a streaming source: queue, play, take
        // back what was processed.
        uint32_t q[2] = {buffers[1 + round % 2], buffers[3]};
        alSourceQueueBuffers(sources[1], 2, q);
        alSourcePlay(sources[1]);
        int32_t processed = 0;
        alGetSourcei(sources[1], AL_BUFFERS_PROCESSED, &processed);
        alSourceStop(sources[1]);
        uint32_t back[2];
        alSourceUnqueueBuffers(sources[1], 2, back);
        alSourcei(sources[1], AL_BUFFER, 0);
        alSourcePause(sources[0]);
        alSourcei(sources[2], AL_BUFFER, int32_t(buffers[round % 4]));
        alSourcePlay(sources[2]);
        alSourceStop(sources[2]);
        alSourcei(sources[2], AL_BUFFER, 0);
        float gain = 0.5f;
        alListenerfv(AL_GAIN, &gain);
        if (round % 50 == 0) {
            alDeleteSources(1, &sources[2]);
            alGenSources(1, &sources[2]);
        }
        std::this_thread::yield();
    }
    // Let the mixer run at least a few periods before stopping it.
    while (periods.load() < 10)
        std::this_thread::yield();
    done = true;
    mixer.join();
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    EXPECT_EQ(Geti(sources[1], AL_BUFFERS_QUEUED), 0);
}

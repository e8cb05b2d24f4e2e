// Fuzz target of the WAV image loader: any bytes through
// Mixer_BufferFromWavImage (from a block of exactly their length, so a read
// past the image is caught), then one period mixed and advanced from any
// buffer it returns, with looping and pitch chosen by the image's last byte.
// A failing image must leave no buffer behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "audio/VXOpenAL/Mixer_WavImage.h"
#include "foundation/MemoryManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxal;
    static ALCdevice_struct device;
    static bool ready = (Mixer_BuildPanningTable(&device), true);
    (void)ready;
    MixerContext* ctx = alcCreateContext(&device);
    alcMakeContextCurrent(ctx);
    auto* image = static_cast<uint8_t*>(KILN_ALLOC(size ? size : 1, false));
    std::memcpy(image, data, size);
    const uint32_t id = Mixer_BufferFromWavImage(image, size);
    if (id == 0 && ctx->bufferHead)
        std::abort();  // a failure left a buffer behind
    if (id != 0) {
        const uint8_t choice = size ? data[size - 1] : 0;
        uint32_t source = 0;
        alGenSources(1, &source);
        alSourcei(source, AL_BUFFER, int32_t(id));
        alSourcei(source, AL_LOOPING, choice & 1);
        alSourcef(source, AL_PITCH, 0.25f + float(choice >> 1) * 0.5f);
        alSource3f(source, AL_POSITION, float(choice & 7) - 3.0f, 0.0f, -2.0f);
        alSourcePlay(source);
        int16_t out[2 * 800];
        ALu_MixData(&device, out, 800, 1);
        ALu_Advance(&device, 800);
        ALu_MixData(&device, out, 800, 1);
        ALu_Advance(&device, 800);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
    KILN_FREE(image);
    return 0;
}

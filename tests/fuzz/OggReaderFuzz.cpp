// Fuzz target of the Ogg reader: any bytes as in-memory Ogg data (from a
// block of exactly their length, so a read past the data is caught) through
// the whole decoding, the stream's information, a streamer channel's block
// decoding (looping and not, a bounded number of blocks) and a sync group's
// decode-and-add, with the choice of passes taken from the last byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/Audio_Ogg.h"
#include "audio/Audio_OggSync.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxal;
    if (size > 65536)
        return 0;
    static ALCdevice_struct device;
    static bool ready = (Mixer_BuildPanningTable(&device), true);
    (void)ready;
    MixerContext* ctx = alcCreateContext(&device);
    alcMakeContextCurrent(ctx);
    auto* bytes = static_cast<uint8_t*>(KILN_ALLOC(size ? size : 1, false));
    std::memcpy(bytes, data, size);
    cAudio_Sound sound;
    sound.compressed = bytes;
    sound.compressedLength = static_cast<int32_t>(size);

    if (const uint32_t id = DecompressOgg(&sound); id != 0)
        alDeleteBuffers(1, &id);
    OggSound_ReadInfo(&sound);

    const uint8_t choice = size ? data[size - 1] : 0;
    const int passes = 1 + (choice & 7);
    COggSyncGroup group;
    group.messages.lock = Mutex_Create("OggMutex");
    auto* mix = static_cast<uint8_t*>(KILN_ALLOC(2 * kOggHalfBytes, true));
    group.half[0] = mix;
    group.half[1] = mix + kOggHalfBytes;
    SOggChannel channel;
    channel.Init(0, -1, &group.messages);
    channel.sound = &sound;
    for (int looping = 0; looping < 2; ++looping) {
        if (!channel.Open())
            break;
        for (int i = 0; i < passes; ++i)
            if (channel.Decode(i & 1, looping != 0) <= 0 && !looping)
                break;
        // The sync group's way: the total as loop length, blocks added.
        channel.loopLength = ov_pcm_total(&channel.vf, -1);
        if (channel.loopLength <= 0)
            channel.loopLength = INT64_MAX;
        channel.position = 0;
        for (int i = 0; i < passes; ++i)
            if (group.DecodeMix(channel, (choice & 8) != 0) <= 0)
                break;
    }
    channel.Release();
    KILN_FREE(mix);
    group.half[0] = group.half[1] = nullptr;
    Mutex_Free(group.messages.lock);
    group.messages.lock = nullptr;
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
    KILN_FREE(bytes);
    return 0;
}

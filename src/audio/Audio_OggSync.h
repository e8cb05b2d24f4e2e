// Sync groups: several streamed sounds decoded in lockstep by the group's own
// thread, added sample by sample with a per-sound gain ramp into one 16-bit
// block, and played on the group's own unpanned, unattenuated source through
// two alternating buffers. Layers of music stay sample-aligned this way.
//
// Invariants:
// - the main thread only sets requests, commands and pending sounds under the
//   group's lock and reads "playing" and the position; decoding, mixing and
//   every call on the group source happen on the group thread;
// - every sound of a group has the first sound's rate and channel count
//   (others are refused when added);
// - a group whose thread did not start has freed its parts: every operation
//   but destroying does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/Audio_Ogg.h"

class COggSyncGroup {
public:
    OggMessages messages;
    uint8_t failed = 0;
    uint8_t quit = 0;
    uint8_t started = 0;
    std::unique_ptr<SOggChannel[]> channels;
    int32_t capacity = 0;
    int32_t added = 0;
    int32_t slot = -1;
    int64_t position = 0;
    int32_t fails = 0;
    int32_t rate = 44100;
    int32_t format = 0;
    std::vector<uint8_t> snapshot;
    CThread thread;
    std::atomic<uint8_t> running{0};
    uint8_t suspended = 0;
    uint8_t stopRequest = 0, playRequest = 0, pauseRequest = 0, resumeRequest = 0;
    uint8_t loop = 0;
    uint8_t playing = 0;
    uint8_t* mixBlock = nullptr;
    uint8_t* half[2] = {};
    uint32_t buffers[2] = {};
    uint32_t source = 0;
    int32_t currentHalf = 0;
    int32_t inPlay = 0;  // sounds in play, kept between passes

    bool Start(int32_t slotIndex, int32_t capacityCount);
    void Free();
    void Destroy();
    // −1 when full or the sound does not match the first one's format.
    int32_t AddSound(cAudio_Sound* sound);
    // Prints pending messages; true when the group failed.
    bool CheckMessages(int32_t slotIndex);
    SOggChannel* FindChannel(int32_t v);
    // One pass of the thread; false when it ends. `paced` is cleared when
    // the next pass should follow at once.
    bool Pass(bool* paced);
    void Leave();
    // Decodes channel c's next block and adds it into the current half; the
    // byte count (public for the reader's fuzz target).
    int32_t DecodeMix(SOggChannel& c, bool looping);

private:
    void MixNext(int32_t n, bool looping);
    // The group position: the furthest channel, within the longest loop.
    void UpdatePosition();
    void UpdatePlaying();
    void Refill();
};

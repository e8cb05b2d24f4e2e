// Ogg Vorbis sounds: whole sounds decoded into one mixer buffer when they are
// prepared, and streamed sounds decoded block by block while they play. A
// streamed sound is served by one of the pool's streamers: each streamer runs
// its own thread and serves every T-th mixer source (source v belongs to
// streamer v mod T, channel v div T), refilling the two buffers that alternate
// on the source. The pool also holds the sync groups' slots.
//
// Invariants:
// - the main thread writes a channel's command, seek position, pending sound
//   and voice, listener mask and active flag only under its streamer's lock;
//   the streamer's service pass alone touches the decoder, the halves, the
//   buffers and the stream state;
// - memory a queued buffer points at is never rewritten (the mixer reads the
//   caller's memory): a streamer's buffers point into its ring of decoded
//   slots, and only slots that no queued buffer holds are decoded into
//   (without a ring, buffer k is always filled from half k);
// - only the main thread prints: streamer threads append to their message
//   text, printed by the pool's tick;
// - streams of more than two channels are refused (the mixer plays one or
//   two).
#pragma once

#include <vorbis/vorbisfile.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Thread_Mutex.h"

struct cAudio_Sound;
struct CNoise;
class COggSyncGroup;

constexpr int32_t kOggHalfBytes = 16384;
// A streamer decodes this much of a stream at a visit, a half's worth to a
// slot, and its buffers play the slots where they lie: a decoder's tables
// are then walked while they are in the cache, rather than for every half of
// 64 streams in turn, and no half is copied.
constexpr int32_t kOggAheadBytes = 4 * kOggHalfBytes;
constexpr int32_t kOggAheadSlots = kOggAheadBytes / kOggHalfBytes;
// The slots decoded at a visit and the two that the queued buffers may hold.
constexpr int32_t kOggRingSlots = kOggAheadSlots + 2;
constexpr int32_t kOggThreads = 4;

// Command bits of a channel.
constexpr uint8_t kOggPlay = 0x01;
constexpr uint8_t kOggLoop = 0x02;
constexpr uint8_t kOggPaused = 0x04;
constexpr uint8_t kOggStop = 0x08;
constexpr uint8_t kOggSeek = 0x10;

// Messages of a thread that may not print: appended under the lock, printed
// by the main thread with the "ThreadIndex:(%d): " prefix.
struct OggMessages {
    CMutex* lock = nullptr;
    char text[2048] = {};
    uint8_t pending = 0;
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Main thread: prints and clears what is pending.
    void Flush(int32_t index);
};

// In-memory Ogg data read through the decoder's callbacks.
struct OggMemory {
    const uint8_t* data = nullptr;
    size_t length = 0;
    size_t position = 0;
};
size_t OggMemoryRead(void* dest, size_t size, size_t count, void* memory);
int OggMemorySeek(void* memory, ogg_int64_t offset, int whence);
int OggMemoryClose(void* memory);
long OggMemoryTell(void* memory);
ov_callbacks OggMemoryCallbacks();

// Reads what ov_read(vf, out, room, 0, 2, 1, ...) reads, the same bytes and
// the same returns (16-bit little-endian interleaved PCM), converting the
// decoder's samples faster where it can.
long OggReadPcm(OggVorbis_File* vf, char* out, int room);

struct SOggChannel {
    OggVorbis_File vf{};
    bool open = false;  // vf holds a stream
    vorbis_info* info = nullptr;
    uint8_t* block = nullptr;  // two halves
    uint8_t* half[2] = {};
    int32_t nextHalf = 0;
    uint32_t buffers[2] = {};
    uint32_t source = 0;  // 0: none (a sync group's channel)
    int32_t voiceIndex = -1;
    cAudio_Sound* sound = nullptr;
    CNoise* voice = nullptr;
    OggMemory memory;
    int32_t state = 0;  // 0 idle, 1 opening, 2 opened, 3 playing, 4 looping, 5 data ended
    uint8_t loop = 0;
    int32_t startOffset = 0;  // ms
    uint8_t buffersMade = 0;
    uint8_t active = 0;
    uint8_t command = 0;
    uint8_t beginPaused = 0;
    cAudio_Sound* pendingSound = nullptr;
    CNoise* pendingVoice = nullptr;
    int32_t listenerMask = 1;
    // Written by the service pass alone; the track position reads it from
    // the main thread.
    std::atomic<int32_t> buffersPlayed{0};
    int32_t seekTarget = 0;  // ms
    float seekPosition = 0.0f;  // s
    float lastGain = 1.0f;
    int64_t position = 0;
    int64_t loopLength = INT64_MAX;
    OggMessages* log = nullptr;
    // The streamer's ring of decoded slots (made at the first Decode), used
    // in order: the ringReady slots from ringHead hold the stream's next
    // bytes (ringCount each, a half but for the last); the two slots before
    // the head are the ones the queued buffers may hold. ringDone once the
    // data (or a pass from the start) ended or a read failed; ringPrimed once
    // the first visit after a start or seek was made.
    uint8_t* ring = nullptr;
    int32_t ringCount[kOggRingSlots] = {};
    int32_t ringHead = 0, ringReady = 0;
    bool ringDone = false, ringPrimed = false;

    void Init(uint32_t mixerSource, int32_t voice, OggMessages* messages);
    void Release();
    // Opens the current sound's data; false (with a message) when it cannot.
    bool Open();
    void Clear();
    // Fills the next half without uploading it; the count of bytes. With
    // pcmLoop the end of data goes back by ov_pcm_seek (sync groups).
    int32_t Fill(bool looping, bool pcmLoop);
    // Reads up to `room` bytes of the stream into `out` (looping as Fill);
    // the count, or −1 after a read error (with a message).
    int32_t Read(uint8_t* out, int32_t room, bool looping, bool pcmLoop);
    // The next half's bytes: the next slot of the ring, decoding a visit's
    // slots when none is left; *bytes points at them. The count (0 at the
    // end or after an error).
    int32_t TakeAhead(bool looping, const uint8_t** bytes);
    // Forgets the decoded slots (a new stream or a seek: nothing is queued).
    void ResetAhead();
    // Hands the next half to buffers[b], toggles the half; the count.
    int32_t Decode(int32_t b, bool looping);
    void Start();
    // Takes back the buffers the source has played and queues them again
    // with the next blocks (state 5 once the data has ended).
    void Refill(bool looping);
    // Stops the source, unqueues everything and clears the decoder.
    void EndStream();
    int32_t Channels() const;
    int32_t Rate() const;
};

class COggAudio {
public:
    int64_t lastPollTime = 0;
    OggMessages messages;
    uint8_t stopRequest = 0;
    uint8_t started = 0;
    bool threadRunning = false;  // its own thread serves it
    std::unique_ptr<SOggChannel[]> channels;
    int32_t channelCount = 0;
    int32_t threadIndex = -1;
    std::vector<uint8_t> snapshot;
    CThread thread;
    uint8_t suspended = 0;

    bool StartThread(int32_t t, int32_t threads, int32_t perStreamer);
    void QueuePlay(SOggChannel* channel, cAudio_Sound* sound, CNoise* voice);
    // One service pass; true when the streamer stopped.
    bool Service();
    void Destroy();
};

class COggAudioPool {
public:
    std::unique_ptr<COggAudio[]> streamers;
    std::vector<COggSyncGroup*> groups;
    int32_t slotCount = 0;
    int32_t threadCount = 0;
    int32_t channelTotal = 0;
    int32_t debugSyncGroup = 0;
    std::atomic<bool> polling{false};
    std::atomic<bool> suspend{false};

    void Init(int32_t threads, int32_t sources);
    // Starts (group −1) or adds the sound; the streamer index, or −1.
    int32_t PlaySound(cAudio_Sound* sound, CNoise* voice, int32_t group);
    void StopVoice(int32_t v);
    void SeekVoice(int32_t v, float seconds);
    void PauseVoice(int32_t v);
    void ResumeVoice(int32_t v, CNoise* voice);
    SOggChannel* FindChannel(int32_t v, int32_t group);
    void Tick();
    void Shutdown();

    // Sync-group slots (Audio_OggSync.cpp).
    int32_t CreateSyncGroup(bool looping);
    int32_t AddToSyncGroup(int32_t slot, cAudio_Sound* sound);
    void StartSyncGroup(int32_t slot);
    void StopSyncGroup(int32_t slot);
    void PauseSyncGroup(int32_t slot);
    void ResumeSyncGroup(int32_t slot);
    bool IsSyncGroupPlaying(int32_t slot);
    double GetSyncGroupTrackPos(int32_t slot);
    void DestroySyncGroup(int32_t slot);
    void SetDebugSyncGroup(int32_t slot) { debugSyncGroup = slot; }
    COggSyncGroup* Group(int32_t slot);

private:
    // The streamer and channel of source v (started when needed), or null.
    COggAudio* StreamerOf(int32_t v, SOggChannel** channel);
};

COggAudioPool& OggPool();

// Thread creation, replaceable by tests (to make it fail).
using OggThreadStarter = bool (*)(CThread* thread, ThreadEntry entry, void* argument, const char* name, int priority);
void Ogg_SetThreadStarter(OggThreadStarter starter);
bool Ogg_StartThread(CThread* thread, ThreadEntry entry, void* argument, const char* name);

// A source's AL_SOURCE_STATE; every buffer queued on it taken off.
int32_t Ogg_SourceState(uint32_t source);
void Ogg_UnqueueAll(uint32_t source);

// Decodes a whole in-memory sound into a new mixer buffer that owns the
// block; its name, or 0.
uint32_t DecompressOgg(cAudio_Sound* sound);
// Maps a file sound's name into the bundle when it has no path yet.
void OggSound_Resolve(cAudio_Sound* sound);
void OggSound_Probe(cAudio_Sound* sound);
void OggSound_ReadInfo(cAudio_Sound* sound);

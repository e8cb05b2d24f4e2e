/*
 * Keeps the table of play queues; each queue is a cAudio_Sound flagged as a queue, owned by the
 * table, with the id kPlayQueueBase plus its slot. Queuing a buffer makes a buffer sound at the
 * queue's rate, takes a voice for the queue on first use and appends that sound's mixer buffer to
 * the voice's source. Each tick unqueues the processed buffers, frees their buffer sounds and
 * posts the finished event. Freeing a queue first releases whatever its source still holds, with
 * shutdown set, then stops the voice and deletes the record.
 */
#include "audio/Audio_Queue.h"

#include <vector>

#include "audio/Audio_BufferSound.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/Mixer.h"
#include "containers/Async_Events.h"
#include "containers/DS_Slots.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"

using namespace vxal;

namespace {

constexpr int32_t kQueueEvent = 74;
constexpr int32_t kQueuePriority = 10;
constexpr int32_t kLowestRate = 1000;
constexpr int32_t kHighestRate = 48000;

// Slots are reused: creation takes the first null slot, so a freed queue's id can come back for
// the next queue created.
std::vector<cAudio_Sound*> g_queues;  // owning; an empty slot is null

bool IsPlayQueueId(int32_t id) { return id >= kPlayQueueBase && id < kStreamBase; }

// The queue's voice while it still serves the queue: a source-count change
// deletes voices, and a voice whose buffers were all released may have gone
// to another sound.
CNoise* QueueVoice(const cAudio_Sound* q, int32_t id)
{
    // The voice is found by pointer first, then kept only if it still carries this queue's id. A
    // voice table that no longer holds the pointer, or a voice reused by another sound, gives
    // null, and the caller takes a fresh voice.
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i)
        if (CNoise* v = Audio_VoiceAt(i); v == q->queueVoice)
            return v->soundId == id ? v : nullptr;
    return nullptr;
}

void PostFinished(int32_t queue, int32_t buffer, int32_t shutdown)
{
    // Builds one map per finished buffer; "buffer_id" is -1 when the released mixer buffer
    // belonged to no live buffer sound.
    static const char* const kKeys[3] = {"queue_id", "buffer_id", "queue_shutdown"};
    const double values[3] = {double(queue), double(buffer), double(shutdown)};
    PostAsyncEvent(DsMap_CreateFromPairs(3, kKeys, values, nullptr), kQueueEvent);
}

} // namespace

cAudio_Sound* Audio_GetPlayQueue(int32_t id)
{
    if (!IsPlayQueueId(id) || size_t(id - kPlayQueueBase) >= g_queues.size())
        return nullptr;
    return g_queues[size_t(id - kPlayQueueBase)];
}

int32_t Audio_PlayQueueSlots() { return static_cast<int32_t>(g_queues.size()); }

CNoise* Audio_FindVoiceOfSound(int32_t soundId)
{
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i)
        if (CNoise* v = Audio_VoiceAt(i); v->stopCountdown == 0 && v->soundId == soundId)
            return v;
    return nullptr;
}

int32_t Audio_CreatePlayQueue(int32_t format, int32_t rate, int32_t channels)
{
    // The unsigned cast turns a negative count into a huge value, so one test refuses both
    // negatives and anything above 2.
    if (static_cast<uint32_t>(channels) > 2) {
        RaiseRuntimeError("audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d");
        return -1;
    }
    if (format != 1 && format != 4) {
        RaiseRuntimeError("audio_create_play_queue: unsupported format (use buffer_u8,buffer_s16)");
        return -1;
    }
    // Scans for the first empty slot; when there is none, a new null slot is appended at the end
    // and filled below.
    size_t slot = 0;
    while (slot < g_queues.size() && g_queues[slot] != nullptr)
        ++slot;
    if (slot == g_queues.size())
        g_queues.push_back(nullptr);
    auto* q = new cAudio_Sound();
    q->isPlayQueue = 1;
    q->queueFormat = format;
    q->queueChannels = channels;
    // The rate is clamped, not refused: 500 becomes 1000 and 96000 becomes 48000.
    q->sampleRate = rate < kLowestRate ? kLowestRate : (rate > kHighestRate ? kHighestRate : rate);
    // A queue holds no mixer buffer of its own; its audio comes from the buffer sounds queued on
    // its voice.
    q->mixerBuffer = -1;
    q->channels = 1;
    q->length = 0.0f;
    g_queues[slot] = q;
    const int32_t id = kPlayQueueBase + static_cast<int32_t>(slot);
    g_pConsole->Output("create queue %d\n", id);
    return id;
}

int32_t Audio_QueueBuffer(int32_t queue, int32_t buffer, int32_t offset, int32_t length)
{
    if (Audio_Off())
        return -1;
    cAudio_Sound* q = Audio_GetPlayQueue(queue);
    if (q == nullptr) {
        g_pConsole->Output("audio_queue_buffer_sound: Invalid queue id: %d\n", queue);
        return -1;
    }
    // The queue's buffers play at the queue's own rate, which may lie below
    // the lowest rate of a buffer sound made by a script.
    const int32_t sound =
        Audio_CreateQueueBufferSound(buffer, q->queueFormat, q->sampleRate, offset, length, q->queueChannels);
    const cAudio_Sound* s = Audio_GetBufferSound(sound);
    if (s == nullptr) {
        g_pConsole->Output("audio_queue_buffer_sound: Invalid buffer sound id: %d\n", sound);
        return -1;
    }
    // Only the first buffer, or one queued after the voice was lost, takes a voice; later buffers
    // join the same source and play in order after it.
    CNoise* v = QueueVoice(q, queue);
    if (v == nullptr) {
        v = Audio_AllocVoice(queue, kQueuePriority);
        if (v == nullptr) {
            // The buffer sound made above is freed here so that a failed queue leaves nothing
            // behind.
            Audio_FreeBufferSound(sound);
            g_pConsole->Output("audio_queue_buffer_sound: Failed to find free voice\n");
            return -1;
        }
        // Started as the queue's voice, not played: audio_play_sound plays it.
        Audio_StartVoice(v, Audio_PlainRequest(queue, false, kQueuePriority));
        q->queueVoice = v;
    }
    const uint32_t source = Audio_SourceOf(v);
    const auto mixerBuffer = static_cast<uint32_t>(s->mixerBuffer);
    // The mixer buffer stays owned by its buffer sound; it is freed only when the tick or the
    // queue's release takes it off the source.
    alSourceQueueBuffers(source, 1, &mixerBuffer);
    Audio_MixerFailed("audio_queue_buffer_sound (queueing buffer)");
    // Looping is turned off after each append, so the source plays through its chain once and each
    // buffer becomes processed in turn.
    alSourcei(source, AL_LOOPING, 0);
    // The handle of the shared queue voice, so every call for one queue returns the same handle
    // while that voice lasts.
    return v->handle;
}

void Audio_ReleaseProcessedBuffers(CNoise* v, int32_t queue, int32_t shutdown)
{
    if (v == nullptr)
        return;
    const uint32_t source = Audio_SourceOf(v);
    int32_t processed = 0;
    // Reads the processed count once and unqueues exactly that many buffers, one at a time, so
    // each one maps back to its own buffer sound.
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    for (int32_t i = 0; i < processed; ++i) {
        uint32_t mixerBuffer = 0;
        alSourceUnqueueBuffers(source, 1, &mixerBuffer);
        if (Audio_MixerFailed("Audio_ReleaseProcessedBuffers"))
            break;
        const int32_t sound = Audio_FindBufferSoundOfMixerBuffer(mixerBuffer);
        int32_t buffer = -1;
        if (sound >= 0) {
            buffer = Audio_GetBufferSound(sound)->bufferIndex;
            Audio_FreeBufferSound(sound);
        } else {
            // A buffer whose sound the script freed while it was queued
            // holds its own copy of the bytes, which goes now.
            alDeleteBuffers(1, &mixerBuffer);
        }
        // Events are posted only while the voice still carries a play-queue id, so a voice that
        // has moved on to another sound releases its buffers silently.
        if (IsPlayQueueId(v->soundId))
            PostFinished(queue, buffer, shutdown);
    }
}

int32_t Audio_FreePlayQueue(int32_t queue)
{
    cAudio_Sound* q = Audio_GetPlayQueue(queue);
    if (q == nullptr)
        return 0;
    if (CNoise* v = QueueVoice(q, queue)) {
        // Stopping marks every queued buffer processed.
        const uint32_t source = Audio_SourceOf(v);
        alSourcePlay(source);
        alSourceStop(source);
        Audio_ReleaseProcessedBuffers(v, queue, 1);
        Audio_StopVoice(v, true);
    }
    // The slot is emptied before the record is deleted, so no lookup during the release below can
    // reach a record that is going away.
    g_queues[size_t(queue - kPlayQueueBase)] = nullptr;
    q->Release();
    delete q;
    return 1;
}

void Audio_TickPlayQueues()
{
    for (size_t k = 0; k < g_queues.size(); ++k) {
        if (g_queues[k] == nullptr)
            continue;
        const int32_t id = kPlayQueueBase + static_cast<int32_t>(k);
        // The voice is found by the queue id with no stop running, not through the stored queue
        // voice, so a voice that is stopping is skipped.
        Audio_ReleaseProcessedBuffers(Audio_FindVoiceOfSound(id), id, 0);
    }
}

void Audio_FreePlayQueues()
{
    // Freeing an empty slot returns 0 and does nothing. Clearing the table afterwards restarts ids
    // at the base for the next game.
    for (size_t k = 0; k < g_queues.size(); ++k)
        Audio_FreePlayQueue(kPlayQueueBase + static_cast<int32_t>(k));
    g_queues.clear();
}

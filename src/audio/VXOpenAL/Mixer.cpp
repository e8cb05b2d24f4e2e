/*
 * Implements the AL-style calls over the mixer's context: errors and the current context, the
 * listener, buffers, sources and their queues, getters, and the capture and device queries. Almost
 * every call first takes the current context's lock through ContextLock, or through SourceCall,
 * which also looks up the source, and does nothing when no context is current. The mix and advance
 * in ALu take the same lock, so a call never runs in the middle of a period. Sources and buffers
 * live in doubly linked lists on the context, and each source has its own queue through the
 * buffers' queue links. Deleted sources wait on a free list and are handed out again with their
 * ids. Errors go both to a process-wide last error and to the context's own field.
 */
#include "audio/VXOpenAL/Mixer.h"

#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

namespace vxal {

// Read by alSourcePlay as the source's start time. ALu_MixData turns the gap to LastMixTime into
// frames as buffer rate x (startTime - LastMixTime) / 1000000; for example, 44100 Hz and a gap of
// 5000 gives 220 frames of silence before the source begins in the period.
std::atomic<int64_t> AudioTickTime{0};
// Stored at the end of each ALu_MixData; while it is 0, no start offset is applied.
std::atomic<int64_t> LastMixTime{0};

namespace {

// Plain globals in the interface's sense: read and written without the
// context lock (atomics only so that threads may share them).
std::atomic<int32_t> g_LastError{AL_NO_ERROR};
// The context that every lock-taking call uses; null turns those calls into no-ops.
std::atomic<MixerContext*> g_CurrentContext{nullptr};
std::atomic<CaptureDeviceListProvider> g_CaptureListProvider{nullptr};
// The list last returned by the provider, kept here so alcGetString can hand out its pointer; each
// capture-specifier query replaces it.
const char* g_CaptureDeviceList = nullptr;

constexpr const char* kSourceTag = "Files/Sound/VXOpenAL/VXOpenAL";

// Holds the current context's lock for one call; ctx is null without a
// current context (the call then does nothing).
class ContextLock {
public:
    // The context is read once, so the lock taken and released is that context's even if another
    // becomes current during the call.
    ContextLock() : ctx(g_CurrentContext.load())
    {
        if (ctx)
            Mutex_Lock(&ctx->mutex);
    }
    ~ContextLock()
    {
        if (ctx)
            Mutex_Unlock(&ctx->mutex);
    }
    // Copying would unlock the mutex twice.
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
    MixerContext* const ctx;
};

// The lock of a call on one source, and the source: null without a current
// context or when no live source has the id (the call then does nothing).
MixerSource* FindSource(MixerContext* ctx, uint32_t id);
class SourceCall : public ContextLock {
public:
    // The base is built first, so ctx is already loaded (and locked) when FindSource walks the
    // list.
    explicit SourceCall(uint32_t id) : source(ctx ? FindSource(ctx, id) : nullptr) {}
    MixerSource* const source;
};

// The context's lists of sources and of buffers, through next and prev.
template <class T>
void ListAppend(T*& head, T*& tail, T* item)
{
    // Clearing next matters for a source taken from the free list, whose next still points along
    // that list.
    item->next = nullptr;
    item->prev = tail;
    (tail ? tail->next : head) = item;
    tail = item;
}

template <class T>
void ListUnlink(T*& head, T*& tail, T* item)
{
    (item->prev ? item->prev->next : head) = item->next;
    (item->next ? item->next->prev : tail) = item->prev;
    // Cleared so alDeleteSources can reuse next for the free list without a stale back link.
    item->next = item->prev = nullptr;
}

MixerSource* FindSource(MixerContext* ctx, uint32_t id)
{
    // Id 0 never matches anything, so passing 0 (as alSourcei AL_BUFFER does) means no object.
    if (id == 0)
        return nullptr;
    // A linear walk: every call on a source costs time in proportion to the live sources.
    for (MixerSource* s = ctx->sourceHead; s; s = s->next)
        if (s->id == id)
            return s;
    return nullptr;
}

MixerBuffer* FindBuffer(MixerContext* ctx, uint32_t id)
{
    if (id == 0)
        return nullptr;
    for (MixerBuffer* b = ctx->bufferHead; b; b = b->next)
        if (b->id == id)
            return b;
    return nullptr;
}

// Whether any live source holds the buffer as its current buffer or in its
// queue (deleted sources hold nothing).
bool BufferHeld(MixerContext* ctx, const MixerBuffer* b)
{
    // A set queue owner means the buffer sits in some source's queue, whether or not it is being
    // played.
    if (b->queueOwner)
        return true;
    for (MixerSource* s = ctx->sourceHead; s; s = s->next)
        if (s->currentBuffer == b)
            return true;
    return false;
}

void FreeBuffer(MixerBuffer* b)
{
    // The sample memory is freed only after alBufferSetOwnsData; otherwise the pointer given to
    // alBufferData stays the caller's.
    if ((b->flags & kBufferOwnsData) && b->data)
        KILN_FREE(const_cast<uint8_t*>(b->data));
    KILN_FREE(b->name);
    delete b;
}

// Takes the whole queue off a source (the buffers stay, unlinked).
void EmptyQueue(MixerSource* s)
{
    // Reads queueNext before clearing it, since clearing first would lose the rest of the queue.
    MixerBuffer* b = s->queueHead;
    while (b) {
        MixerBuffer* next = b->queueNext;
        b->queueNext = b->queuePrev = nullptr;
        b->queueOwner = nullptr;
        b = next;
    }
    s->queueHead = s->queueTail = nullptr;
    // The source's current buffer is left alone; alDeleteSources clears it separately.
    s->buffersQueued = s->buffersProcessed = 0;
}

// A NaN fails every range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

} // namespace

MixerContext* Mixer_CurrentContext() { return g_CurrentContext.load(); }

void Mixer_SetError(MixerContext* context, int32_t error)
{
    // The global is shared by all contexts; alGetError reads and clears only it, and the context's
    // lastError keeps the old value.
    g_LastError.store(error);
    if (context)
        context->lastError = error;
}

// An unknown format gives 0 channels; ALu only has resamplers for 1 or 2 channels, so any wider
// layout is not mixed.
int32_t Mixer_FormatChannels(int32_t format)
{
    switch (format) {
    case AL_FORMAT_MONO8: case AL_FORMAT_MONO16: case AL_FORMAT_MONO_FLOAT32: case AL_FORMAT_MONO_DOUBLE_EXT:
        return 1;
    case AL_FORMAT_STEREO8: case AL_FORMAT_STEREO16: case AL_FORMAT_STEREO_FLOAT32:
    case AL_FORMAT_STEREO_DOUBLE_EXT:
        return 2;
    case AL_FORMAT_QUAD8_LOKI: case AL_FORMAT_QUAD16_LOKI: case AL_FORMAT_QUAD8: case AL_FORMAT_QUAD16:
    case AL_FORMAT_QUAD32:
        return 4;
    case AL_FORMAT_51CHN8: case AL_FORMAT_51CHN16: case AL_FORMAT_51CHN32:
        return 6;
    case AL_FORMAT_61CHN8: case AL_FORMAT_61CHN16: case AL_FORMAT_61CHN32:
        return 7;
    case AL_FORMAT_71CHN8: case AL_FORMAT_71CHN16: case AL_FORMAT_71CHN32:
        return 8;
    default:
        return 0;
    }
}

// Double formats give 8 bytes, a size for which ALu has no resampler.
int32_t Mixer_FormatBytes(int32_t format)
{
    switch (format) {
    case AL_FORMAT_MONO8: case AL_FORMAT_STEREO8: case AL_FORMAT_QUAD8_LOKI: case AL_FORMAT_QUAD8:
    case AL_FORMAT_51CHN8: case AL_FORMAT_61CHN8: case AL_FORMAT_71CHN8:
        return 1;
    case AL_FORMAT_MONO16: case AL_FORMAT_STEREO16: case AL_FORMAT_QUAD16_LOKI: case AL_FORMAT_QUAD16:
    case AL_FORMAT_51CHN16: case AL_FORMAT_61CHN16: case AL_FORMAT_71CHN16:
        return 2;
    case AL_FORMAT_MONO_FLOAT32: case AL_FORMAT_STEREO_FLOAT32: case AL_FORMAT_QUAD32: case AL_FORMAT_51CHN32:
    case AL_FORMAT_61CHN32: case AL_FORMAT_71CHN32:
        return 4;
    case AL_FORMAT_MONO_DOUBLE_EXT: case AL_FORMAT_STEREO_DOUBLE_EXT:
        return 8;
    default:
        return 0;
    }
}

// ---- Errors and context ---------------------------------------------------------

int32_t alGetError() { return g_LastError.exchange(AL_NO_ERROR); }

MixerContext* alcCreateContext(ALCdevice_struct* device)
{
    auto* ctx = new MixerContext();
    // The lock that every call and each mixing period take.
    Mutex_InitNamed(&ctx->mutex, "ALC");
    ctx->device = device;
    return ctx;
}

// Frees the context with every source and buffer it still has, so nothing
// outlives it; a destroyed current context stops being current.
void alcDestroyContext(MixerContext* context)
{
    if (!context)
        return;
    MixerContext* expected = context;
    // The current context is cleared only when it is the one being destroyed; any other current
    // context stays.
    g_CurrentContext.compare_exchange_strong(expected, nullptr);
    // Frees both the live sources and those waiting on the free list, so every source the context
    // made is released.
    for (MixerSource* lists[2] = {context->sourceHead, context->freeSources}; MixerSource * s : lists) {
        while (s) {
            MixerSource* next = s->next;
            delete s;
            s = next;
        }
    }
    // Buffers go through FreeBuffer, so owned sample memory and names are freed too.
    for (MixerBuffer* b = context->bufferHead; b;) {
        MixerBuffer* next = b->next;
        FreeBuffer(b);
        b = next;
    }
    Mutex_Destroy(&context->mutex);
    delete context;
}

// The device is not checked and the call always reports success.
int32_t alcMakeContextCurrent(MixerContext* context)
{
    g_CurrentContext.store(context);
    return 1;
}

MixerContext* alcGetCurrentContext() { return g_CurrentContext.load(); }

ALCdevice_struct* alcGetContextsDevice(MixerContext* context) { return context ? context->device : nullptr; }

void alSetContextMask(int32_t mask)
{
    // Stored without the lock; the mask is copied into a source only at alSourcePlay, so sources
    // already playing keep theirs.
    if (MixerContext* ctx = g_CurrentContext.load())
        ctx->sourceMask.store(mask);
}

// ---- Listener and distance model -------------------------------------------------

void alListener3f(int32_t param, float x, float y, float z)
{
    ContextLock lock;
    if (!lock.ctx)
        return;
    // Only position and velocity are taken as three floats; orientation needs the six values of
    // alListenerfv.
    float* dst = param == AL_POSITION ? lock.ctx->listenerPosition
               : param == AL_VELOCITY ? lock.ctx->listenerVelocity
                                      : nullptr;
    if (!dst) {
        Mixer_SetError(lock.ctx, AL_INVALID_ENUM);
        return;
    }
    dst[0] = x;
    dst[1] = y;
    dst[2] = z;
}

void alListenerfv(int32_t param, const float* values)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx)
        return;
    if (!values) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    switch (param) {
    case AL_POSITION:
        std::memcpy(ctx->listenerPosition, values, sizeof ctx->listenerPosition);
        break;
    case AL_VELOCITY:
        std::memcpy(ctx->listenerVelocity, values, sizeof ctx->listenerVelocity);
        break;
    case AL_GAIN:
        // The negated test also rejects NaN, which fails every comparison.
        if (!(values[0] >= 0.0f))
            Mixer_SetError(ctx, AL_INVALID_VALUE);
        else
            ctx->listenerGain = values[0];
        break;
    case AL_ORIENTATION:
        // Orientation reads six floats from values: the at vector, then the up vector.
        std::memcpy(ctx->listenerAt, values, sizeof ctx->listenerAt);
        std::memcpy(ctx->listenerUp, values + 3, sizeof ctx->listenerUp);
        break;
    default:
        Mixer_SetError(ctx, AL_INVALID_ENUM);
    }
}

void alDistanceModel(int32_t model)
{
    ContextLock lock;
    if (!lock.ctx)
        return;
    // 0 is accepted, and so is any value between AL_INVERSE_DISTANCE and AL_EXPONENT_DISTANCE_FADE
    // inclusive; this sets the context's model, while ALu's attenuation reads each source's own
    // distanceModel.
    if (model == 0 || (model >= AL_INVERSE_DISTANCE && model <= AL_EXPONENT_DISTANCE_FADE))
        lock.ctx->distanceModel = model;
    else
        Mixer_SetError(lock.ctx, AL_INVALID_VALUE);
}

// ---- Buffers ---------------------------------------------------------------------

void alGenBuffers(int32_t n, uint32_t* ids)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx || n <= 0)
        return;
    if (!ids) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        auto* b = new MixerBuffer();
        // Ids come from a counter that only moves upwards, so a deleted buffer's id is not handed
        // out again.
        b->id = ctx->nextBufferId++;
        ListAppend(ctx->bufferHead, ctx->bufferTail, b);
        ids[i] = b->id;
    }
}

// A buffer in use, or held by a source (current or queued), is skipped: the
// mixing thread may be reading it. Such a skip records AL_INVALID_VALUE.
void alDeleteBuffers(int32_t n, const uint32_t* ids)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx || n <= 0 || !ids)
        return;
    for (int32_t i = 0; i < n; ++i) {
        MixerBuffer* b = FindBuffer(ctx, ids[i]);
        // A buffer with a positive use count is skipped without recording an error; only the held
        // case below records one.
        if (!b || b->useCount > 0)
            continue;
        if (BufferHeld(ctx, b)) {
            Mixer_SetError(ctx, AL_INVALID_VALUE);
            continue;
        }
        // Unlinked before it is freed, so the list never points at freed memory.
        ListUnlink(ctx->bufferHead, ctx->bufferTail, b);
        FreeBuffer(b);
    }
}

int32_t alIsBuffer(uint32_t id)
{
    ContextLock lock;
    return lock.ctx && FindBuffer(lock.ctx, id) ? 1 : 0;
}

void alBufferData(uint32_t id, int32_t format, const void* data, int32_t size, int32_t frequency)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx)
        return;
    MixerBuffer* b = FindBuffer(ctx, id);
    // Refilling a buffer that is in use is refused, as is a size below one byte.
    if (!b || size < 1 || b->useCount > 0) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    int32_t frameSize;
    // Frame size is channels x bytes per sample; only mono and stereo layouts can be uploaded,
    // even though the format tables know wider ones.
    switch (format) {
    case AL_FORMAT_MONO8: frameSize = 1; break;
    case AL_FORMAT_MONO16: case AL_FORMAT_STEREO8: frameSize = 2; break;
    case AL_FORMAT_STEREO16: case AL_FORMAT_MONO_FLOAT32: frameSize = 4; break;
    case AL_FORMAT_STEREO_FLOAT32: case AL_FORMAT_MONO_DOUBLE_EXT: frameSize = 8; break;
    case AL_FORMAT_STEREO_DOUBLE_EXT: frameSize = 16; break;
    default:
        Mixer_SetError(ctx, AL_INVALID_ENUM);
        return;
    }
    // The byte count must hold whole frames; with STEREO16 (4 bytes), 10 bytes is refused and 8
    // bytes gives 2 frames.
    if (size % frameSize != 0 || !data) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    // Only the pointer is kept; the samples are read from the caller's memory for as long as the
    // buffer plays.
    b->data = static_cast<const uint8_t*>(data);
    b->format = b->uploadFormat = format;
    b->size = b->uploadSize = size;
    b->frameCount = size / frameSize;
    b->frequency = frequency;
    // Any earlier loop start is reset, so a refilled buffer loops from frame 0.
    b->loopStart = 0;
    b->frameSize = frameSize;
}

void alGetBufferi(uint32_t id, int32_t param, int32_t* out)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx)
        return;
    if (!out) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    MixerBuffer* b = FindBuffer(ctx, id);
    if (!b) {
        Mixer_SetError(ctx, AL_INVALID_NAME);
        return;
    }
    switch (param) {
    case AL_FREQUENCY: *out = b->frequency; break;
    // Bits per sample: MONO16 gives 2 x 8 = 16.
    case AL_BITS: *out = Mixer_FormatBytes(b->format) * 8; break;
    case AL_CHANNELS: *out = Mixer_FormatChannels(b->format); break;
    case AL_SIZE: *out = b->size; break;
    default: Mixer_SetError(ctx, AL_INVALID_ENUM);
    }
}

void alBufferSetOwnsData(uint32_t id)
{
    ContextLock lock;
    if (!lock.ctx)
        return;
    if (MixerBuffer* b = FindBuffer(lock.ctx, id))
        b->flags |= kBufferOwnsData;
}

void alBufferSetName(uint32_t id, const char* name)
{
    ContextLock lock;
    if (!lock.ctx)
        return;
    if (MixerBuffer* b = FindBuffer(lock.ctx, id)) {
        KILN_FREE(b->name);
        b->name = nullptr;
        // The name is copied through the memory manager; null only clears the old one.
        if (name) {
            size_t n = std::strlen(name) + 1;
            b->name = static_cast<char*>(MemoryManager_Alloc(n, kSourceTag, __LINE__, false));
            std::memcpy(b->name, name, n);
        }
    }
}

// ---- Sources -----------------------------------------------------------------------

void alGenSources(int32_t n, uint32_t* ids)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx || n <= 0)
        return;
    if (!ids) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        // A recycled source keeps its old id and every field it had when deleted (gains, position,
        // state), because nothing here resets it.
        MixerSource* s = ctx->freeSources;
        if (s) {
            ctx->freeSources = s->next;
        } else {
            s = new MixerSource();
            // Only a new source takes a fresh id from the counter.
            s->id = ctx->nextSourceId++;
        }
        ListAppend(ctx->sourceHead, ctx->sourceTail, s);
        ids[i] = s->id;
    }
}

// A deleted source lets go of its queue and current buffer (unlinked, not
// deleted) before it waits on the free list; everything else it keeps.
void alDeleteSources(int32_t n, const uint32_t* ids)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx || n <= 0 || !ids)
        return;
    for (int32_t i = 0; i < n; ++i) {
        MixerSource* s = FindSource(ctx, ids[i]);
        if (!s)
            continue;
        // The queue and current buffer are let go first, so BufferHeld no longer counts them and
        // those buffers can be deleted.
        EmptyQueue(s);
        s->currentBuffer = nullptr;
        ListUnlink(ctx->sourceHead, ctx->sourceTail, s);
        // The free list is singly linked through next.
        s->next = ctx->freeSources;
        ctx->freeSources = s;
    }
}

void alSourcePlay(uint32_t id)
{
    SourceCall call(id);
    if (MixerSource* s = call.source) {
        s->state = AL_PLAYING;
        // The context's mask at this moment decides which outputs hear the source from now on.
        s->mask = call.ctx->sourceMask.load();
        s->startTime = AudioTickTime.load();
        // Makes the next mix take the new gains at once instead of ramping, and apply the start
        // offset.
        s->justStarted = 1;
        // With framesMixed at 0, ALu_Advance moves the source by the whole period unless the mix
        // sets it.
        s->framesMixed = 0;
    }
}

void alSourcePause(uint32_t id)
{
    SourceCall call(id);
    // A paused source is skipped by mix and advance, so its frame and fraction wait unchanged;
    // playing it again resumes from there.
    if (MixerSource* s = call.source)
        s->state = AL_PAUSED;
}

void alSourceStop(uint32_t id)
{
    SourceCall call(id);
    if (MixerSource* s = call.source) {
        s->state = AL_STOPPED;
        // Every queued buffer counts as processed so that all of them can be unqueued; the frame
        // is not reset.
        s->buffersProcessed = s->buffersQueued;
    }
}

// A buffer already in a queue (this source's or another's) is skipped with
// AL_INVALID_VALUE: its links can serve one queue only.
void alSourceQueueBuffers(uint32_t id, int32_t n, const uint32_t* ids)
{
    SourceCall call(id);
    MixerContext* ctx = call.ctx;
    MixerSource* s = call.source;
    if (!s || n <= 0)
        return;
    if (!ids) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        MixerBuffer* b = FindBuffer(ctx, ids[i]);
        if (!b)
            continue;
        // Already queued, here or on another source: its single set of queue links is taken.
        if (b->queueOwner) {
            Mixer_SetError(ctx, AL_INVALID_VALUE);
            continue;
        }
        b->queueNext = nullptr;
        b->queuePrev = s->queueTail;
        if (s->queueTail)
            s->queueTail->queueNext = b;
        else
            s->queueHead = b;
        s->queueTail = b;
        b->queueOwner = s;
        s->buffersQueued++;
    }
    // A source with no current buffer starts playing from the head of its queue.
    if (!s->currentBuffer)
        s->currentBuffer = s->queueHead;
}

void alSourceUnqueueBuffers(uint32_t id, int32_t n, uint32_t* ids)
{
    SourceCall call(id);
    MixerContext* ctx = call.ctx;
    MixerSource* s = call.source;
    if (!s || n <= 0)
        return;
    // Asking for more buffers than have been processed refuses the whole call, and nothing is
    // unqueued.
    if (!ids || s->buffersProcessed < n) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    // Buffers leave from the head, the oldest first.
    for (int32_t i = 0; i < n && s->queueHead; ++i) {
        MixerBuffer* b = s->queueHead;
        ids[i] = b->id;
        s->queueHead = b->queueNext;
        if (s->queueHead)
            s->queueHead->queuePrev = nullptr;
        else
            s->queueTail = nullptr;
        b->queueNext = b->queuePrev = nullptr;
        b->queueOwner = nullptr;
        // Unqueueing the buffer being played leaves the source without a current buffer, so mix
        // and advance skip it.
        if (s->currentBuffer == b)
            s->currentBuffer = nullptr;
        s->buffersQueued--;
        s->buffersProcessed--;
    }
}

void alSetSourceMask(uint32_t id, int32_t mask)
{
    SourceCall call(id);
    if (MixerSource* s = call.source)
        s->mask = mask;
}

namespace {

// The frame an offset in frames lands on: truncated, and saturated at the
// largest position (the advance step then runs it off its buffer); a NaN or
// negative product (a buffer of negative frequency) lands on 0.
uint32_t OffsetFrames(double frames)
{
    // NaN, 0 and negative values all land on frame 0.
    if (!(frames > 0.0))
        return 0;
    // For example, 5e9 frames saturates at 0xFFFFFFFF rather than wrapping.
    if (frames >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(frames);
}

} // namespace

void alSourcef(uint32_t id, int32_t param, float value)
{
    SourceCall call(id);
    MixerContext* ctx = call.ctx;
    MixerSource* s = call.source;
    if (!s)
        return;
    const float inf = INFINITY;
    float* field = nullptr;
    // Every parameter is limited to 0..infinity unless its case narrows the range: a gain of 2 is
    // accepted, a minimum gain of 1.5 is refused.
    float lo = 0.0f, hi = inf;
    switch (param) {
    case AL_CONE_INNER_ANGLE: field = &s->coneInnerAngle; hi = 360.0f; break;
    case AL_CONE_OUTER_ANGLE: field = &s->coneOuterAngle; hi = 360.0f; break;
    case AL_PITCH: field = &s->pitch; break;
    case AL_GAIN: field = &s->gain; break;
    case AL_MIN_GAIN: field = &s->minGain; hi = 1.0f; break;
    case AL_MAX_GAIN: field = &s->maxGain; hi = 1.0f; break;
    case AL_REFERENCE_DISTANCE: field = &s->referenceDistance; break;
    case AL_ROLLOFF_FACTOR: field = &s->rolloffFactor; break;
    case AL_CONE_OUTER_GAIN: field = &s->coneOuterGain; hi = 1.0f; break;
    case AL_MAX_DISTANCE: field = &s->maxDistance; break;
    case AL_SOURCE_DOPPLER_SCALE: field = &s->dopplerFactor; hi = 1.0f; break;
    // Offsets have no field to write; they only pass the range check and are handled below.
    case AL_SEC_OFFSET: case AL_SAMPLE_OFFSET: case AL_BYTE_OFFSET: break;
    default:
        Mixer_SetError(ctx, AL_INVALID_ENUM);
        return;
    }
    if (!InRange(value, lo, hi)) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return;
    }
    if (field) {
        *field = (param == AL_PITCH && value < 0.001f) ? 0.001f : value;
        return;
    }
    // An offset moves the frame only, not the fraction, and only on a source
    // with a current buffer.
    if (!s->currentBuffer || param == AL_BYTE_OFFSET)
        return;
    if (param == AL_SEC_OFFSET)
        s->frame = OffsetFrames(std::trunc(double(float(s->currentBuffer->frequency) * value)));
    else
        s->frame = OffsetFrames(std::trunc(double(value)));
}

void alSourcei(uint32_t id, int32_t param, int32_t value)
{
    SourceCall call(id);
    MixerContext* ctx = call.ctx;
    MixerSource* s = call.source;
    if (!s)
        return;
    switch (param) {
    case AL_SOURCE_RELATIVE:
    case AL_LOOPING:
        // Only 0 and 1 are valid for these flags.
        if (value != 0 && value != 1) {
            Mixer_SetError(ctx, AL_INVALID_VALUE);
            return;
        }
        (param == AL_LOOPING ? s->looping : s->relative) = uint8_t(value);
        return;
    case AL_BUFFER: {
        // The buffer can be swapped only while the source is initial or stopped, never while the
        // mixer may be reading it.
        if (s->state != AL_INITIAL && s->state != AL_STOPPED) {
            Mixer_SetError(ctx, AL_INVALID_VALUE);
            return;
        }
        MixerBuffer* b = FindBuffer(ctx, uint32_t(value));
        if (b) {
            s->currentBuffer = b;
            // Playback starts at the buffer's loop start, which alBufferData sets to 0; the queue
            // is left as it is.
            s->frame = uint32_t(b->loopStart);
        } else {
            // An unknown id, including 0, detaches the buffer and resets the processed count and
            // the frame.
            s->currentBuffer = nullptr;
            s->buffersProcessed = 0;
            s->frame = 0;
        }
        return;
    }
    case AL_SOURCE_ATTENUATION_MODEL:
        // Any value is stored; ALu's attenuation gives gain 1 for a model it does not know.
        s->distanceModel = value;
        return;
    case AL_SOURCE_UNPANNED:
        s->unpanned = value != 0;
        return;
    default:
        Mixer_SetError(ctx, AL_INVALID_ENUM);
    }
}

void alSource3f(uint32_t id, int32_t param, float x, float y, float z)
{
    SourceCall call(id);
    MixerContext* ctx = call.ctx;
    MixerSource* s = call.source;
    if (!s)
        return;
    float* dst = param == AL_POSITION ? s->position
               : param == AL_DIRECTION ? s->direction
               : param == AL_VELOCITY ? s->velocity
                                      : nullptr;
    if (!dst) {
        Mixer_SetError(ctx, AL_INVALID_ENUM);
        return;
    }
    dst[0] = x;
    dst[1] = y;
    dst[2] = z;
}

namespace {

// The getters' shared first steps: the output must be given and the source
// known; null when the call is done (the error recorded).
MixerSource* GetterSource(MixerContext* ctx, uint32_t id, const void* out)
{
    // The output is checked before the source, so a null output records AL_INVALID_VALUE even for
    // an unknown id.
    if (!out) {
        Mixer_SetError(ctx, AL_INVALID_VALUE);
        return nullptr;
    }
    MixerSource* s = FindSource(ctx, id);
    if (!s)
        Mixer_SetError(ctx, AL_INVALID_NAME);
    return s;
}

// Offsets read only while playing or paused with a current buffer.
bool OffsetReadable(const MixerSource* s)
{
    // A stopped or initial source reads offset 0.
    return (s->state == AL_PLAYING || s->state == AL_PAUSED) && s->currentBuffer;
}

// Truncation toward zero that cannot overflow (NaN reads 0).
int32_t TruncToInt(float v)
{
    if (!(v == v))
        return 0;
    // Saturates instead of overflowing: 1e10 reads INT32_MAX and -1e10 reads INT32_MIN.
    if (v >= 2147483647.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

} // namespace

void alGetSourcei(uint32_t id, int32_t param, int32_t* out)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx)
        return;
    MixerSource* s = GetterSource(ctx, id, out);
    if (!s)
        return;
    switch (param) {
    case AL_SOURCE_RELATIVE: *out = s->relative; break;
    case AL_LOOPING: *out = s->looping; break;
    case AL_CONE_INNER_ANGLE: *out = TruncToInt(s->coneInnerAngle); break;
    case AL_CONE_OUTER_ANGLE: *out = TruncToInt(s->coneOuterAngle); break;
    case AL_REFERENCE_DISTANCE: *out = TruncToInt(s->referenceDistance); break;
    case AL_ROLLOFF_FACTOR: *out = TruncToInt(s->rolloffFactor); break;
    case AL_MAX_DISTANCE: *out = TruncToInt(s->maxDistance); break;
    case AL_SOURCE_DOPPLER_SCALE: *out = TruncToInt(s->dopplerFactor); break;
    // This reports whether a buffer is attached (1 or 0), not the buffer's id.
    case AL_BUFFER: *out = s->currentBuffer ? 1 : 0; break;
    case AL_SOURCE_STATE: *out = s->state; break;
    case AL_BUFFERS_QUEUED: *out = s->buffersQueued; break;
    case AL_BUFFERS_PROCESSED: *out = s->buffersProcessed; break;
    case AL_SEC_OFFSET:
        *out = OffsetReadable(s) && s->currentBuffer->frequency > 0
                   ? int32_t(s->frame / uint32_t(s->currentBuffer->frequency))
                   : 0;
        break;
    case AL_SAMPLE_OFFSET: *out = OffsetReadable(s) ? int32_t(s->frame) : 0; break;
    // Byte offsets always read 0.
    case AL_BYTE_OFFSET: *out = 0; break;
    case AL_SOURCE_TYPE: *out = AL_UNDETERMINED; break;
    case AL_SOURCE_ATTENUATION_MODEL: *out = s->distanceModel; break;
    default: Mixer_SetError(ctx, AL_INVALID_ENUM);
    }
}

void alGetSourcef(uint32_t id, int32_t param, float* out)
{
    ContextLock lock;
    MixerContext* ctx = lock.ctx;
    if (!ctx)
        return;
    MixerSource* s = GetterSource(ctx, id, out);
    if (!s)
        return;
    switch (param) {
    case AL_CONE_INNER_ANGLE: *out = s->coneInnerAngle; break;
    case AL_CONE_OUTER_ANGLE: *out = s->coneOuterAngle; break;
    case AL_PITCH: *out = s->pitch; break;
    // Reads the gain the mixer last applied, so a gain set since the last mix is not seen until
    // the next period.
    case AL_GAIN: *out = s->appliedGain; break;
    case AL_MIN_GAIN: *out = s->minGain; break;
    case AL_MAX_GAIN: *out = s->maxGain; break;
    case AL_REFERENCE_DISTANCE: *out = s->referenceDistance; break;
    case AL_MAX_DISTANCE: *out = s->maxDistance; break;
    case AL_ROLLOFF_FACTOR: *out = s->rolloffFactor; break;
    case AL_CONE_OUTER_GAIN: *out = s->coneOuterGain; break;
    case AL_SOURCE_DOPPLER_SCALE: *out = s->dopplerFactor; break;
    case AL_SEC_OFFSET:
        *out = OffsetReadable(s) && s->currentBuffer->frequency != 0
                   ? float(s->frame) / float(s->currentBuffer->frequency)
                   : 0.0f;
        break;
    case AL_SAMPLE_OFFSET: *out = OffsetReadable(s) ? float(s->frame) : 0.0f; break;
    case AL_BYTE_OFFSET: *out = 0.0f; break;
    default: Mixer_SetError(ctx, AL_INVALID_ENUM);
    }
}

// ---- Device queries and capture ------------------------------------------------------

void Mixer_SetCaptureDeviceListProvider(CaptureDeviceListProvider provider) { g_CaptureListProvider = provider; }

const char* alcGetString(ALCdevice_struct* device, int32_t param)
{
    switch (param) {
    case ALC_DEVICE_SPECIFIER:
        // Every device reports the same fixed name.
        return device ? "VXOpenAL Device" : nullptr;
    case ALC_CAPTURE_DEVICE_SPECIFIER:
        // Names are listed only for the null device; a named device gets null after a console
        // line.
        if (device) {
            g_pConsole->Output("VXOpenAl alcGetString currently does not support getting the name of a device\n");
            return nullptr;
        }
        {
            CaptureDeviceListProvider provider = g_CaptureListProvider.load();
            // The provider is asked again on every query, so the list returned is current, and the
            // previous pointer is replaced.
            g_CaptureDeviceList = provider ? provider() : nullptr;
        }
        return g_CaptureDeviceList;
    default:
        g_pConsole->Output("VXOpenAl alcGetString currently does not support parameter %d\n", param);
        return nullptr;
    }
}

void alcGetIntegerv(ALCdevice_struct* device, int32_t param, int32_t size, int32_t* out)
{
    // Only ALC_CAPTURE_SAMPLES is answered; any other parameter leaves out untouched.
    if (param != ALC_CAPTURE_SAMPLES) {
        g_pConsole->Output("VXOpenAl alcGetIntegerv currently does not support parameter %d\n", param);
        return;
    }
    // Writes one value, however large size is.
    if (size > 0 && out && device)
        *out = device->AvailableSamples();
}

void alcCaptureStart(ALCdevice_struct* device)
{
    if (device)
        device->StartCapture();
}

void alcCaptureStop(ALCdevice_struct* device)
{
    if (device)
        device->StopCapture();
}

int32_t alcCaptureCloseDevice(ALCdevice_struct* device)
{
    if (device) {
        // Capture is stopped before the device is closed; the call reports success even for a null
        // device.
        device->StopCapture();
        device->CloseCapture();
    }
    return 1;
}

void alcCaptureSamples(ALCdevice_struct* device, void* buffer, int32_t samples)
{
    // The count is cast to unsigned only after the positive check, so a negative count never turns
    // into a huge one.
    if (device && buffer && samples > 0)
        device->CaptureSamples(buffer, uint32_t(samples));
}

} // namespace vxal
